// The fleet broker with real Redis: gateways reach each other's connections, entries go at
// once on Stop and by themselves when a gateway dies, Redis lost and found again, and the
// health that follows the subscription itself.

#include "push/redis/redis.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "loop.h"
#include "proxy.h"
#include "push/redis/codec.h"
#include "push/redis/link.h"
#include "redis_server.h"

namespace tavrin::push::redis {
namespace {

using namespace std::chrono_literals;
using testing::kDeadline;
using testing::Queue;
using testing::RedisServer;

// A gateway's local side: which connections it holds, and what the broker asked of it.
class FakeSink : public Sink {
 public:
  explicit FakeSink(std::set<std::string> ids = {}) : ids_(std::move(ids)) {}
  bool DeliverToConnection(const std::string& id, std::string_view body) override {
    events.Push("conn " + id + " " + std::string(body));
    return ids_.count(id) > 0;
  }
  size_t DeliverToUser(const std::string& userId, std::string_view body) override {
    events.Push("user " + userId + " " + std::string(body));
    return 1;
  }
  size_t DeliverToAll(std::string_view body) override {
    events.Push("all " + std::string(body));
    return ids_.size();
  }
  bool CloseConnection(const std::string& id, int code, std::string reason) override {
    events.Push("close " + id + " " + std::to_string(code) + " " + reason);
    return ids_.count(id) > 0;
  }
  // Refuses a topic named "refused", as topics refuse a name that breaks their rule.
  Err ConnectionTopic(const std::string& id, const std::string& topic, bool join) override {
    if (topic == "refused") return "no topic name";
    events.Push((join ? "join " : "leave ") + id + " " + topic);
    return {};
  }
  void BrokerHealth(const Err& down) override { health.Push(down.value_or("")); }

  bool WaitUp() {
    return health.TakeUntil([](const std::string& s) { return s.empty(); });
  }
  // Each state taken overwrites *why, so on success it holds the reason of the first down state
  // found.
  bool WaitDown(std::string* why) {
    return health.TakeUntil([why](const std::string& s) {
      *why = s;
      return !s.empty();
    });
  }

  // Two queues, so that waiting for a health change does not swallow deliveries a test still wants
  // to check.
  Queue<std::string> events, health;

 private:
  std::set<std::string> ids_;
};

// Turns a callback into a plain return value. T must be named by the caller, since it cannot be
// deduced from a lambda. The promise sits in a shared_ptr because std::function needs a copyable
// callable, and `done` may run just once: a second set_value would throw.
template <typename T>
T await(std::function<void(std::function<void(T)>)> start) {
  auto p = std::make_shared<std::promise<T>>();
  start([p](T v) { p->set_value(std::move(v)); });
  auto f = p->get_future();
  if (f.wait_for(kDeadline) != std::future_status::ready) ADD_FAILURE() << "no answer";
  return f.get();
}

Remote send(Broker& b, const std::string& id, std::string body) {
  return await<Remote>([&](auto done) { b.SendToConnection(id, std::move(body), done); });
}
std::optional<size_t> toUser(Broker& b, const std::string& user, std::string body) {
  return await<std::optional<size_t>>(
      [&](auto done) { b.SendToUser(user, std::move(body), done); });
}
std::optional<size_t> toAll(Broker& b, std::string body) {
  return await<std::optional<size_t>>([&](auto done) { b.SendToAll(std::move(body), done); });
}
// Lookup answers with two values and await carries one, so they travel as a pair.
std::pair<Remote, std::optional<ConnectionInfo>> lookup(Broker& b, const std::string& id) {
  using R = std::pair<Remote, std::optional<ConnectionInfo>>;
  return await<R>([&](auto done) {
    b.Lookup(id, [done](Remote r, std::optional<ConnectionInfo> i) { done(R{r, std::move(i)}); });
  });
}

// Returns once what `b` sent Redis before is done there: a gateway's writes go on its own
// command connection, in order, so the answer to a later command of it comes after them.
void settled(Broker& b) {
  EXPECT_EQ(lookup(b, "nobody").first, Remote::NotFound);
}

ConnectionInfo conn(std::string id, std::string node, std::string user = "") {
  std::string addr = "127.0.0.1:5" + std::to_string(id.size());
  return {std::move(id), std::move(node), std::move(addr),
          std::chrono::system_clock::time_point(std::chrono::milliseconds(1766300000123)),
          std::move(user)};
}

class BrokerTest : public ::testing::Test {
 protected:
  // Without a usable redis-server the test is skipped, not failed, and its body does not run.
  void SetUp() override {
    std::string why;
    redis_ = RedisServer::Start(&why);
    if (!redis_) GTEST_SKIP() << why;
    // As if Redis had run for long: an id nobody holds is gone at once.
    testing::RawRedis(redis_->Port()).Call({"SET", "tavrin:push:since", "0"});
  }

