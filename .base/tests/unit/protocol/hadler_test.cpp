// The protocol error record.

#include "protocol/hadler.h"

#include <gtest/gtest.h>

namespace tavrin::protocol {
namespace {

TEST(Error, JSONForm) {
  struct Case {
    Error err;
    std::string want;
  };
  // Zero and empty text are still written out. Data goes in as JSON of its own, not as a quoted
  // string, and the largest 64-bit code keeps all its digits, which a double would lose.
  const Case cases[] = {
      {NewError(-32700, "bad"), R"({"code":-32700,"message":"bad"})"},
      {NewError(0, ""), R"({"code":0,"message":""})"},
      {NewError(7, "a<b>&c"), R"({"code":7,"message":"a\u003cb\u003e\u0026c"})"},
      {NewError(-32000, "rpc error", R"({"code":14,"message":"down"})"),
       R"({"code":-32000,"message":"rpc error","data":{"code":14,"message":"down"}})"},
      {NewError(9223372036854775807, "max"), R"({"code":9223372036854775807,"message":"max"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.JSON(), c.want);
}

TEST(NewError, CopiesTheTextUnchanged) {
  Error e = NewError(-1, "  exact text. ");
  EXPECT_EQ(e.Message, "  exact text. ");
  EXPECT_EQ(e.Code, -1);
  // Without the third argument Data stays unset, which differs from holding empty text.
  EXPECT_FALSE(e.Data.has_value());
  EXPECT_EQ(ErrNullResult, "result is null");
}

}  // namespace
}  // namespace tavrin::protocol
