#pragma once

// What topics need beyond this gateway's memberships: offsets that grow by one per topic,
// a bounded history to recover from, delivery of a publication to every gateway that holds
// subscribers of its topic, and the fleet's subscriber counts. A gateway on its own uses
// NewLocalFleet(); a fleet shares one Redis.
//
// Every operation is asynchronous and never blocks the caller; callbacks may run on any
// thread (also inside the call), exactly once each. A fleet never calls the sink while
// holding a lock of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/err.h"

namespace tavrin::topics {

// One publication as the fleet keeps it: its offset in its topic (1, 2, 3, ... with no gap)
// and its body, one compact JSON value.
struct Publication {
  uint64_t offset = 0;
  std::string body;
};

// This gateway's side, called by the fleet. Safe from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  // A publication of `topic` for this gateway's subscribers of it (also one made here), in
  // offset order per topic; the number of connections it reached.
  virtual size_t Deliver(const std::string& topic, const Publication& publication) = 0;
  // The fleet went up (no value) or down (the reason); for metrics and logs. While down,
  // deliveries may have been missed: subscribers recover from the history.
  virtual void FleetHealth(const Err& down) = 0;
};

struct PublishResult {
  Err err;  // set when the fleet cannot be reached: nothing was published
  uint64_t offset = 0;
  // Subscribers of the topic in the fleet when it was published.
  size_t connections = 0;
};

struct HistoryResult {
  Err err;  // set when the fleet cannot be reached
  // The publications after `since`, in order, up to the newest.
  std::vector<Publication> publications;
  // The topic's newest offset (0: nothing was ever published).
  uint64_t offset = 0;
  // False when some publication after `since` is no longer kept.
  bool complete = true;
};

struct Subscribers {
  Err err;  // set when the fleet cannot be reached
  size_t count = 0;
  // Connection ids, at most the number asked for.
  std::vector<std::string> ids;
};

class Fleet {
 public:
  virtual ~Fleet() = default;

  // Begins serving: from now on the fleet may call `sink` until Stop's `done` has run.
  // `sink` must outlive that.
  virtual void Start(Sink* sink) = 0;
  // Called once. Withdraws this gateway's memberships, stops calling the sink, then tells
  // `done` once (any thread). Later operations answer with an error.
  virtual void Stop(std::function<void()> done) = 0;
  // No value when the fleet can be reached, else why not.
  virtual Err Health() const = 0;

  // A connection of this gateway joined or left `topic`: publications of the topic reach
  // this gateway while it holds one subscriber of it, and the fleet's counts and id lists
  // include them. The fleet may batch these; Stop withdraws them all.
  virtual void Join(const std::string& topic, const std::string& connectionId) = 0;
  virtual void Leave(const std::string& topic, const std::string& connectionId) = 0;

  // Publishes `body` (one compact JSON value) to `topic`: the next offset, kept in the
  // history, delivered to every gateway that holds subscribers of it.
  virtual void Publish(const std::string& topic, std::string body,
                       std::function<void(PublishResult)> done) = 0;
  // The publications of `topic` after offset `since`, as far as the history keeps them.
  virtual void History(const std::string& topic, uint64_t since,
                       std::function<void(HistoryResult)> done) = 0;
  // The fleet's subscribers of `topic`, with at most `maxIds` of their ids.
  virtual void Count(const std::string& topic, size_t maxIds,
                     std::function<void(Subscribers)> done) = 0;
};

struct HistoryOptions {
  // Publications kept per topic (0: none, recovery always fails past the newest offset).
  size_t size = 0;
  // How long a publication is kept.
  std::chrono::seconds age{300};
};

// A fleet of one gateway: offsets and history in memory, delivery straight to the sink.
std::shared_ptr<Fleet> NewLocalFleet(HistoryOptions options);

}  // namespace tavrin::topics
