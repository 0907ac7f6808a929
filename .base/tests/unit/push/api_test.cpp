// The push API's targets, close queries, key check and answer bodies.

#include "push/api.h"

#include <gtest/gtest.h>

namespace tavrin::push {
namespace {

// An escaped slash does not split the path: a%2Fb is one id, "a/b", while a plain a/b before
// /messages matches no resource. A plus sign in the path stays a plus sign.
TEST(ParseTarget, NamesTheResourceAndDecodesTheIdExactly) {
  struct Case {
    std::string target;
    Resource resource;
    std::string id, query;
  };
  // A broken escape such as %zz or the cut-off %4 is Malformed, which is kept apart from None, the
  // result for paths that fit no resource. An empty id or a trailing slash counts as None.
  const Case cases[] = {
      {"/connections/abc/messages", Resource::ConnectionMessages, "abc", ""},
      {"/connections/a%2Fb%20c/messages?x", Resource::ConnectionMessages, "a/b c", "x"},
      {"/connections/a+b", Resource::Connection, "a+b", ""},
      {"/connections/abc?code=4001&reason=x", Resource::Connection, "abc", "code=4001&reason=x"},
      {"/users/%C3%A9/messages", Resource::UserMessages, "\xc3\xa9", ""},
      {"/broadcast", Resource::Broadcast, "", ""},
      {"/broadcast?x=1", Resource::Broadcast, "", "x=1"},
      {"/connections/%zz/messages", Resource::Malformed, "", ""},
      {"/connections/%4", Resource::Malformed, "", ""},
      {"/connections/", Resource::None, "", ""},
      {"/connections//messages", Resource::None, "", ""},
      {"/connections/abc/", Resource::None, "", ""},
      {"/connections/abc/messages/", Resource::None, "", ""},
      {"/connections/abc/other", Resource::None, "", ""},
      {"/connections/a/b/messages", Resource::None, "", ""},
      {"/users/abc", Resource::None, "", ""},
      {"/users//messages", Resource::None, "", ""},
      {"/broadcast/", Resource::None, "", ""},
      {"/broadcast/x", Resource::None, "", ""},
      {"connections/abc", Resource::None, "", ""},
  };
  for (const Case& c : cases) {
    Target t = ParseTarget(c.target);
    EXPECT_EQ(t.resource, c.resource) << c.target;
    // For None and Malformed the id and query are not compared, so their empty strings in the
    // table promise nothing.
    if (c.resource != Resource::None && c.resource != Resource::Malformed) {
      EXPECT_EQ(t.id, c.id) << c.target;
      EXPECT_EQ(t.query, c.query) << c.target;
    }
  }
  EXPECT_EQ(AllowedMethods(Resource::Connection), "GET, DELETE");
  EXPECT_EQ(AllowedMethods(Resource::Broadcast), "POST");
}

// Both parameters are optional: without a code it is 4000, without a reason the text is empty.
// Unlike in the path, a plus sign here decodes to a space. The last of several codes wins and
// unknown names are ignored.
TEST(ParseCloseQuery, CodeInItsRangeAndAShortUTF8Reason) {
  struct Case {
    std::string query;
    int code;
    std::string reason, error;
  };
  // The longest reason accepted; the table adds one more byte to it to get the error.
  const std::string longest(123, 'r');
  // The code is judged as text as well as by value: 04000 is refused for its leading zero, and
  // 4020787430, which does not fit a signed 32-bit int, gets the same error as 5000.
  const Case cases[] = {
      {"", 4000, "", ""},
      {"code=4999&reason=bye+now%21", 4999, "bye now!", ""},
      {"reason=%C3%A9&code=4001&other=1", 4001, "\xc3\xa9", ""},
      {"code=4001&code=4002", 4002, "", ""},
      {"reason=" + longest, 4000, longest, ""},
      {"reason", 4000, "", ""},
      {"code=3999", 0, "", "code must be a number from 4000 to 4999"},
      {"code=5000", 0, "", "code must be a number from 4000 to 4999"},
      {"code=04000", 0, "", "code must be a number from 4000 to 4999"},
      {"code=-4000", 0, "", "code must be a number from 4000 to 4999"},
      {"code=", 0, "", "code must be a number from 4000 to 4999"},
      {"code=4x00", 0, "", "code must be a number from 4000 to 4999"},
      {"code=4020787430", 0, "", "code must be a number from 4000 to 4999"},
      {"reason=" + longest + "r", 0, "", "reason must be at most 123 bytes"},
      {"reason=%FF", 0, "", "reason must be UTF-8"},
      {"reason=%G1", 0, "", "malformed query"},
  };
  for (const Case& c : cases) {
    CloseRequest r = ParseCloseQuery(c.query);
    // A missing error reads as empty text, so one comparison covers both outcomes. Code and reason
    // are checked only where no error is expected.
    EXPECT_EQ(r.error.value_or(""), c.error) << c.query;
    if (c.error.empty()) {
      EXPECT_EQ(r.code, c.code) << c.query;
      EXPECT_EQ(r.reason, c.reason) << c.query;
    }
  }
}

// The scheme matches in any case and extra spaces around the key are dropped, but the key itself
// must match in full and in case: one character less, one more or a capital F is refused.
TEST(Authorized, OnlyTheBearerKeyItself) {
  const std::string key = "0123456789abcdef";
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {"Bearer 0123456789abcdef", true},
      {"bearer 0123456789abcdef", true},
      {"BEARER   0123456789abcdef  ", true},
      {"", false},
      {"Bearer", false},
      {"Bearer ", false},
      {"Basic 0123456789abcdef", false},
      {"Bearer 0123456789abcde", false},
      {"Bearer 0123456789abcdefg", false},
      {"Bearer 0123456789abcdeF", false},
      {"Bearer0123456789abcdef", false},
      {"0123456789abcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Authorized(c.header, key), c.ok) << c.header;
  // An empty key must not be matched by an empty bearer value.
  EXPECT_FALSE(Authorized("Bearer ", ""));
}

TEST(Bodies, CompactJSONWithTheEnvelopesEscaping) {
  EXPECT_EQ(ConnectionsBody(0), R"({"connections":0})");
  EXPECT_EQ(ConnectionsBody(12345), R"({"connections":12345})");
  EXPECT_EQ(ErrorBody("no <such> \"thing\""), R"({"error":"no \u003csuch\u003e \"thing\""})");
  // The connection count is an optional member, written only when it is passed.
  EXPECT_EQ(ErrorBody("down", 3), R"({"error":"down","connections":3})");
  // The last field is the user id; left empty, it makes the body omit the userId member
  // altogether.
  ConnectionInfo info{"c&1", "node-a", "127.0.0.1:5", std::chrono::system_clock::from_time_t(0),
                      ""};
  EXPECT_EQ(InfoBody(info), R"({"id":"c\u00261","node":"node-a","remoteAddr":"127.0.0.1:5",)"
                            R"("connectedAt":"1970-01-01T00:00:00Z"})");
  info.userId = "u1";
  // The fraction of a second is cut off, not rounded: 40.999 seconds prints as 40.
  info.connectedAt =
      std::chrono::system_clock::from_time_t(1798000000) + std::chrono::milliseconds(999);
  EXPECT_EQ(InfoBody(info), R"({"id":"c\u00261","node":"node-a","remoteAddr":"127.0.0.1:5",)"
                            R"("connectedAt":"2026-12-23T04:26:40Z","userId":"u1"})");
}

}  // namespace
}  // namespace tavrin::push
