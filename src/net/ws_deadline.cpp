// Deadlines: the read, write and control deadlines of a connection wait in its context's
// deadline queue, armed only while an operation with one waits. Moving a deadline later
// costs nothing: the connection looks again when its earlier time comes. A deadline that
// passes closes the connection; the operation it bounded is told "i/o timeout", the others
// that the connection is closed.
//
// One timer per context for all its connections: a timer and its pending wait per
// connection were about a tenth of an idle connection's memory.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <vector>

#include "net/wsconn.h"

namespace tavrin::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A min-heap of the connections' next times, on one timer set to the earliest. The lock
// is for a connection let go on another thread; everything else runs on the context's.
class Deadlines final : public asio::io_context::service {
 public:
  static inline asio::io_context::id id;

  explicit Deadlines(asio::io_context& context)
      : asio::io_context::service(context), timer_(context.get_executor()) {}

  // Puts `c` in the queue for `at`, or moves it earlier; false when it is due no later
  // already.
  bool Arm(WsConn& c, TimePoint at) {
    std::lock_guard lock(mu_);
    if (c.deadlineSlot_) {
      size_t i = c.deadlineSlot_ - 1;
      if (heap_[i].at <= at) return false;
      heap_[i].at = at;
      Up(i);
    } else {
      heap_.push_back(Entry{at, &c});
      c.deadlineSlot_ = uint32_t(heap_.size());
      c.deadlines_.store(this, std::memory_order_relaxed);
      Up(heap_.size() - 1);
    }
    Reset();
    return true;
  }

  void Remove(WsConn& c) {
    std::lock_guard lock(mu_);
    if (c.deadlineSlot_) Take(c.deadlineSlot_ - 1);
    Reset();
  }

 private:
  struct Entry {
    TimePoint at;
    WsConn* conn;
  };

  void shutdown() override {
    std::lock_guard lock(mu_);
    while (!heap_.empty()) Take(heap_.size() - 1);
    Reset();
  }

  void Place(size_t i, Entry e) {
    heap_[i] = e;
    e.conn->deadlineSlot_ = uint32_t(i + 1);
  }

  void Up(size_t i) {
    Entry e = heap_[i];
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (heap_[parent].at <= e.at) break;
      Place(i, heap_[parent]);
      i = parent;
    }
    Place(i, e);
  }

  void Down(size_t i) {
    Entry e = heap_[i];
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && heap_[child + 1].at < heap_[child].at) ++child;
      if (e.at <= heap_[child].at) break;
      Place(i, heap_[child]);
      i = child;
    }
    Place(i, e);
  }

  // Takes the entry at `i` out of the heap.
  void Take(size_t i) {
    WsConn* c = heap_[i].conn;
    c->deadlineSlot_ = 0;
    c->deadlines_.store(nullptr, std::memory_order_relaxed);
    Entry last = heap_.back();
    heap_.pop_back();
    if (i == heap_.size()) return;
    Place(i, last);
    Down(i);
    Up(last.conn->deadlineSlot_ - 1);
  }

  // The timer on the earliest time; stopped with the last entry, so that run() may end.
  void Reset() {
    if (heap_.empty()) {
      if (armed_) timer_.cancel();
      armed_ = false;
      return;
    }
    if (armed_ && armedAt_ == heap_.front().at) return;
    armed_ = true;
    armedAt_ = heap_.front().at;
    timer_.expires_at(armedAt_);
    // A re-armed wait cancels the earlier one, whose handler then does nothing.
    timer_.async_wait([this](error_code ec) {
      if (!ec) Fire();
    });
  }

  void Fire() {
    std::vector<std::shared_ptr<WsConn>> due;
    {
      std::lock_guard lock(mu_);
      armed_ = false;
      TimePoint now = Clock::now();
      while (!heap_.empty() && heap_.front().at <= now) {
        WsConn* c = heap_.front().conn;
        Take(0);
        // One being let go on another thread is past saving and leaves the queue by itself.
        if (std::shared_ptr<WsConn> held = c->weak_from_this().lock())
          due.push_back(std::move(held));
      }
      Reset();
    }
    for (const std::shared_ptr<WsConn>& c : due) c->DeadlineFired();
  }

  std::mutex mu_;
  std::vector<Entry> heap_;
  Timer timer_;
  TimePoint armedAt_ = TimePoint::max();
  bool armed_ = false;
};

WsConn::~WsConn() {
  DisarmDeadline();
}

Err WsConn::SetReadDeadline(TimePoint deadline) {
  rdAt_ = deadline;
  if (pending_ & kReading) ArmDeadline();
  return std::nullopt;
}

Err WsConn::SetWriteDeadline(TimePoint deadline) {
  wrAt_ = deadline;
  if (pending_ & kWriting) ArmDeadline();
  return std::nullopt;
}

void WsConn::ArmDeadline() {
  if (closed_) return;
  TimePoint at = TimePoint::max();
  if (pending_ & kReading) at = std::min(at, rdAt_);
  if (pending_ & kWriting) at = std::min(at, wrAt_);
  if (pending_ & kControlling) at = std::min(at, ctlAt_);
  if (at == TimePoint::max()) return;
  Deadlines* queue = deadlines_.load(std::memory_order_relaxed);
  if (!queue) queue = &asio::use_service<Deadlines>(socket_.get_executor().context());
  queue->Arm(*this, at);
}

void WsConn::DisarmDeadline() {
  if (Deadlines* queue = deadlines_.load(std::memory_order_relaxed)) queue->Remove(*this);
}

void WsConn::DeadlineFired() {
  if (closed_) return;
  TimePoint now = Clock::now();
  uint8_t expired = 0;
  if ((pending_ & kReading) && rdAt_ <= now) expired |= kReading;
  if ((pending_ & kWriting) && wrAt_ <= now) expired |= kWriting;
  if ((pending_ & kControlling) && ctlAt_ <= now) expired |= kControlling;
  if (expired) {
    expired_ |= expired;
    CloseNow();
    return;
  }
  ArmDeadline();
}

}  // namespace tavrin::net::detail
