#pragma once

// Internal to src/net: the cap on the open connections of one port (PortOptions::
// MaxConnections), shared by the listener, which admits each accepted connection, and the
// HTTP loop, which marks it idle or busy and leaves.

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "net/exchange.h"

namespace tavrin::net::detail {

// The open connections of a port with a cap. A new connection at the cap makes room by
// closing the oldest one that waits for its first request (a slow client), else the oldest
// idle between requests, or is closed itself when every one is in the middle of a request:
// slow clients never hold more descriptors than the cap, nor keep a quick request out, nor
// push out the kept-alive connections of clients that do send requests.
class ConnectionCap {
 public:
  // One admitted connection.
  struct Slot {
    Slot(ConnectionCap& c, Executor e) : cap(c), ex(std::move(e)) {}
    ConnectionCap& cap;
    Executor ex;
    // Waiting for a request; has read one. Read by the accepting threads.
    std::atomic<bool> idle{true}, served{false};
    // On the connection's thread only.
    Socket* socket = nullptr;
    bool evicted = false;
  };

  explicit ConnectionCap(size_t max) : max_(max) {}

  // On the thread that accepted: the slot of a connection that will run on `ex`, or none.
  std::shared_ptr<Slot> Admit(const Executor& ex) {
    auto slot = std::make_shared<Slot>(*this, ex);
    std::shared_ptr<Slot> oldest;
    {
      std::lock_guard lock(mtx_);
      if (open_.size() >= max_) {
        auto it = std::find_if(open_.begin(), open_.end(), [](const std::shared_ptr<Slot>& s) {
          return s->idle.load() && !s->served.load();
        });
        if (it == open_.end()) {
          it = std::find_if(open_.begin(), open_.end(),
                            [](const std::shared_ptr<Slot>& s) { return s->idle.load(); });
        }
        if (it == open_.end()) return nullptr;
        oldest = std::move(*it);
        open_.erase(it);
      }
      open_.push_back(slot);
    }
    if (oldest) boost::asio::post(oldest->ex, [oldest] { Evict(*oldest); });
    return slot;
  }

  // On the connection's thread: it serves from `socket` (it may be evicted already).
  static void Enter(Slot& slot, Socket& socket) {
    slot.socket = &socket;
    if (slot.evicted) Evict(slot);
  }

  // On the connection's thread, as it ends.
  static void Leave(const std::shared_ptr<Slot>& slot) {
    slot->socket = nullptr;
    ConnectionCap& cap = slot->cap;
    std::lock_guard lock(cap.mtx_);
    auto it = std::find(cap.open_.begin(), cap.open_.end(), slot);
    if (it != cap.open_.end()) cap.open_.erase(it);
  }

 private:
  static void Evict(Slot& slot) {
    slot.evicted = true;
    boost::system::error_code ignored;
    if (slot.socket) slot.socket->close(ignored);
  }

  size_t max_;
  std::mutex mtx_;
  // Oldest first.
  std::vector<std::shared_ptr<Slot>> open_;
};

}  // namespace tavrin::net::detail
