// Pushes from any thread into a client's inbox, bounded in number and bytes.

#include "server/inbox.h"

#include <algorithm>
#include <utility>

namespace tavrin::server {

// Offer reserves a push's count and bytes in one atomic step before it takes the lock, so a
// refused push never touches the mutex. Take empties the entries but leaves their reservation
// standing until Done.
PushResult PushInbox::Offer(PushBody body, const PushLimits& limits, bool& post, bool frame) {
  const uint64_t most = std::min<uint64_t>(limits.messages, kMostPushes);
  // The cap keeps the byte sum within its 40 bits, so it cannot carry into the count.
  const uint64_t room = std::min<uint64_t>(limits.bytes, kBytes);
  const uint64_t size = body->size();
  uint64_t waiting = waiting_.load(std::memory_order_relaxed);
  do {
    if ((waiting >> kCountShift) >= most || (waiting & kBytes) + size > room) {
      return PushResult::QueueFull;
    }
  } while (!waiting_.compare_exchange_weak(waiting, waiting + waitingOf(size),
                                           std::memory_order_relaxed));
  const net::TimePoint accepted = net::Clock::now();
  std::lock_guard lock(mtx_);
  entries_.push_back({std::move(body), accepted, frame});
  // Only the offer that finds posted_ false asks for a take; Take clears it under the same lock.
  post = !std::exchange(posted_, true);
  return PushResult::Queued;
}

std::vector<PushInbox::Entry> PushInbox::Take() {
  std::vector<Entry> taken;
  std::lock_guard lock(mtx_);
  taken.swap(entries_);
  posted_ = false;
  return taken;
}

}  // namespace tavrin::server
