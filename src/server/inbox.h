#pragma once

// A client's push inbox: pushes handed over from any thread, in the order they were made,
// until the client's thread takes them all at once; and the number and bytes of the pushes
// not yet written or dropped, which the limits apply to.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/websocket.h"
#include "server/client.h"

namespace tavrin::server {

class PushInbox {
 public:
  struct Entry {
    PushBody body;
    net::TimePoint accepted;
    // Written as it is (PushFrame).
    bool frame = false;
  };

  // Takes `body` unless one more push, or its bytes, would pass `limits`. `post` is set when
  // the client's thread must be told to take: no take is on its way yet. Any thread.
  PushResult Offer(PushBody body, const PushLimits& limits, bool& post, bool frame = false);
  // Everything offered since the last take; on the client's thread.
  std::vector<Entry> Take();
  // A push taken is written or dropped: it no longer counts. Any thread.
  void Done(size_t bytes) { waiting_.fetch_sub(waitingOf(bytes), std::memory_order_relaxed); }

 private:
  // The number of pushes waiting above kCountShift, their bodies' bytes below: both are taken
  // together, so concurrent senders never pass either limit.
  static constexpr int kCountShift = 40;
  static constexpr uint64_t kBytes = (uint64_t{1} << kCountShift) - 1;
  static constexpr uint64_t kMostPushes = (uint64_t{1} << (64 - kCountShift)) - 1;
  static constexpr uint64_t waitingOf(uint64_t bytes) {
    return (uint64_t{1} << kCountShift) | bytes;
  }

  std::atomic<uint64_t> waiting_{0};
  std::mutex mtx_;
  std::vector<Entry> entries_;
  // A take is on its way.
  bool posted_ = false;
};

}  // namespace tavrin::server
