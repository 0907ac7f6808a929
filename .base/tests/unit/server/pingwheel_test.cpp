// The ping wheel: who is told, when, in which order, and what a cancel or the end of the
// context leaves behind.

#include "server/pingwheel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;
using net::Clock;
using net::TimePoint;

struct Waiter final : PingWaiter {
  explicit Waiter(int name = 0) : name(name) {}
  void PingDue(TimePoint due) override {
    told.push_back(due);
    toldAt.push_back(Clock::now());
    if (then) then(*this, due);
  }
  int name;
  std::vector<TimePoint> told, toldAt;
  std::function<void(Waiter&, TimePoint)> then;
};

TEST(PingWheel, TellsEachWaiterOnceInTheOrderOfItsTick) {
  boost::asio::io_context ctx;
  const auto period = 640ms;  // ticks of 10 ms
  PingWheel& wheel = PingWheelOf(ctx.get_executor(), period);
  std::vector<int> order;
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<TimePoint> asked;
  const TimePoint start = Clock::now();
  // Dues out of order, two close together (told in the order they came), one already past.
  for (auto offset : {300ms, 40ms, 41ms, 200ms, -5ms, 600ms}) {
    auto& w = waiters.emplace_back(std::make_unique<Waiter>(int(waiters.size())));
    w->then = [&order](Waiter& self, TimePoint) { order.push_back(self.name); };
    asked.push_back(start + offset);
    wheel.Schedule(*w, asked.back());
  }
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{4, 1, 2, 3, 0, 5}));
  for (size_t i = 0; i < waiters.size(); ++i) {
    ASSERT_EQ(waiters[i]->told.size(), 1u) << i;
    // Told at the first tick at or after its due, never before it.
    EXPECT_GE(waiters[i]->told[0], asked[i]) << i;
    if (asked[i] > start) {
      EXPECT_LT(waiters[i]->told[0], asked[i] + 10ms) << i;
    }
    EXPECT_GE(waiters[i]->toldAt[0], waiters[i]->told[0]) << i;
  }
}

TEST(PingWheel, AWaiterThatSchedulesItsDuePlusThePeriodKeepsTheCadence) {
  struct Case {
    std::chrono::nanoseconds period, tick;
    // The context's thread is held up past several periods before the first tick: the
    // ticks due meanwhile are told late, each at its own place in the cadence.
    bool stalled;
  };
  // A 64th of the period, but never under a millisecond.
  for (Case c : {Case{128ms, 2ms, false}, Case{20ms, 1ms, false},
                 Case{100ms + 1ns, 1562501ns, false}, Case{20ms, 1ms, true}}) {
    boost::asio::io_context ctx;
    PingWheel& wheel = PingWheelOf(ctx.get_executor(), c.period);
    Waiter w;
    w.then = [&](Waiter& self, TimePoint due) {
      if (self.told.size() < 5) wheel.Schedule(self, due + c.period);
    };
    wheel.Schedule(w, Clock::now() + c.period);
    if (c.stalled) {
      boost::asio::post(ctx, [&] { std::this_thread::sleep_for(c.period * 7 / 2); });
    }
    ctx.run();
    ASSERT_EQ(w.told.size(), 5u);
    for (size_t i = 1; i < w.told.size(); ++i) {
      auto step = w.told[i] - w.told[i - 1];
      EXPECT_GE(step, c.period) << i << " " << c.stalled;
      EXPECT_LT(step, c.period + c.tick) << i << " " << c.stalled;
    }
  }
}

TEST(PingWheel, ACancelledWaiterIsNeverToldAndTheLastOneLetsTheContextEnd) {
  boost::asio::io_context ctx;
  PingWheel& wheel = PingWheelOf(ctx.get_executor(), 64ms);
  Waiter kept(1), cancelled(2), moved(3);
  wheel.Schedule(cancelled, Clock::now());
  wheel.Schedule(moved, Clock::now() + 60ms);
  // Moved to now: told once, at its new tick.
  wheel.Schedule(moved, Clock::now());
  wheel.Schedule(kept, Clock::now());
  wheel.Cancel(cancelled);
  wheel.Cancel(cancelled);
  ctx.run();
  EXPECT_EQ(kept.told.size(), 1u);
  EXPECT_EQ(moved.told.size(), 1u);
  EXPECT_TRUE(cancelled.told.empty());
  // A waiter due in an hour, cancelled: run() returns at once instead of waiting for it.
  ctx.restart();
  PingWheel& hourly = PingWheelOf(ctx.get_executor(), 1h);
  hourly.Schedule(kept, Clock::now() + 1h);
  hourly.Cancel(kept);
  ctx.run();
  EXPECT_EQ(kept.told.size(), 1u);
}

TEST(PingWheel, OneWheelPerContextAndPeriod) {
  boost::asio::io_context a, b;
  PingWheel& first = PingWheelOf(a.get_executor(), 1s);
  EXPECT_EQ(&PingWheelOf(a.get_executor(), 1s), &first);
  EXPECT_NE(&PingWheelOf(a.get_executor(), 2s), &first);
  EXPECT_NE(&PingWheelOf(b.get_executor(), 1s), &first);
}

TEST(PingWheel, WaitersMayOutliveTheirContext) {
  Waiter outlives;
  {
    boost::asio::io_context ctx;
    Waiter inside;
    PingWheel& wheel = PingWheelOf(ctx.get_executor(), 1h);
    wheel.Schedule(outlives, Clock::now() + 10min);
    wheel.Schedule(inside, Clock::now() + 20min);
    wheel.Cancel(inside);
  }
  EXPECT_TRUE(outlives.told.empty());
}

}  // namespace
}  // namespace tavrin::server