  std::shared_ptr<Broker> start(const std::string& node, FakeSink& sink,
                                std::chrono::milliseconds expiry = 3s, std::string address = "") {
    BrokerOptions o;
    o.address = address.empty() ? redis_->Address() : address;
    o.node = node;
    o.expiry = expiry;
    auto b = NewRedisBroker(std::move(o));
    b->Start(&sink);
    EXPECT_TRUE(sink.WaitUp()) << node;
    EXPECT_FALSE(b->Health());
    return b;
  }

  std::unique_ptr<RedisServer> redis_;
};

TEST_F(BrokerTest, EveryOperationReachesTheGatewayThatHoldsTheConnection) {
  FakeSink sinkA, sinkB({"b1", "b2", "b3"});
  auto a = start("A", sinkA);
  auto b = start("B", sinkB);
  b->Announce(conn("b1", "B", "alice"));
  b->Announce(conn("b2", "B", "alice"));
  b->Announce(conn("b3", "B", "bob"));
  a->Announce(conn("a1", "A", "alice"));
  settled(*b);
  // A's own announcement goes before its broadcast on its connection.
  ASSERT_EQ(toAll(*a, "1"), 3u);
  ASSERT_EQ(sinkB.events.Take(), "all 1");

  EXPECT_EQ(send(*a, "b1", R"({"x":1})"), Remote::Delivered);
  EXPECT_EQ(sinkB.events.Take(), R"(conn b1 {"x":1})");
  EXPECT_EQ(send(*a, "nobody", "1"), Remote::NotFound);
  EXPECT_EQ(send(*b, "b1", "1"), Remote::NotFound) << "its own entries are local";

  auto [found, info] = lookup(*a, "b2");
  ASSERT_EQ(found, Remote::Delivered);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "b2");
  EXPECT_EQ(info->node, "B");
  EXPECT_EQ(info->remoteAddr, "127.0.0.1:52");
  EXPECT_EQ(info->connectedAt, conn("b2", "B").connectedAt);
  EXPECT_EQ(info->userId, "alice");
  EXPECT_EQ(lookup(*a, "nobody").first, Remote::NotFound);

  const std::vector<std::tuple<std::string, size_t, size_t>> users = {
      {"alice", 2, 1}, {"bob", 1, 0}, {"carol", 0, 0}};
  for (const auto& [user, fromA, fromB] : users) {
    EXPECT_EQ(toUser(*a, user, "2"), fromA) << user;
    EXPECT_EQ(toUser(*b, user, "2"), fromB) << user;
  }
  EXPECT_EQ(sinkB.events.Take(), "user alice 2");
  EXPECT_EQ(sinkB.events.Take(), "user bob 2");
  EXPECT_EQ(sinkA.events.Take(), "user alice 2");
  EXPECT_EQ(toAll(*b, "[3]"), 1u);
  EXPECT_EQ(sinkA.events.Take(), "all [3]");

