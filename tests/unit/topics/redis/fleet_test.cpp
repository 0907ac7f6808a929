// Topics across gateways with real Redis: offsets that never repeat, delivery only to the
// gateways that hold members, the history and its bounds, memberships that go at once on
// Stop and by themselves when a gateway dies, and Redis lost and back (offsets raised again
// to what was delivered).

#include "topics/redis/redis.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "topics/redis/scripts.h"
#include "unit/push/redis/loop.h"
#include "unit/push/redis/redis_server.h"

namespace tavrin::topics::redis {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::kDeadline;
using tavrin::testing::Queue;
using tavrin::testing::RedisServer;

class FakeSink : public Sink {
 public:
  size_t Deliver(const std::string& topic, const Publication& p) override {
    deliveries.Push(topic + " " + std::to_string(p.offset) + " " + p.body);
    return 1;
  }
  void FleetHealth(const Err& down) override { health.Push(down.value_or("")); }

  bool WaitUp() {
    return health.TakeUntil([](const std::string& s) { return s.empty(); });
  }
  bool WaitDown(std::string* why) {
    return health.TakeUntil([why](const std::string& s) {
      *why = s;
      return !s.empty();
    });
  }

  Queue<std::string> deliveries, health;
};

template <typename T>
T await(std::function<void(std::function<void(T)>)> start) {
  auto p = std::make_shared<std::promise<T>>();
  start([p](T v) { p->set_value(std::move(v)); });
  auto f = p->get_future();
  if (f.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return T{};
  }
  return f.get();
}

PublishResult publish(Fleet& f, const std::string& topic, std::string body) {
  return await<PublishResult>([&](auto done) { f.Publish(topic, std::move(body), done); });
}
HistoryResult history(Fleet& f, const std::string& topic, uint64_t since) {
  return await<HistoryResult>([&](auto done) { f.History(topic, since, done); });
}
Subscribers count(Fleet& f, const std::string& topic, size_t maxIds = 0) {
  return await<Subscribers>([&](auto done) { f.Count(topic, maxIds, done); });
}

std::vector<uint64_t> offsets(const HistoryResult& h) {
  std::vector<uint64_t> out;
  for (const auto& p : h.publications) out.push_back(p.offset);
  return out;
}

// Asks until `want` comes: another gateway's writes reach Redis on a connection of its own.
bool eventually(const std::function<bool()>& want) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (want()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    redis_ = RedisServer::Start(&why);
    if (!redis_) GTEST_SKIP() << why;
  }

  std::shared_ptr<Fleet> start(const std::string& node, FakeSink& sink,
                               HistoryOptions history = {100, 300s},
                               std::chrono::milliseconds expiry = 3s) {
    FleetOptions o;
    o.redis.address = redis_->Address();
    o.redis.node = node;
    o.redis.expiry = expiry;
    o.history = history;
    auto f = NewRedisFleet(std::move(o));
    f->Start(&sink);
    EXPECT_TRUE(sink.WaitUp()) << node;
    EXPECT_FALSE(f->Health());
    return f;
  }

  // Joins and waits until the gateway hears the topic (a history read waits for that).
  static void join(Fleet& f, const std::string& topic, const std::string& id) {
    f.Join(topic, id);
    EXPECT_FALSE(history(f, topic, 0).err);
  }

  std::unique_ptr<RedisServer> redis_;
};

