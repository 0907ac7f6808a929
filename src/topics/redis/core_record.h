#pragma once

// Internal to src/topics/redis: the fleet's core, shared by the files of its jobs: redis.cpp
// (the Fleet on its own thread, the core's life and health, the scripts run),
// memberships.cpp (the topics this gateway holds: subscribed, written, refreshed by the
// heartbeat), publications.cpp (publishing, the history and the count; what comes through
// a topic's channel). Included by those files only, by its own folder's path.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "push/redis/link.h"
#include "push/redis/primary.h"
#include "topics/redis/redis.h"
#include "topics/redis/scripts.h"

namespace tavrin::topics::redis::detail {

namespace asio = boost::asio;
using push::redis::LinkOptions;
using push::redis::Reply;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A topic this gateway holds members of.
struct Held {
  std::unordered_set<std::string> members;
  bool asked = false;       // SUBSCRIBE sent on the current subscription connection
  bool subscribed = false;  // ... and answered: publications reach this gateway
  // Of the last SUBSCRIBE, counted for the whole core: the answer to one sent before the topic
  // was left and joined again is known for stale.
  uint64_t generation = 0;
  std::vector<std::function<void()>> waiting;  // history reads until it is subscribed
  // Joined while not yet subscribed: written once it is, so that a member the fleet counts
  // is one that publications reach.
  std::vector<std::string> joining;
  uint64_t last = 0;  // the newest offset delivered here
};

// Everything runs on the fleet's own thread; only the health text is read elsewhere.
class core : public std::enable_shared_from_this<core> {
 public:
  explicit core(FleetOptions options);

  asio::io_context ctx{1};  // run by one thread

  // Life (redis.cpp).
  void start(Sink* sink);
  void stop(std::function<void()> done);
  Err health() const;
  void shutdown();

  // Memberships (memberships.cpp).
  void join(const std::string& topic, const std::string& id);
  void leave(const std::string& topic, const std::string& id);

  // Publications (publications.cpp).
  void publish(const std::string& topic, const std::string& body,
               std::function<void(PublishResult)> done);
  void history(const std::string& topic, uint64_t since, std::function<void(HistoryResult)> done);
  void count(const std::string& topic, size_t maxIds, std::function<void(Subscribers)> done);

 private:
  bool ready() const { return healthy_ && !stopping_; }

  // Life, health and the scripts (redis.cpp).
  void script(Script which, std::initializer_list<std::string_view> args,
              push::redis::ReplyFunc done);
  void stale();
  void commandState(const Err& down);
  void subscriptionState(const Err& down);
  void updateHealth();
  void setHealth(const Err& err);
  void finish();
  std::string where() const;

  // Memberships and the heartbeat (memberships.cpp).
  static void release(Held& held);
  void subscribe(const std::string& topic, Held& held);
  void writeMemberships();
  void tick();
  void beat();

  // Publications (publications.cpp).
  Err refused(const Err& lost, const Reply& r, size_t least) const;
  void readHistory(const std::string& topic, uint64_t since, std::shared_ptr<HistoryResult> result,
                   std::function<void(HistoryResult)> done);
  void message(std::string_view channel, std::string_view payload);
  void dropped(const std::string& why);

  const FleetOptions options_;
  std::string host_, port_;
  std::string ttl_, size_, age_;
  milliseconds period_, silence_;
  asio::steady_timer tick_, stopGuard_;
  std::shared_ptr<push::redis::Link> cmd_, sub_;
  std::shared_ptr<push::redis::Primary> primary_;  // with Sentinels
  std::array<std::string, kScriptCount> shas_;
  std::unordered_map<std::string, Held> held_;
  Sink* sink_ = nullptr;
  Err cmdErr_, subErr_;
  Err told_ = std::string();  // the state the sink heard of last (none yet)
  bool writing_ = false;      // up but the memberships not yet written
  bool written_ = false;      // the memberships were sent on the current command connection
  bool synced_ = false;       // ... and Redis took them
  bool healthy_ = false;
  bool stopping_ = false;
  std::function<void()> stopDone_;
  uint64_t beats_ = 0;
  uint64_t subscribes_ = 0;  // SUBSCRIBEs sent, for Held::generation
  uint64_t dropped_ = 0;
  steady_clock::time_point lastDropLine_{};
  steady_clock::time_point lastHeard_ = steady_clock::now();
  mutable std::mutex healthMTX_;
  Err health_;
};

}  // namespace tavrin::topics::redis::detail
