// Topic names, route targets and the protocol's messages.

#include <gtest/gtest.h>

#include "topics/names.h"

namespace tavrin::topics {
namespace {

// Checks the functions that stand between raw text and the topics code: what counts as a topic
// name, how a request target splits into a route with its topic and id, how a client's message is
// read, and the exact text of the frames and answers. The tests share no state.
TEST(TopicNames, OneToTwoHundredPrintableASCIIWithoutSpaces) {
  EXPECT_TRUE(ValidName("room.42"));
  EXPECT_TRUE(ValidName(std::string(200, 'x')));
  EXPECT_TRUE(ValidName("a/b?c#d%~!"));
  // One case for each way to break the rule: no characters, 201 of them, a space, a tab, bytes
  // above ASCII, and 0x7f, which is ASCII but not printable.
  for (std::string bad : {std::string(), std::string(201, 'x'), std::string("a b"),
                          std::string("a\tb"), std::string("\xc3\xa9"), std::string("a\x7f")}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
}

TEST(TopicTargets, SegmentsAreDecodedAndChecked) {
  struct Case {
    std::string target;
    Route route;
    std::string topic, id;
  };
  // The target is split at its slashes before the segments are decoded: a%2Fb stays one segment
  // and becomes a/b, while a/b/c has too many and matches no route. Malformed is for a known shape
  // with an empty or unacceptable segment, None for a shape that is no route here.
  const Case cases[] = {
      {"/topics/room.42/messages", Route::Messages, "room.42", ""},
      {"/topics/a%2Fb/messages", Route::Messages, "a/b", ""},
      {"/topics/room.42", Route::Topic, "room.42", ""},
      {"/topics/room.42?connections=1", Route::Topic, "room.42", ""},
      {"/connections/c%2D1/topics/t", Route::ConnectionTopic, "t", "c-1"},
      {"/topics/a%20b", Route::Malformed, "", ""},
      {"/topics/a%zz", Route::Malformed, "", ""},
      {"/topics/", Route::Malformed, "", ""},
      {"/connections//topics/t", Route::Malformed, "", ""},
      {"/connections/c/topics/", Route::Malformed, "", ""},
      {"/connections/c/messages", Route::None, "", ""},
      {"/connections/c", Route::None, "", ""},
      {"/topics/a/b/c", Route::None, "", ""},
      {"/topics/a/other", Route::None, "", ""},
      {"/connections/c/topics/t/x", Route::None, "", ""},
  };
  for (const Case& c : cases) {
    Target t = ParseTarget(c.target);
    EXPECT_EQ(t.route, c.route) << c.target;
    if (c.route != Route::Malformed && c.route != Route::None) {
      EXPECT_EQ(t.topic, c.topic) << c.target;
      EXPECT_EQ(t.id, c.id) << c.target;
    }
  }
  EXPECT_TRUE(WantsIds("a=b&connections=1"));
  EXPECT_FALSE(WantsIds("connections=0"));
  EXPECT_FALSE(WantsIds(""));
}

TEST(TopicMessages, RequestsAreReadAndRefusedWithAReason) {
  auto [sub, err] = ParseRequest(R"( {"subscribe":"room.42","since":118} )");
  EXPECT_EQ(err, std::nullopt);
  EXPECT_EQ(sub.kind, Request::Subscribe);
  EXPECT_EQ(sub.topic, "room.42");
  EXPECT_EQ(sub.since, 118u);
  // A null `since` reads as none given.
  auto [unsub, err2] = ParseRequest(R"({"unsubscribe":"t","since":null})");
  EXPECT_EQ(err2, std::nullopt);
  EXPECT_EQ(unsub.kind, Request::Unsubscribe);
  EXPECT_EQ(unsub.since, std::nullopt);
  // A bad `since` refuses the whole request; it is not dropped to save the subscribe.
  for (std::string bad :
       {"", "null", "[]", R"({})", R"({"subscribe":"a","unsubscribe":"a"})", R"({"subscribe":1})",
        R"({"subscribe":"a b"})", R"({"subscribe":"a","since":-1})",
        R"({"subscribe":"a","since":1.5})", R"({"subscribe":"a","since":"1"})"}) {
    EXPECT_TRUE(ParseRequest(bad).second.has_value()) << bad;
  }
}

TEST(TopicMessages, FramesAndAnswersAreCompactAndEscaped) {
  EXPECT_EQ(Frame("a<b", Publication{124, R"({"x":1})"}),
            R"({"protocol":"topics","topic":"a\u003cb","offset":124,"body":{"x":1}})");
  EXPECT_EQ(SubscribedBody("room.42", 123, true),
            R"({"topic":"room.42","offset":123,"recovered":true})");
  EXPECT_EQ(SubscribedBody("t", 0, false), R"({"topic":"t","offset":0,"recovered":false})");
  EXPECT_EQ(UnsubscribedBody("t"), R"({"topic":"t"})");
}

}  // namespace
}  // namespace tavrin::topics