TEST_F(FleetTest, PublicationsReachTheGatewaysThatHoldMembersInOffsetOrder) {
  FakeSink sinkA, sinkB, sinkC;
  auto a = start("A", sinkA), b = start("B", sinkB), c = start("C", sinkC);
  join(*b, "room", "b1");
  join(*b, "room", "b2");
  join(*a, "other", "a1");
  // A member the fleet counts is one that publications reach.
  c->Join("room", "c1");
  ASSERT_TRUE(eventually([&] { return count(*a, "room").count == 3; }));
  auto ids = count(*a, "room", 10).ids;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"b1", "b2", "c1"}));
  EXPECT_EQ(count(*a, "room", 2).ids.size(), 2u);
  EXPECT_EQ(count(*a, "nobody's", 5).count, 0u);

  // Two gateways at once: every offset handed out once, from 1 with no gap.
  constexpr int kEach = 200;
  std::vector<std::future<PublishResult>> pending;
  for (int i = 0; i < kEach; ++i) {
    for (Fleet* f : {a.get(), c.get()}) {
      auto p = std::make_shared<std::promise<PublishResult>>();
      pending.push_back(p->get_future());
      f->Publish("room", "{\"n\":" + std::to_string(i) + "}",
                 [p](PublishResult r) { p->set_value(std::move(r)); });
    }
  }
  std::set<uint64_t> handed;
  for (auto& f : pending) {
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
    PublishResult r = f.get();
    ASSERT_FALSE(r.err) << *r.err;
    EXPECT_EQ(r.connections, 3u);
    EXPECT_TRUE(handed.insert(r.offset).second) << "offset " << r.offset << " twice";
  }
  EXPECT_EQ(*handed.begin(), 1u);
  EXPECT_EQ(*handed.rbegin(), 2u * kEach);

  // Each holder hears every one once, in offset order; A (no member) none of them.
  for (FakeSink* s : {&sinkB, &sinkC}) {
    for (uint64_t want = 1; want <= 2 * kEach; ++want) {
      auto got = s->deliveries.Take();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->substr(0, got->find(' ', 5)), "room " + std::to_string(want)) << *got;
    }
  }
  publish(*a, "other", "\"mine\"");
  EXPECT_EQ(sinkA.deliveries.Take(), "other 1 \"mine\"");

  // The last member gone, the gateway no longer hears the topic.
  c->Leave("room", "c1");
  ASSERT_TRUE(eventually([&] { return count(*a, "room").count == 2; }));
  tavrin::testing::RawRedis raw(redis_->Port());
  ASSERT_TRUE(eventually([&] {
    auto r = raw.Call({"PUBSUB", "NUMSUB", TopicChannel("room")});
    return r.elements.size() == 2 && r.elements[1].integer == 1;
  }));
  EXPECT_EQ(publish(*b, "room", "1").connections, 2u);
  EXPECT_EQ(sinkB.deliveries.Take(), "room " + std::to_string(2 * kEach + 1) + " 1");
}

// Left and joined again at once, round after round (a SUBSCRIBE, an UNSUBSCRIBE and another
// on their way together): once its history read answers, the gateway hears the topic.
TEST_F(FleetTest, AGatewayThatLeavesAndJoinsAgainHearsTheTopicOnceItsHistoryIsRead) {
  FakeSink sinkA, sinkB;
  auto a = start("A", sinkA), b = start("B", sinkB);
  for (int round = 1; round <= 20; ++round) {
    b->Join("t", "b1");
    b->Leave("t", "b1");
    join(*b, "t", "b1");
    PublishResult r = publish(*a, "t", std::to_string(round));
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(sinkB.deliveries.TakeUntil([&](const std::string& s) {
      return s == "t " + std::to_string(r.offset) + " " + std::to_string(round);
    })) << round;
    b->Leave("t", "b1");
  }
}

TEST_F(FleetTest, HistoryKeepsTheNewestWithinItsSizeAndSaysWhatIsMissing) {
  FakeSink sink, none;
  auto f = start("A", sink, {5, 300s});
  auto off = start("B", none, {0, 300s});
  EXPECT_EQ(history(*f, "t", 0).complete, true) << "nothing published yet";
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(publish(*f, "t", std::to_string(i)).offset, uint64_t(i));

  struct Case {
    uint64_t since;
    std::vector<uint64_t> offsets;
    bool complete;
  };
  for (const Case& c : std::vector<Case>{
           {0, {4, 5, 6, 7, 8}, false},  // 1-3 are past the size
           {2, {4, 5, 6, 7, 8}, false},
           {3, {4, 5, 6, 7, 8}, true},
           {6, {7, 8}, true},
           {8, {}, true},
           {100, {}, false},  // beyond the newest: Redis lost what the client saw
       }) {
    HistoryResult h = history(*f, "t", c.since);
    ASSERT_FALSE(h.err) << *h.err;
    EXPECT_EQ(h.offset, 8u) << c.since;
    EXPECT_EQ(offsets(h), c.offsets) << c.since;
    EXPECT_EQ(h.complete, c.complete) << c.since;
  }
  EXPECT_EQ(history(*f, "t", 6).publications[0].body, "7");

  // Without a history the offsets still grow; recovery fails past the newest.
  ASSERT_EQ(publish(*off, "u", "1").offset, 1u);
  ASSERT_EQ(publish(*off, "u", "2").offset, 2u);
  EXPECT_FALSE(history(*off, "u", 1).complete);
  EXPECT_TRUE(history(*off, "u", 2).complete);

  // More than one page, in order.
  FakeSink big;
  auto g = start("C", big, {5000, 300s});
  for (int i = 1; i <= 4500; ++i) g->Publish("long", "0", [](PublishResult) {});
  ASSERT_EQ(publish(*g, "long", "0").offset, 4501u);
  HistoryResult h = history(*g, "long", 10);
  EXPECT_TRUE(h.complete);
  ASSERT_EQ(h.publications.size(), 4491u);
  for (size_t i = 0; i < h.publications.size(); ++i) ASSERT_EQ(h.publications[i].offset, 11 + i);
}

