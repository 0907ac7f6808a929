#pragma once

// Pings without a timer per client: every I/O context keeps one coarse timing wheel per
// ping period, and one timer fires each tick for every client due at it.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

#include "net/websocket.h"

namespace tavrin::server {

// Something told when its ping is due; linked into a wheel while it waits. Everything
// here runs on the wheel's context thread.
class PingWaiter {
 public:
  PingWaiter(const PingWaiter&) = delete;
  PingWaiter& operator=(const PingWaiter&) = delete;

  // `due` is the tick the waiter was told at; it is no longer linked.
  virtual void PingDue(net::TimePoint due) = 0;

 protected:
  PingWaiter() = default;
  // A waiter leaves its wheel by Cancel; this only keeps the wheel's lists whole.
  ~PingWaiter();

 private:
  friend class PingWheelLinks;
  PingWaiter* prev_ = nullptr;
  PingWaiter* next_ = nullptr;
};

class PingWheel {
 public:
  virtual ~PingWheel() = default;
  // Tells `waiter` at the first tick at or after `due`, at most one period ahead; a waiter
  // already linked moves. A tick is a small part of the period, and the period one tick
  // after another, so a waiter that schedules its due plus the period keeps the cadence.
  virtual void Schedule(PingWaiter& waiter, net::TimePoint due) = 0;
  // Unlinks `waiter`: it is told nothing more until scheduled again. The wheel's timer
  // stops with its last waiter.
  virtual void Cancel(PingWaiter& waiter) = 0;
};

// The wheel for `period` of the context `executor` belongs to, made on first use and kept
// with the context (an Asio service of it). On that context's thread only.
PingWheel& PingWheelOf(const boost::asio::any_io_executor& executor,
                       std::chrono::nanoseconds period);

}  // namespace tavrin::server
