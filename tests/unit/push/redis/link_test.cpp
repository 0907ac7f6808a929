// The Redis link against a real redis-server: replies in order, every reply kind,
// binary-safe arguments, AUTH, losing the server and finding it again, subscriptions.

#include "push/redis/link.h"

#include <gtest/gtest.h>

#include "fake_redis.h"
#include "loop.h"
#include "redis_server.h"

namespace tavrin::push::redis {
namespace {

using testing::Loop;
using testing::Queue;
using testing::RedisServer;

// Drives links from the test thread while their callbacks run on a loop thread. Calls into a link
// are posted through Run, and what comes back crosses over in a promise or a Queue, so waits go
// through kDeadline before a test judges the result. The fixture starts a server for each test,
// and openUp returns once a link has reported itself up. The protocol test uses a scripted server
// instead, since a real one would not send such replies.
struct Answer {
  Err lost;
  Reply reply;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // password() is asked here and not in a constructor, where the call would not reach the
    // override in AuthTest. With no server to be had the test is skipped, not failed.
    redis_ = RedisServer::Start(&why, password());
    if (!redis_) GTEST_SKIP() << why;
  }

  void TearDown() override {
    // Links are closed while the loop still runs. The loop's destructor joins a thread that ends
    // only when no work is left, so a link still busy would hold it up. After a skip the list is
    // empty.
    for (auto& l : links_)
      loop_.Run([&] {
        l->Close();
        return 0;
      });
  }

  virtual std::string password() const { return ""; }

  // A started link and the queue of its state changes (empty text: up).
  std::shared_ptr<Link> open(Queue<std::string>& states, LinkOptions o = {}) {
    // Host, port and onState are set whatever the caller passed; password, prelude and the other
    // options go through as given.
    o.host = "127.0.0.1";
    o.port = std::to_string(redis_->Port());
    o.onState = [&states](const Err& down) { states.Push(down.value_or("")); };
    auto l = NewLink(loop_.ctx, std::move(o));
    loop_.Run([&] {
      l->Start();
      return 0;
    });
    links_.push_back(l);
    return l;
  }

  // Links opened here share states_. Taking entries up to the empty one means that the next entry
  // a test takes is a later change, such as a loss.
  std::shared_ptr<Link> openUp(LinkOptions o = {}) {
    auto l = open(states_, std::move(o));
    EXPECT_TRUE(states_.TakeUntil([](const std::string& s) { return s.empty(); }));
    return l;
  }

  Answer call(Link& l, std::vector<std::string> args) {
    std::promise<Answer> p;
    loop_.Run([&] {
      // The callback writes to p, a local of this call, so call() must not return before it has
      // run; get() below sees to that.
      l.Command(args, [&p](const Err& lost, Reply& r) { p.set_value({lost, std::move(r)}); });
      return 0;
    });
    auto f = p.get_future();
    EXPECT_EQ(f.wait_for(testing::kDeadline), std::future_status::ready);
    return f.get();
  }

