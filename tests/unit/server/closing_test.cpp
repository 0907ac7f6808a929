// When the close the gateway asks for is due, apart from any connection.

#include "server/closing.h"

#include <gtest/gtest.h>

namespace tavrin::server {
namespace {

// Runs a fresh policy per row through two asks and a poll, then polls again with nothing pending,
// so a close that was held back must still come out.
TEST(ClosePolicy, TheFirstAskWinsAndItsFrameWaitsForWritesAndWhenAskedForCalls) {
  struct Case {
    bool afterCalls;
    bool writing;
    uint32_t unanswered;
    bool due;
  };
  const Case cases[] = {
      {false, false, 0, true}, {false, false, 3, true}, {false, true, 0, false},
      {true, false, 0, true},  {true, false, 1, false}, {true, true, 0, false},
  };
  for (const Case& c : cases) {
    ClosePolicy close;
    EXPECT_FALSE(close.Asked());
    EXPECT_TRUE(close.Ask(4000, "first", c.afterCalls));
    // Passes false so that a second ask overriding the first would show: row {true, false, 1}
    // would then be due at once.
    EXPECT_FALSE(close.Ask(1001, "second", false));
    EXPECT_TRUE(close.Asked());
    std::optional<std::string> payload = close.Due(c.writing, c.unanswered);
    EXPECT_EQ(payload.has_value(), c.due) << c.afterCalls << c.writing << c.unanswered;
    EXPECT_EQ(close.Started(), c.due);
    if (!payload) payload = close.Due(false, 0);
    ASSERT_TRUE(payload);
    // 4000 is 0x0FA0, sent high byte first. The literal is split because \xa0 would otherwise take
    // the f of "first" as another hex digit.
    EXPECT_EQ(*payload, std::string("\x0f\xa0") + "first");
    // Once.
    EXPECT_FALSE(close.Due(false, 0));
  }
}

}  // namespace
}  // namespace tavrin::server
