// The fleet's texts: what one gateway writes, another reads back the same; what no gateway
// wrote is refused.

#include "push/redis/codec.h"

#include <gtest/gtest.h>

namespace tavrin::push::redis {
namespace {

// Round trips go through encode and decode and are compared field by field, while malformed texts
// must decode to nothing; the encoded form itself is never compared, so only the refused texts pin
// down its shape.
TEST(CodecTest, MessagesComeBackAsWritten) {
  // The length is given because the literal holds a NUL: eight bytes stand before it and five
  // after, 14 in all. Without it the string would end at the newline.
  const std::string odd("id:with\n\0bytes", 14);
  const std::vector<Message> cases = {
      {Message::Kind::Beat, "17", {}, 0},
      {Message::Kind::Connection, "5b0c-9f", R"({"a":[1,2]})", 0},
      {Message::Kind::Connection, odd, "12:not a field", 0},
      {Message::Kind::User, "", "null", 0},
      {Message::Kind::User, "alice", "\"x\"", 0},
      {Message::Kind::All, {}, "[]", 0},
      {Message::Kind::Close, "c1", "", 4000},
      {Message::Kind::Close, odd, "bye: 3:x", 4999},
      {Message::Kind::Join, "c1", "room.42", 0},
      {Message::Kind::Leave, odd, "a/b:3:c", 0},
  };
  for (const auto& m : cases) {
    std::string text = EncodeMessage(m);
    auto back = DecodeMessage(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->kind, m.kind) << text;
    EXPECT_EQ(back->key, m.key) << text;
    EXPECT_EQ(back->body, m.body) << text;
    EXPECT_EQ(back->code, m.code) << text;
  }
}

TEST(CodecTest, TextsNoGatewayWroteAreRefused) {
  for (std::string_view text : {"", "q", "c", "c5:abc", "c-1:a", "c:abc", "c99999999999:a", "x2:id",
                                "x2:id4:40x0", "x2:id0:", "u3ab", "j", "l2:a"}) {
    EXPECT_FALSE(DecodeMessage(text)) << text;
  }
  // Nothing at all, one field only, a middle field "xx" that is no number, and three good fields
  // with "1:" left over.
  for (std::string_view text : {"", "3:abc", "1:a2:xx1:u", "1:a1:11:u1:"}) {
    EXPECT_FALSE(DecodeEntry(text)) << text;
  }
}

TEST(CodecTest, EntriesComeBackAsWritten) {
  // The last six digits, 123456, are a fraction of a second, so an encoding that rounded to
  // seconds or milliseconds would fail the comparison.
  const auto at =
      std::chrono::system_clock::time_point(std::chrono::microseconds(1766300000123456));
  for (const Entry& e : {Entry{"127.0.0.1:50000", at, ""}, Entry{"[::1]:1", at, "user:1\n"}}) {
    auto back = DecodeEntry(EncodeEntry(e));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->remoteAddr, e.remoteAddr);
    EXPECT_EQ(back->connectedAt, e.connectedAt);
    EXPECT_EQ(back->userId, e.userId);
  }
}

}  // namespace
}  // namespace tavrin::push::redis