TEST_F(FleetTest, PublicationsOlderThanTheAgeAreNotReturned) {
  FakeSink sink;
  auto f = start("A", sink, {100, 1s});
  publish(*f, "t", "1");
  EXPECT_EQ(history(*f, "t", 0).publications.size(), 1u);
  ASSERT_TRUE(eventually([&] { return history(*f, "t", 0).publications.empty(); }));
  EXPECT_FALSE(history(*f, "t", 0).complete);
  // The offset outlives the history.
  EXPECT_EQ(publish(*f, "t", "2").offset, 2u);
}

TEST_F(FleetTest, StopWithdrawsAtOnceAndTheMembershipsOfADeadGatewayExpire) {
  FakeSink sinkA, sinkB, sinkC;
  auto a = start("A", sinkA);
  auto b = start("B", sinkB);
  auto c = start("C", sinkC, {}, 600ms);
  join(*b, "t", "b1");
  join(*c, "t", "c1");
  ASSERT_TRUE(eventually([&] { return count(*a, "t").count == 2; }));

  await<bool>([&](auto done) { b->Stop([done] { done(true); }); });
  EXPECT_EQ(count(*a, "t").count, 1u) << "withdrawn before Stop is done";
  EXPECT_TRUE(b->Health());
  EXPECT_TRUE(publish(*b, "t", "1").err);

  c.reset();  // dies without withdrawing: its memberships stay until they expire
  ASSERT_TRUE(eventually([&] { return count(*a, "t").count == 0; }));
  tavrin::testing::RawRedis raw(redis_->Port());
  EXPECT_TRUE(eventually([&] {
    return raw.Call({"EXISTS", SubsKey("t", "C")}).integer == 0;
  })) << "removed by the refresh of another gateway";
}

TEST_F(FleetTest, RedisLostAnswersErrorsAndKeepsMembershipsForWhenItIsBack) {
  FakeSink sinkA, sinkB;
  auto a = start("A", sinkA, {100, 300s}, 60s);
  auto b = start("B", sinkB);
  join(*b, "t", "b1");
  ASSERT_EQ(publish(*a, "t", "1").offset, 1u);
  EXPECT_EQ(sinkB.deliveries.Take(), "t 1 1");

  redis_->Stop(SIGKILL);
  std::string why;
  ASSERT_TRUE(sinkA.WaitDown(&why));
  ASSERT_TRUE(sinkB.WaitDown(&why));
  EXPECT_NE(why.find("redis 127.0.0.1:"), std::string::npos) << why;
  EXPECT_TRUE(publish(*a, "t", "2").err);
  EXPECT_TRUE(history(*a, "t", 0).err);
  EXPECT_TRUE(count(*a, "t").err);
  b->Join("t", "b2");  // kept until Redis is back
  b->Join("u", "b3");
  b->Leave("t", "b1");

  ASSERT_TRUE(redis_->Restart(&why)) << why;  // empty: B writes its memberships again
  EXPECT_TRUE(sinkA.WaitUp());
  EXPECT_TRUE(sinkB.WaitUp());
  ASSERT_TRUE(eventually([&] { return count(*a, "t", 5).ids == std::vector<std::string>{"b2"}; }));
  EXPECT_EQ(count(*a, "u").count, 1u);
  // The history is gone, but not the offset: B delivered 1 and raised it again, so the next
  // is 2 and one who saw 1 misses nothing.
  EXPECT_FALSE(history(*b, "t", 0).complete);
  EXPECT_TRUE(history(*b, "t", 1).complete);
  EXPECT_EQ(publish(*a, "t", "2").offset, 2u);
  // A topic nobody here held starts again from 1: one who saw more learns that it cannot
  // recover.
  EXPECT_EQ(publish(*a, "gone", "1").offset, 1u);
  EXPECT_FALSE(history(*b, "gone", 7).complete);
  ASSERT_TRUE(eventually([&] { return publish(*a, "u", "\"x\"").connections == 1; }));
  EXPECT_TRUE(sinkB.deliveries.TakeUntil([](const std::string& s) { return s.starts_with("u "); }));
}

TEST(CarriedTest, OnlyWhatAGatewayWroteIsTaken) {
  auto c = DecodeCarried("12 {\"a\":1}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offset, 12u);
  EXPECT_EQ(c->body, "{\"a\":1}");
  for (std::string_view bad : {"", " 1", "0 x", "x 1", "12", "1x 2", "-1 2"})
    EXPECT_FALSE(DecodeCarried(bad)) << bad;
}

}  // namespace
}  // namespace tavrin::topics::redis
