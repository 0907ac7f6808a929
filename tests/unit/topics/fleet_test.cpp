// The fleet of one gateway: offsets, history by size and age, recovery, delivery, counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "topics/fleet.h"
#include "unit/server/heap.h"

namespace tavrin::topics {
namespace {

// Runs the in-process fleet through its own calls and checks both ways it speaks: the sink hears
// each publication as it is delivered, and the callback given to a call gets its answer. The
// helpers turn those callbacks into return values, so a test reads as a plain sequence. The sink
// records without a lock: it relies on deliveries of a topic coming one at a time, and on being
// read after the publishers have their answers. Tests that need no deliveries start the fleet with
// a null sink.
class recordingSink final : public Sink {
 public:
  size_t Deliver(const std::string& topic, const Publication& publication) override {
    delivered.emplace_back(topic, publication.offset);
    bodies.push_back(publication.body);
    return 1;
  }
  void FleetHealth(const Err&) override {}
  std::vector<std::pair<std::string, uint64_t>> delivered;
  std::vector<std::string> bodies;
};

// Waits for the answer, which may come from the thread delivering the topic.
PublishResult publish(Fleet& fleet, const std::string& topic, std::string body) {
  // std::function has to be copyable and a promise is not, hence the shared pointer. It also keeps
  // the promise alive while set_value finishes on another thread after get() has returned here.
  auto answered = std::make_shared<std::promise<PublishResult>>();
  std::future<PublishResult> out = answered->get_future();
  fleet.Publish(topic, std::move(body), [answered](PublishResult r) { answered->set_value(r); });
  return out.get();
}

// Works only when the callback runs before History returns: it writes to a local by reference, and
// nothing here waits for it.
HistoryResult history(Fleet& fleet, const std::string& topic, uint64_t since) {
  HistoryResult out;
  fleet.History(topic, since, [&](HistoryResult r) { out = std::move(r); });
  return out;
}

std::vector<uint64_t> offsets(const HistoryResult& h) {
  std::vector<uint64_t> out;
  for (const Publication& p : h.publications) out.push_back(p.offset);
  return out;
}

TEST(LocalFleet, OffsetsGrowByOnePerTopicAndEveryPublicationIsDelivered) {
  auto fleet = NewLocalFleet({});
  recordingSink sink;
  fleet->Start(&sink);
  EXPECT_EQ(publish(*fleet, "a", "1").offset, 1u);
  EXPECT_EQ(publish(*fleet, "a", "2").offset, 2u);
  EXPECT_EQ(publish(*fleet, "b", "3").offset, 1u);
  EXPECT_EQ(publish(*fleet, "a", "4").offset, 3u);
  using D = std::pair<std::string, uint64_t>;
  EXPECT_EQ(sink.delivered, (std::vector<D>{{"a", 1}, {"a", 2}, {"b", 1}, {"a", 3}}));
  EXPECT_EQ(sink.bodies, (std::vector<std::string>{"1", "2", "3", "4"}));
  bool stopped = false;
  fleet->Stop([&] { stopped = true; });
  EXPECT_TRUE(stopped);
  // A stopped fleet still answers, with an error; without any answer, publish would wait forever
  // on its future.
  EXPECT_TRUE(publish(*fleet, "a", "5").err.has_value());
  EXPECT_TRUE(history(*fleet, "a", 0).err.has_value());
}

TEST(LocalFleet, ConcurrentPublishersGetEveryOffsetOnceAndDeliveryKeepsTheirOrder) {
  auto fleet = NewLocalFleet({});
  recordingSink sink;
  fleet->Start(&sink);
  std::vector<std::thread> threads;
  // One vector for each thread, so the pushes need no lock; they are read after the joins.
  std::vector<std::vector<uint64_t>> got(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(publish(*fleet, "x", "0").offset);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // The threads' offsets interleave, so the sorted union is compared with 1 to 2000. A repeated
  // offset or a skipped one breaks all[i] == i + 1 from there on.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 2000u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
  ASSERT_EQ(sink.delivered.size(), 2000u);
  for (size_t i = 0; i < sink.delivered.size(); ++i) EXPECT_EQ(sink.delivered[i].second, i + 1);
  fleet->Stop([] {});
}

TEST(LocalFleet, HistoryKeepsTheNewestAndSaysWhenSomeAreGone) {
  struct Case {
    size_t size;
    uint64_t since;
    std::vector<uint64_t> want;
    bool complete;
  };
  // Each case publishes offsets 1 to 5. With size 3 the fleet keeps 3, 4 and 5: since 2 needs just
  // these, while since 1 also needs 2, which is gone, so the same list comes back marked
  // incomplete.
  const Case cases[] = {
      {0, 5, {}, true},         // nothing after the newest
      {0, 3, {}, false},        // no history at all
      {3, 2, {3, 4, 5}, true},  // exactly what is kept
      {3, 1, {3, 4, 5}, false}, {3, 4, {5}, true}, {10, 0, {1, 2, 3, 4, 5}, true},
      {10, 9, {}, true},  // beyond the newest: nothing is missing as far as the history knows
  };
  for (const Case& c : cases) {
    auto fleet = NewLocalFleet({c.size, std::chrono::seconds(300)});
    fleet->Start(nullptr);
    for (int i = 0; i < 5; ++i) publish(*fleet, "t", std::to_string(i));
    HistoryResult h = history(*fleet, "t", c.since);
    EXPECT_EQ(h.err, std::nullopt);
    EXPECT_EQ(h.offset, 5u);
    EXPECT_EQ(offsets(h), c.want) << c.size << " " << c.since;
    EXPECT_EQ(h.complete, c.complete) << c.size << " " << c.since;
    fleet->Stop([] {});
  }
  auto fleet = NewLocalFleet({3, std::chrono::seconds(300)});
  fleet->Start(nullptr);
  HistoryResult never = history(*fleet, "never", 0);
  EXPECT_EQ(never.offset, 0u);
  EXPECT_TRUE(never.complete);
  fleet->Stop([] {});
}

TEST(LocalFleet, PublicationsOlderThanTheAgeAreGone) {
  // An age of zero keeps nothing past the moment it was published.
  auto fleet = NewLocalFleet({10, std::chrono::seconds(0)});
  fleet->Start(nullptr);
  publish(*fleet, "t", "1");
  HistoryResult h = history(*fleet, "t", 0);
  EXPECT_TRUE(h.publications.empty());
  EXPECT_FALSE(h.complete);
  EXPECT_EQ(h.offset, 1u);
  fleet->Stop([] {});
}

TEST(LocalFleet, TopicsNobodyTouchesAgainKeepOnlyTheirOffsetOnceTheirAgeIsPast) {
  // Thousands of topics published to once, never read: their publications must not be kept
  // past their age just because no later call names them.
  constexpr int kTopics = 2000;
  const std::string body(10000, 'x');
  auto fleet = NewLocalFleet({10, std::chrono::seconds(1)});
  fleet->Start(nullptr);
  size_t before = fake::HeapInUse();
  for (int i = 0; i < kTopics; ++i) {
    std::string topic = "t";
    topic += std::to_string(i);
    publish(*fleet, topic, body);
  }
  // Taken after the last publish, so 1100 ms later even the youngest publication is past its age
  // of one second.
  auto published = std::chrono::steady_clock::now();
  size_t kept = fake::HeapInUse() - before;
  // Shows that the heap count sees the bodies, 2000 times 10000 bytes; otherwise the drop checked
  // below would prove nothing.
  ASSERT_GT(kept, kTopics * body.size());
  // The event this waits for is the age itself.
  while (std::chrono::steady_clock::now() - published < std::chrono::milliseconds(1100)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  publish(*fleet, "another", "1");
  size_t after = fake::HeapInUse() - before;
  EXPECT_LT(after, kept / 4) << "kept " << kept << " bytes, still " << after;
  // What is left of each is its offset, a few dozen bytes, and offsets go on from it.
  EXPECT_LT(after, kTopics * 300u) << "per topic " << after / kTopics;
  // Reading from 0 misses offset 1, whose body is gone; reading from 1 asks for nothing that is
  // lost.
  HistoryResult rest = history(*fleet, "t0", 0);
  EXPECT_EQ(rest.offset, 1u);
  EXPECT_FALSE(rest.complete);
  EXPECT_TRUE(history(*fleet, "t0", 1).complete);
  EXPECT_EQ(publish(*fleet, "t0", "2").offset, 2u);
  EXPECT_EQ(offsets(history(*fleet, "t0", 1)), std::vector<uint64_t>{2});
  fleet->Stop([] {});
}

TEST(LocalFleet, CountsComeFromJoinAndLeave) {
  auto fleet = NewLocalFleet({});
  fleet->Start(nullptr);
  fleet->Join("t", "c1");
  fleet->Join("t", "c2");
  // Joining twice with the same id makes one member, so the count below is 2, not 3.
  fleet->Join("t", "c2");
  fleet->Join("u", "c1");
  Subscribers s;
  // The limit of 1 bounds the ids returned, not the count.
  fleet->Count("t", 1, [&](Subscribers r) { s = std::move(r); });
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.ids.size(), 1u);
  EXPECT_EQ(publish(*fleet, "t", "1").connections, 2u);
  fleet->Leave("t", "c1");
  // No such member: the count goes down for c1 alone.
  fleet->Leave("t", "nobody");
  fleet->Count("t", 10, [&](Subscribers r) { s = std::move(r); });
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.ids, std::vector<std::string>{"c2"});
  // Offsets survive a topic nobody holds.
  fleet->Leave("t", "c2");
  EXPECT_EQ(publish(*fleet, "t", "2").offset, 2u);
  fleet->Stop([] {});
}

}  // namespace
}  // namespace tavrin::topics