  EXPECT_EQ(await<Remote>([&](auto done) { a->Close("b3", 4001, "bye now", done); }),
            Remote::Delivered);
  EXPECT_EQ(sinkB.events.Take(), "close b3 4001 bye now");
  for (bool join : {true, false}) {
    EXPECT_EQ(await<Remote>([&](auto done) { a->SendTopic("b2", "room.42", join, done); }),
              Remote::Delivered);
    EXPECT_EQ(sinkB.events.Take(), std::string(join ? "join" : "leave") + " b2 room.42");
  }
  EXPECT_EQ(await<Remote>([&](auto done) { a->SendTopic("nobody", "room.42", true, done); }),
            Remote::NotFound);

  b->Withdraw("b1");
  settled(*b);
  ASSERT_EQ(lookup(*a, "b1").first, Remote::NotFound);
  EXPECT_EQ(toUser(*a, "alice", "4"), 1u);
  EXPECT_EQ(toAll(*a, "4"), 2u);
}

TEST_F(BrokerTest, StopWithdrawsAtOnceAndTheEntriesOfADeadGatewayExpire) {
  FakeSink sinkA, sinkB({"b1"}), sinkC({"c1"});
  auto a = start("A", sinkA);
  auto b = start("B", sinkB);
  auto c = start("C", sinkC, 600ms);
  b->Announce(conn("b1", "B"));
  c->Announce(conn("c1", "C"));
  settled(*b);
  settled(*c);
  ASSERT_EQ(toAll(*a, "0"), 2u);

  // Entries outlive their expiry while refreshed: no expiry of C's entries comes among five
  // refreshes of them, which take longer than it. Each refresh sends C's heartbeat through
  // its channel in the same script, and Redis tells both, on one connection, in the order
  // they happened.
  testing::RawRedis raw(redis_->Port());
  ASSERT_EQ(raw.Call({"CONFIG", "SET", "notify-keyspace-events", "Ex"}).kind, Reply::Kind::Status);
  const std::string beatsOfC = "tavrin:push:node:C", expiries = "__keyevent@0__:expired";
  testing::RawSubscriber heard(redis_->Port(), {beatsOfC, expiries});
  const testing::Published cExpired{expiries, "tavrin:push:conns:C"};
  for (int refreshes = 0; refreshes < 5;) {
    auto m = heard.messages.Take();
    ASSERT_TRUE(m) << refreshes;
    ASSERT_NE(*m, cExpired) << "after " << refreshes << " refreshes";
    auto beat = DecodeMessage(m->payload);
    if (m->channel == beatsOfC && beat && beat->kind == Message::Kind::Beat) ++refreshes;
  }
  EXPECT_EQ(lookup(*a, "c1").first, Remote::Delivered);

  await<bool>([&](auto done) { b->Stop([done] { done(true); }); });
  EXPECT_EQ(lookup(*a, "b1").first, Remote::NotFound) << "withdrawn before Stop is done";
  EXPECT_TRUE(b->Health());

  // Dies without withdrawing: its entries stay until they expire.
  c.reset();
  EXPECT_TRUE(heard.messages.TakeUntil([&](const auto& m) { return m == cExpired; }));
  EXPECT_EQ(lookup(*a, "c1").first, Remote::NotFound);
}

TEST_F(BrokerTest, RedisLostMeansUnavailableUntilItIsBackWithTheRegistryWrittenAgain) {
  FakeSink sinkA, sinkB({"b1"});
  auto a = start("A", sinkA, 60s);  // a long lifetime: Redis is back well within it
  auto b = start("B", sinkB);
  b->Announce(conn("b1", "B"));
  settled(*b);
  ASSERT_EQ(send(*a, "b1", "0"), Remote::Delivered);

  redis_->Stop(SIGKILL);
  std::string why;
  ASSERT_TRUE(sinkA.WaitDown(&why));
  EXPECT_NE(why.find("redis 127.0.0.1:"), std::string::npos) << why;
  EXPECT_TRUE(a->Health());
  EXPECT_EQ(send(*a, "b1", "1"), Remote::Unavailable);
  EXPECT_EQ(toAll(*a, "1"), std::nullopt);
  EXPECT_EQ(toUser(*a, "u", "1"), std::nullopt);
  EXPECT_EQ(lookup(*a, "b1").first, Remote::Unavailable);

  ASSERT_TRUE(redis_->Restart(&why)) << why;  // empty: B must write its entries again
  // Up again only once each has written its entries anew.
  EXPECT_TRUE(sinkA.WaitUp());
  EXPECT_TRUE(sinkB.WaitUp());
  EXPECT_EQ(send(*a, "b1", "2"), Remote::Delivered);
  EXPECT_FALSE(a->Health());
  // Until every gateway had the time to write its entries into the empty Redis, an id
  // nobody holds is not known to be gone.
  EXPECT_EQ(send(*a, "nobody", "3"), Remote::Unavailable);
  EXPECT_EQ(lookup(*a, "nobody").first, Remote::Unavailable);
}

TEST_F(BrokerTest, HealthFollowsTheSubscriptionNotJustTheConnection) {
  testing::SilencingProxy proxy(redis_->Port());
  FakeSink sink;
  // Just this broker goes through the proxy; the fixture's Redis stays reachable directly.
  auto a = start("A", sink, 3s, "127.0.0.1:" + std::to_string(proxy.Port()));
  proxy.SilenceSubscribers();  // the subscription goes quiet; every connection stays open
  std::string why;
  ASSERT_TRUE(sink.WaitDown(&why));
  EXPECT_NE(why.find("no heartbeat back through the subscription"), std::string::npos) << why;
  EXPECT_TRUE(a->Health());
  // Commands could still be answered, since the proxy mutes just the subscribed connections, yet
  // the broker refuses to send while its subscription is silent.
  EXPECT_EQ(send(*a, "x", "1"), Remote::Unavailable);
  proxy.Speak();
  EXPECT_TRUE(sink.WaitUp());
  EXPECT_FALSE(a->Health());
}

// Another gateway checked what it sent, but what comes through Redis may come from anywhere:
// each message is held to the push routes' rules again, and what breaks them is dropped.
TEST_F(BrokerTest, WhatComesThroughRedisIsCheckedAgain) {
  FakeSink sink({"c1"});
  auto a = start("A", sink);
  testing::RawRedis raw(redis_->Port());
  auto publish = [&](const Message& m) {
    return raw.Call({"PUBLISH", "tavrin:push:node:A", EncodeMessage(m)}).integer;
  };
  // Messages hold views: the texts they view live here.
  const std::string longReason(124, 'r'), longest(123, 'r'), tooLarge(2 << 20, '1');
  const std::vector<Message> refused = {
      {Message::Kind::Close, "c1", longReason, 4000},
      {Message::Kind::Close, "c1", "bye", 1000},
      {Message::Kind::Close, "c1", "bye", 5000},
      {Message::Kind::Close, "c1", "\xff\xfe", 4000},
      {Message::Kind::Close, "", "bye", 4000},
      {Message::Kind::Connection, "c1", "{not json", 0},
      {Message::Kind::Connection, "c1", "1 2", 0},
      {Message::Kind::Connection, "", "1", 0},
      {Message::Kind::User, "u", "", 0},
      {Message::Kind::All, {}, tooLarge, 0},
      {Message::Kind::Join, "", "room", 0},
      {Message::Kind::Leave, "", "room", 0},
      {Message::Kind::Join, "c1", "refused", 0},
  };
  for (const Message& m : refused) EXPECT_EQ(publish(m), 1);
  // Messages of one channel come in order: when these arrive, the ones before were dropped.
  EXPECT_EQ(publish({Message::Kind::Close, "c1", longest, 4999}), 1);
  EXPECT_EQ(publish({Message::Kind::Connection, "c1", R"({"ok":true})", 0}), 1);
  EXPECT_EQ(publish({Message::Kind::Join, "c1", "room", 0}), 1);
  EXPECT_EQ(sink.events.Take(), std::optional<std::string>("close c1 4999 " + longest));
  EXPECT_EQ(sink.events.Take(), std::optional<std::string>(R"(conn c1 {"ok":true})"));
  EXPECT_EQ(sink.events.Take(), std::optional<std::string>("join c1 room"));
  EXPECT_FALSE(a->Health());
}

}  // namespace
}  // namespace tavrin::push::redis
