// A client's write queue and push inbox apart from any connection: turns, numbering, what is
// kept, what is given back, and the limits of the inbox.

#include "server/writequeue.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/inbox.h"
#include "unit/server/heap.h"

namespace tavrin::server {
namespace {

PushBody Body(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The message on its way as the peer gets it.
std::string Whole(const WriteQueue& q) {
  if (!q.Shared()) return std::string(q.Current());
  std::string whole;
  for (std::string_view piece : q.Pieces()) whole += piece;
  return whole;
}

TEST(WriteQueue, MessagesGoOutInTurnAndPushesAreNumberedWhenQueued) {
  WriteQueue q;
  size_t freed = 0;
  net::TimePoint at = net::Clock::now();
  EXPECT_TRUE(q.Answer([](std::string& out) { out = "a1"; }));
  EXPECT_TRUE(q.Writing());
  EXPECT_FALSE(q.Push(Body("[1]"), at));
  EXPECT_FALSE(q.Answer([](std::string& out) { out = "a2"; }));
  EXPECT_FALSE(q.Push(Body("{}"), at));
  std::vector<std::string> sent{Whole(q)};
  std::vector<bool> pushes;
  for (;;) {
    WriteQueue::Written w = q.Finish();
    pushes.push_back(w.push);
    EXPECT_FALSE(q.Writing());
    if (!q.Next(freed)) break;
    sent.push_back(Whole(q));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"a1", R"({"protocol":"push","id":1,"body":[1]})", "a2",
                                            R"({"protocol":"push","id":2,"body":{}})"}));
  EXPECT_EQ(pushes, (std::vector<bool>{false, true, false, true}));
  // Idle again: the next message goes out at once.
  EXPECT_TRUE(q.Push(Body("3"), at));
  EXPECT_EQ(Whole(q), R"({"protocol":"push","id":3,"body":3})");
  WriteQueue::Written w = q.Finish();
  EXPECT_TRUE(w.push);
  EXPECT_EQ(w.bytes, 1u);
  EXPECT_EQ(w.accepted, at);
}

TEST(WriteQueue, ALargeMessageLeavesNoBufferBehindOnceWritten) {
  WriteQueue q;
  size_t freed = 0;
  // The backlog is made by the first push.
  EXPECT_TRUE(q.Push(Body("1"), {}));
  q.Finish();
  EXPECT_FALSE(q.Next(freed));
  size_t before = fake::HeapInUse();
  EXPECT_TRUE(q.Answer([](std::string& out) { out.assign(65000, 'x'); }));
  EXPECT_EQ(q.Current().size(), 65000u);
  q.Finish();
  EXPECT_FALSE(q.Next(freed));
  EXPECT_LT(fake::HeapInUse(), before + 1024);
  EXPECT_GE(freed, 65000u);
  // The small buffer of an ordinary message is kept for the next one.
  EXPECT_TRUE(q.Push(Body("2"), {}));
  q.Finish();
  EXPECT_FALSE(q.Next(freed));
  PushBody three = Body("3");
  size_t kept = fake::HeapInUse();
  EXPECT_TRUE(q.Push(three, {}));
  EXPECT_EQ(fake::HeapInUse(), kept);
}

// A push goes out as its envelope around the shared body itself, and a shared frame as the
// body alone: neither takes a copy of it, and the body is let go of once written.
TEST(WriteQueue, ASharedBodyIsWrittenInPlaceNeverCopied) {
  WriteQueue q;
  size_t freed = 0;
  EXPECT_TRUE(q.Push(Body("0"), {}));
  q.Finish();
  EXPECT_FALSE(q.Next(freed));
  PushBody body = Body(std::string(65000, 'x'));
  const size_t before = fake::HeapInUse();
  EXPECT_TRUE(q.Push(body, {}));
  EXPECT_FALSE(q.Frame(body, {}));
  const size_t writing = fake::HeapInUse();
  ASSERT_TRUE(q.Shared());
  ASSERT_EQ(q.Pieces().size(), 3u);
  EXPECT_EQ(q.Pieces()[0], R"({"protocol":"push","id":2,"body":)");
  EXPECT_EQ(q.Pieces()[1].data(), body->data());
  EXPECT_EQ(q.Pieces()[2], "}");
  WriteQueue::Written w = q.Finish();
  EXPECT_TRUE(w.push);
  EXPECT_FALSE(w.frame);
  EXPECT_EQ(w.bytes, 65000u);
  ASSERT_TRUE(q.Next(freed));
  ASSERT_EQ(q.Pieces().size(), 1u);
  EXPECT_EQ(q.Pieces()[0].data(), body->data());
  w = q.Finish();
  EXPECT_FALSE(w.push);
  EXPECT_TRUE(w.frame);
  EXPECT_EQ(body.use_count(), 1);
  EXPECT_FALSE(q.Next(freed));
  // The queue's entry and nothing of the body's size.
  EXPECT_LT(writing, before + 1024);
  EXPECT_EQ(freed, 0u);
}

TEST(WriteQueue, AQueuedPushKeepsTheSharedBodyAndReleaseCountsWhatIsLost) {
  WriteQueue q;
  PushBody body = Body(std::string(10000, '1'));
  EXPECT_TRUE(q.Answer([](std::string& out) { out = "on its way"; }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(q.Push(body, {}));
  // The queue holds the body itself, not a copy.
  EXPECT_EQ(body.use_count(), 4);
  WriteQueue::Dropped dropped = q.Release();
  EXPECT_EQ(dropped.pushes, 3);
  EXPECT_GE(dropped.bytes, 30000u);
  EXPECT_EQ(body.use_count(), 1);
}

TEST(PushInbox, LimitsInNumberAndInBytes) {
  struct Case {
    PushLimits limits;
    std::vector<size_t> sizes;
    std::vector<PushResult> want;
  };
  const auto Q = PushResult::Queued, F = PushResult::QueueFull;
  const Case cases[] = {
      {{2, 1000}, {1, 1, 1}, {Q, Q, F}},
      {{10, 100}, {60, 40, 1}, {Q, Q, F}},
      {{10, 100}, {60, 41, 40}, {Q, F, Q}},
      {{10, 100}, {101, 100}, {F, Q}},
  };
  for (const Case& c : cases) {
    PushInbox in;
    std::vector<PushResult> got;
    bool first = true;
    for (size_t size : c.sizes) {
      bool post = false;
      got.push_back(in.Offer(Body(std::string(size, '1')), c.limits, post));
      // Only the first push taken since the last take asks for one.
      EXPECT_EQ(post, got.back() == PushResult::Queued && first);
      if (got.back() == PushResult::Queued) first = false;
    }
    EXPECT_EQ(got, c.want) << c.limits.messages << " " << c.limits.bytes;
  }
}

TEST(PushInbox, ATakeHandsOverInOrderAndWhatIsDoneMakesRoom) {
  PushInbox in;
  const PushLimits limits{3, 1 << 20};
  bool post = false;
  for (const char* text : {"1", "22", "333"}) in.Offer(Body(text), limits, post);
  EXPECT_EQ(in.Offer(Body("4"), limits, post), PushResult::QueueFull);
  std::vector<PushInbox::Entry> taken = in.Take();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(*taken[0].body + *taken[1].body + *taken[2].body, "122333");
  // Taken is not written: still counted until done.
  EXPECT_EQ(in.Offer(Body("4"), limits, post), PushResult::QueueFull);
  in.Done(2);
  EXPECT_EQ(in.Offer(Body("4"), limits, post), PushResult::Queued);
  EXPECT_TRUE(post);
}

TEST(PushInbox, ConcurrentSendersNeverPassTheLimits) {
  PushInbox in;
  const PushLimits limits{1000, 5000};
  std::atomic<int> queued{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      bool post = false;
      for (int i = 0; i < 2000; ++i) {
        queued += in.Offer(Body("1234567"), limits, post) == PushResult::Queued;
      }
    });
  }
  for (auto& t : senders) t.join();
  // 5000 bytes hold 714 bodies of 7.
  EXPECT_EQ(queued.load(), 714);
  EXPECT_EQ(in.Take().size(), 714u);
}

}  // namespace
}  // namespace tavrin::server