  Loop loop_;
  std::unique_ptr<RedisServer> redis_;
  Queue<std::string> states_;
  std::vector<std::shared_ptr<Link>> links_;
};

TEST_F(LinkTest, EveryReplyKindReachesItsCommand) {
  auto l = openUp();
  struct Case {
    std::vector<std::string> command;
    Reply::Kind kind;
    std::string text;
    long long integer = 0;
  };
  // Order matters: SET makes k a string, which GET then reads and HGET refuses with WRONGTYPE. The
  // key n does not exist yet, counts as 0, and so becomes -7. Replies of other kinds must leave
  // integer at 0.
  const std::vector<Case> cases = {
      {{"SET", "k", "v"}, Reply::Kind::Status, "OK"},
      {{"GET", "k"}, Reply::Kind::String, "v"},
      {{"GET", "missing"}, Reply::Kind::Nil, ""},
      {{"INCRBY", "n", "-7"}, Reply::Kind::Integer, "", -7},
      {{"HGET", "k", "f"},
       Reply::Kind::Error,
       "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {{"NOSUCHCOMMAND"},
       Reply::Kind::Error,
       "ERR unknown command 'NOSUCHCOMMAND', with args beginning with: "},
  };
  for (const auto& c : cases) {
    Answer a = call(*l, c.command);
    EXPECT_FALSE(a.lost) << c.command[0];
    EXPECT_EQ(a.reply.kind, c.kind) << c.command[0];
    EXPECT_EQ(a.reply.text, c.text) << c.command[0];
    EXPECT_EQ(a.reply.integer, c.integer) << c.command[0];
  }

  // Redis turns the Lua table into nested arrays: three elements outside, three inside, the last
  // of them empty. That one must come back as an Array with no elements, not as Nil. The "0" says
  // that no keys follow.
  Answer nested = call(*l, {"EVAL", "return {1, {2, 'x', {}}, 'y'}", "0"});
  ASSERT_EQ(nested.reply.kind, Reply::Kind::Array);
  ASSERT_EQ(nested.reply.elements.size(), 3u);
  EXPECT_EQ(nested.reply.elements[0].integer, 1);
  const Reply& inner = nested.reply.elements[1];
  ASSERT_EQ(inner.kind, Reply::Kind::Array);
  ASSERT_EQ(inner.elements.size(), 3u);
  EXPECT_EQ(inner.elements[0].integer, 2);
  EXPECT_EQ(inner.elements[1].text, "x");
  EXPECT_EQ(inner.elements[2].kind, Reply::Kind::Array);
  EXPECT_TRUE(inner.elements[2].elements.empty());
  EXPECT_EQ(nested.reply.elements[2].text, "y");
}

TEST_F(LinkTest, PipelinedRepliesComeInOrderAndBytesPassUnchanged) {
  auto l = openUp();
  constexpr int kCommands = 2000;
  Queue<long long> got;
  // All the commands are issued in one turn of the loop, so no reply can be handled in between.
  // INCR numbers them, so the nth callback must get n, and a swapped or lost reply shows as a
  // wrong number.
  loop_.Run([&] {
    for (int i = 0; i < kCommands; ++i)
      l->Command({"INCR", "counter"}, [&got](const Err&, Reply& r) { got.Push(r.integer); });
    return 0;
  });
  for (long long want = 1; want <= kCommands; ++want) ASSERT_EQ(got.Take(), want);

  // Eleven bytes: the ten written out and the literal's closing NUL. CRLF, "$3" and "*" look like
  // protocol, so a reader that searched for line ends instead of counting bytes would split the
  // value.
  std::string binary("a\r\n$3\r\n\0*\xff", 11);
  std::string large(3 << 20, 'z');  // more than one read and one reader buffer
  for (const std::string& value : {binary, large}) {
    EXPECT_EQ(call(*l, {"SET", binary, value}).reply.text, "OK");
    Answer a = call(*l, {"GET", binary});
    EXPECT_EQ(a.reply.kind, Reply::Kind::String);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of text.
    EXPECT_TRUE(a.reply.text == value) << a.reply.text.size();
  }
}

TEST_F(LinkTest, ALostServerFailsWhatWaitsAndIsFoundAgain) {
  auto l = openUp();
  // Both wait: the second behind the first, which blocks.
  Queue<Err> lost;
  // With a timeout of 0 BLPOP waits without end on a missing key, so neither command can be
  // answered before the server dies.
  loop_.Run([&] {
    for (int i = 0; i < 2; ++i)
      l->Command({"BLPOP", "never", "0"}, [&lost](const Err& why, Reply&) { lost.Push(why); });
    return 0;
  });
  redis_->Stop(SIGKILL);
  for (int i = 0; i < 2; ++i) {
    auto why = lost.Take();
    // Two layers: the outer optional is empty when nothing came within the deadline, the inner one
    // when the command was not lost.
    ASSERT_TRUE(why && *why);
    EXPECT_NE((*why)->find("redis 127.0.0.1:"), std::string::npos) << **why;
  }

  auto down = states_.Take();
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->empty());
  // While the link is down a command is not kept for later: its callback gets an error at once.
  Answer refused = call(*l, {"PING"});
  ASSERT_TRUE(refused.lost);
  EXPECT_NE(refused.lost->find("not connected"), std::string::npos) << *refused.lost;

  std::string why;
  ASSERT_TRUE(redis_->Restart(&why)) << why;
  // The link finds the server on the same port without a second Start. Reports before the empty
  // one are passed over.
  EXPECT_TRUE(states_.TakeUntil([](const std::string& s) { return s.empty(); }));
  EXPECT_EQ(call(*l, {"PING"}).reply.text, "PONG");
}

TEST_F(LinkTest, MessagesOfASubscriptionGoToTheirHandler) {
  Queue<std::pair<std::string, std::string>> messages;
  LinkOptions o;
  // The prelude is answered before the link reports up, so the subscription stands once openUp
  // returns and nothing published below can be missed.
  o.prelude = {{"SUBSCRIBE", "news"}};
  o.onMessage = [&](std::string_view ch, std::string_view payload) {
    messages.Push({std::string(ch), std::string(payload)});
  };
  auto sub = openUp(o);
  auto pub = openUp();
  // PUBLISH answers with the number of receivers, so 1 shows that the subscriber was there. The
  // empty text checks that an empty payload is still delivered as a message.
  for (const char* text : {"one", "two", ""})
    EXPECT_EQ(call(*pub, {"PUBLISH", "news", text}).reply.integer, 1);
  for (const char* text : {"one", "two", ""}) {
    auto m = messages.Take();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, "news");
    EXPECT_EQ(m->second, text);
  }
}

TEST_F(LinkTest, ResetMakesTheConnectionAgain) {
  auto l = openUp();
  loop_.Run([&] {
    l->Reset("asked to");
    return 0;
  });
  // The text given to Reset is itself the reported state, word for word, and comes before the link
  // is up again.
  EXPECT_EQ(states_.Take(), std::optional<std::string>("asked to"));
  EXPECT_TRUE(states_.TakeUntil([](const std::string& s) { return s.empty(); }));
  EXPECT_EQ(call(*l, {"PING"}).reply.text, "PONG");
}

