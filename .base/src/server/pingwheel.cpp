// Pings without a timer per client: one timing wheel per context and ping period.

#include "server/pingwheel.h"

#include <algorithm>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

namespace tavrin::server {

namespace asio = boost::asio;
using net::Clock;
using net::TimePoint;

// A circular list with a sentinel: a waiter leaves whichever list it is in without knowing
// the list.
class PingWheelLinks {
 public:
  static void Init(PingWaiter& sentinel) { sentinel.prev_ = sentinel.next_ = &sentinel; }
  static bool Empty(const PingWaiter& sentinel) { return sentinel.next_ == &sentinel; }
  static PingWaiter* First(const PingWaiter& sentinel) { return sentinel.next_; }
  static bool Linked(const PingWaiter& w) { return w.next_ != nullptr; }
  static void Unlink(PingWaiter& w) {
    if (!w.next_) return;
    w.prev_->next_ = w.next_;
    w.next_->prev_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
  }
  static void PushBack(PingWaiter& sentinel, PingWaiter& w) {
    w.prev_ = sentinel.prev_;
    w.next_ = &sentinel;
    sentinel.prev_->next_ = &w;
    sentinel.prev_ = &w;
  }
  // Moves every waiter of `from` to the empty `to`.
  static void Splice(PingWaiter& from, PingWaiter& to) {
    if (Empty(from)) return;
    to.next_ = from.next_;
    to.prev_ = from.prev_;
    to.next_->prev_ = &to;
    to.prev_->next_ = &to;
    Init(from);
  }
};

PingWaiter::~PingWaiter() {
  PingWheelLinks::Unlink(*this);
}

namespace {

using Links = PingWheelLinks;

// Ticks per period: the cadence stays within 1/64 of the period.
constexpr int64_t kTicksPerPeriod = 64;
constexpr std::chrono::nanoseconds kShortestTick = std::chrono::milliseconds(1);
// Slots beyond the period's ticks, for a tick handled late.
constexpr int64_t kSpareSlots = 8;

// A slot's list head; never told.
struct Sentinel final : PingWaiter {
  Sentinel() { Links::Init(*this); }
  ~Sentinel() { Links::Init(*this); }
  void PingDue(TimePoint) override {}
};

class wheel final : public PingWheel {
 public:
  wheel(const asio::any_io_executor& executor, std::chrono::nanoseconds period)
      : period_(period),
        tick_(std::max(kShortestTick,
                       (period + std::chrono::nanoseconds(kTicksPerPeriod - 1)) / kTicksPerPeriod)),
        slots_(size_t((period + tick_ - std::chrono::nanoseconds(1)) / tick_ + kSpareSlots)),
        epoch_(Clock::now()),
        // The timer must not keep the context's run() going by itself.
        timer_(asio::prefer(executor, asio::execution::outstanding_work.untracked)) {}

  std::chrono::nanoseconds period() const { return period_; }

  void Schedule(PingWaiter& waiter, TimePoint due) override {
    if (!Links::Linked(waiter)) ++linked_;
    Links::Unlink(waiter);
    // An idle wheel has nothing in the ticks it let pass.
    if (!armed_ && !firing_) done_ = std::max(done_, floorTick(Clock::now()));
    int64_t at = std::max(ceilTick(due), done_ + 1);
    at = std::min(at, done_ + int64_t(slots_.size()) - 1);
    Links::PushBack(slot(at), waiter);
    // A tick being handled arms the timer when it is done.
    if (!firing_ && (!armed_ || at < armedAt_)) arm(at);
  }

  void Cancel(PingWaiter& waiter) override {
    if (!Links::Linked(waiter)) return;
    Links::Unlink(waiter);
    // Nothing left to tell: the context's run() need not wait for the next tick.
    if (--linked_ == 0 && armed_ && !firing_) {
      armed_ = false;
      timer_.cancel();
    }
  }

  // The context is going away: nobody is told anything more.
  void Shutdown() {
    for (Sentinel& s : slots_) {
      while (!Links::Empty(s)) Links::Unlink(*Links::First(s));
    }
    linked_ = 0;
    armed_ = false;
    timer_.cancel();
  }

 private:
  int64_t floorTick(TimePoint t) const { return (t - epoch_) / tick_; }
  int64_t ceilTick(TimePoint t) const {
    if (t <= epoch_) return 0;
    return ((t - epoch_) + tick_ - std::chrono::nanoseconds(1)) / tick_;
  }
  Sentinel& slot(int64_t tick) { return slots_[size_t(tick) % slots_.size()]; }

  void arm(int64_t at) {
    armed_ = true;
    armedAt_ = at;
    timer_.expires_at(epoch_ + at * tick_);
    // A re-armed wait cancels the earlier one, whose handler then does nothing.
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) fire();
    });
  }

  void fire() {
    armed_ = false;
    firing_ = true;
    const int64_t now = floorTick(Clock::now());
    Sentinel due;
    // Every tick up to now in turn, however late: a waiter told at one tick may schedule
    // itself for a later one that is already due. Past the last waiter the rest is empty.
    for (int64_t t = done_ + 1; t <= now && linked_ > 0; ++t) {
      // Taken out first: a waiter told may schedule itself (never into this tick).
      Links::Splice(slot(t), due);
      done_ = t;
      while (!Links::Empty(due)) {
        PingWaiter& w = *Links::First(due);
        Links::Unlink(w);
        --linked_;
        w.PingDue(epoch_ + t * tick_);
      }
    }
    done_ = now;
    firing_ = false;
    if (linked_ == 0) return;
    for (int64_t t = done_ + 1; t < done_ + int64_t(slots_.size()); ++t) {
      if (!Links::Empty(slot(t))) {
        arm(t);
        return;
      }
    }
  }

  const std::chrono::nanoseconds period_;
  const std::chrono::nanoseconds tick_;
  std::vector<Sentinel> slots_;
  const TimePoint epoch_;
  // Every tick up to this one has been told.
  int64_t done_ = 0;
  // Waiters in the slots.
  size_t linked_ = 0;
  bool armed_ = false;
  bool firing_ = false;
  int64_t armedAt_ = 0;
  asio::steady_timer timer_;
};

// The wheels of one context, one per period in use.
class PingService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PingService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  PingWheel& Of(const asio::any_io_executor& executor, std::chrono::nanoseconds period) {
    for (const auto& w : wheels_) {
      if (w->period() == period) return *w;
    }
    return *wheels_.emplace_back(std::make_unique<wheel>(executor, period));
  }

 private:
  // Before any service is destroyed: the timers go while the timer service still stands.
  void shutdown() override {
    for (const auto& w : wheels_) w->Shutdown();
    wheels_.clear();
  }

  std::vector<std::unique_ptr<wheel>> wheels_;
};

}  // namespace

PingWheel& PingWheelOf(const asio::any_io_executor& executor, std::chrono::nanoseconds period) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<PingService>(context).Of(executor, period);
}

}  // namespace tavrin::server
