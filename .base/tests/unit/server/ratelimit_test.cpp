// The per-connection call rate: a burst, then the rate; the wait a refused call is told.

#include "server/ratelimit.h"

#include <gtest/gtest.h>

namespace tavrin::server {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(CallBucket, BurstThenRateThenTheWaitItTells) {
  CallBucket bucket(10, 3);  // a token every 100 ms
  auto t = CallBucket::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.Take(t), std::nullopt) << i;
  // The burst is spent, and at 10 calls a second the next token is 100 ms away.
  EXPECT_EQ(bucket.Take(t), 100);
  // The refused call took nothing and did not restart the wait: 100 - 40 = 60 ms are left.
  EXPECT_EQ(bucket.Take(t + milliseconds(40)), 60);
  EXPECT_EQ(bucket.Take(t + milliseconds(100)), std::nullopt);
  // The one token earned by then went to the call before, so the full wait is told again.
  EXPECT_EQ(bucket.Take(t + milliseconds(100)), 100);
  // Idle for long: full again, never more than the burst.
  t += std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bucket.Take(t), std::nullopt) << i;
  EXPECT_TRUE(bucket.Take(t));
}

TEST(CallBucket, TheToldWaitIsEnoughAndRoundedUp) {
  struct Case {
    uint32_t rate, burst;
  };
  // Most of these rates have no whole number of milliseconds per token. At 3 a second it is 333.3
  // ms, told as 334, which is also the upper bound below; at 65535 it is a fraction of a
  // millisecond, told as 1.
  for (const Case& c : {Case{1, 1}, Case{3, 1}, Case{7, 2}, Case{1000, 5}, Case{65535, 65535}}) {
    CallBucket bucket(c.rate, c.burst);
    auto t = CallBucket::Clock::now();
    for (uint32_t i = 0; i < c.burst; ++i) ASSERT_EQ(bucket.Take(t), std::nullopt);
    std::optional<int64_t> wait = bucket.Take(t);
    ASSERT_TRUE(wait) << c.rate;
    EXPECT_GE(*wait, 1);
    EXPECT_LE(*wait, 1000 / int64_t(c.rate) + 1);
    // A caller that waits exactly as long as it was told must get through.
    EXPECT_EQ(bucket.Take(t + milliseconds(*wait)), std::nullopt) << c.rate;
  }
}

TEST(CallBucket, ABurstOfZeroStillAllowsOneCall) {
  CallBucket bucket(5, 0);
  auto t = CallBucket::Clock::now();
  EXPECT_EQ(bucket.Take(t), std::nullopt);
  // A microsecond later 199.999 ms remain, rounded up to 200.
  EXPECT_EQ(bucket.Take(t + microseconds(1)), 200);
}

TEST(TooManyRequests, IsTheCodedError) {
  protocol::Error e = TooManyRequests(250);
  EXPECT_EQ(e.JSON(),
            R"({"code":-32029,"message":"too many requests","data":{"retryAfterMs":250}})");
}

}  // namespace
}  // namespace tavrin::server