TEST_F(LinkTest, ACallbackThatThrowsDropsTheConnectionWhichComesBack) {
  auto l = openUp();
  Queue<Err> after;
  loop_.Run([&] {
    // The exception is thrown on the loop's thread. The link must catch it there and turn its text
    // into the reason for the loss, or it would leave the thread's function and end the process.
    l->Command({"PING"}, [](const Err&, Reply&) { throw std::runtime_error("boom"); });
    l->Command({"PING"}, [&after](const Err& lost, Reply&) { after.Push(lost); });
    return 0;
  });
  auto down = states_.Take();
  ASSERT_TRUE(down);
  EXPECT_NE(down->find("boom"), std::string::npos) << *down;
  auto behind = after.Take();
  ASSERT_TRUE(behind && *behind);  // the command behind it heard of the loss
  EXPECT_TRUE(states_.TakeUntil([](const std::string& s) { return s.empty(); }));
  EXPECT_EQ(call(*l, {"PING"}).reply.text, "PONG");
}

// What a server sends in answer to the first command: each must end that connection as a
// protocol error, allocate nothing for what it declares, and leave the link to connect again.
TEST(LinkProtocolTest, WhatNoRedisSendsEndsTheConnectionAndTheLinkComesBack) {
  struct Case {
    std::string reply, reason;
  };
  // The sizes are declared but never sent, so each must be refused from the header alone. In the
  // third case 65536 passes as one array, and the 2 nested in it break the limit for the whole
  // reply. The last line has no end and must be refused for its length.
  const std::vector<Case> cases = {
      {"*2147483647\r\n", "array of 2147483647 elements"},
      {"*9223372036854775807\r\n", "array of 9223372036854775807 elements"},
      {"*65536\r\n*2\r\n", "in one reply"},
      {"$2147483647\r\n", "string of 2147483647 bytes"},
      {"*-7\r\n", "array length that is no length"},
      {"$12x\r\nabc\r\n", "string length that is no length"},
      {":abc\r\n", "integer reply that is no integer"},
      {"!oops\r\n", "unknown type"},
      {"+OK\n", "not ended by CRLF"},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", "nested deeper"},
      {"+" + std::string(70000, 'a'), "line longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    testing::FakeRedis fake(c.reply);
    Loop loop;
    Queue<std::string> states;
    LinkOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(fake.Port());
    o.minBackoff = std::chrono::milliseconds(1);
    o.onState = [&states](const Err& down) { states.Push(down.value_or("")); };
    auto l = NewLink(loop.ctx, std::move(o));
    Queue<Err> first;
    loop.Run([&] {
      l->Start();
      return 0;
    });
    // Without password or prelude the link is up before it has sent anything, so the scripted
    // answer goes to the PING below and not to a command of the link's own.
    ASSERT_EQ(states.Take(), std::optional<std::string>(""));
    loop.Run([&] {
      l->Command({"PING"}, [&first](const Err& lost, Reply&) { first.Push(lost); });
      return 0;
    });
    auto lost = first.Take();
    ASSERT_TRUE(lost && *lost);
    EXPECT_NE((*lost)->find("protocol error"), std::string::npos) << **lost;
    EXPECT_NE((*lost)->find(c.reason), std::string::npos) << **lost;
    // The fake answers later connections properly, so being up again and getting PONG shows that
    // nothing of the bad reply was carried over.
    EXPECT_TRUE(states.TakeUntil([](const std::string& s) { return s.empty(); }));
    std::promise<std::string> pong;
    loop.Run([&] {
      l->Command({"PING"}, [&pong](const Err& e, Reply& r) { pong.set_value(e ? *e : r.text); });
      return 0;
    });
    auto answer = pong.get_future();
    ASSERT_EQ(answer.wait_for(testing::kDeadline), std::future_status::ready);
    EXPECT_EQ(answer.get(), "PONG");
    // Closed before the locals go: onState refers to states, which is destroyed before the loop.
    loop.Run([&] {
      l->Close();
      return 0;
    });
  }
}

class AuthTest : public LinkTest {
 protected:
  std::string password() const override { return "s3cret-for-the-test"; }
};

TEST_F(AuthTest, TheRightPasswordOpensTheWrongOneNever) {
  LinkOptions right;
  right.password = password();
  auto l = openUp(right);
  EXPECT_EQ(call(*l, {"PING"}).reply.text, "PONG");

  // A queue of its own keeps these reports apart from those of the first link. The very first
  // entry must be the refusal, as a failed AUTH may not count as up.
  Queue<std::string> states;
  LinkOptions wrong;
  wrong.password = "not-it";
  open(states, wrong);
  auto down = states.Take();
  ASSERT_TRUE(down);
  EXPECT_NE(down->find("AUTH: WRONGPASS"), std::string::npos) << *down;
  EXPECT_EQ(down->find("not-it"), std::string::npos) << "the password is never shown";
}

}  // namespace
}  // namespace tavrin::push::redis
