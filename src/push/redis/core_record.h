#pragma once

// Internal to src/push/redis: the broker's core, shared by the files of its jobs: redis.cpp
// (the Broker on its own thread, the core's life and health), scripts.cpp (the keys and the
// Lua scripts, loaded and run), registry.cpp (this gateway's entries and the heartbeat),
// relay.cpp (messages to other gateways and from them). Included by those files only, by its
// own folder's path.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "push/redis/codec.h"
#include "push/redis/link.h"
#include "push/redis/primary.h"
#include "push/redis/redis.h"

namespace tavrin::push::redis::detail {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Keys (scripts.cpp): one Redis server, not a cluster, so the scripts may name keys they build.
extern const std::string kNodes;
std::string connsKey(const std::string& node);
std::string usersKey(const std::string& node);
std::string channel(const std::string& node);

enum Script { kSend, kLookup, kUser, kAll, kAnnounce, kWithdraw, kRefresh, kScriptCount };

// The texts of the scripts, by Script (scripts.cpp).
extern const std::array<const char*, kScriptCount> kScripts;

struct Local {
  std::string entry;
  std::string userId;
};

// Everything runs on the broker's own thread; only the health text is read elsewhere.
class core : public std::enable_shared_from_this<core> {
 public:
  core(BrokerOptions options, std::string host, std::string port);

  asio::io_context ctx{1};  // run by one thread

  // Life (redis.cpp).
  void start(Sink* sink);
  void stop(std::function<void()> done);
  Err health() const;
  void shutdown();

  // The registry (registry.cpp).
  void announce(const ConnectionInfo& info);
  void withdraw(const std::string& id);

  // Messages to other gateways (relay.cpp).
  void sendTo(const std::string& id, const Message& m, std::function<void(Remote)> done);
  void sendMany(Script which, std::initializer_list<std::string_view> args,
                std::function<void(std::optional<size_t>)> done);
  void lookup(const std::string& id,
              std::function<void(Remote, std::optional<ConnectionInfo>)> done);

 private:
  bool ready() const { return healthy_ && !stopping_; }

  // Life and health (redis.cpp).
  LinkOptions secured(const std::string& password,
                      const std::function<Err(std::string&)>& readPassword) const;
  void commandState(const Err& down);
  void subscriptionState(const Err& down);
  void updateHealth();
  void setHealth(const Err& err);
  void finish();
  std::string where() const;
  // The primary may have moved: the Sentinels are asked again at the next connection.
  void stale();

  // The scripts (scripts.cpp).
  void script(Script which, std::initializer_list<std::string_view> args, ReplyFunc done);
  void loadScripts();

  // The registry and the heartbeat (registry.cpp).
  void writeRegistry();
  void tick();
  void beat();

  // Messages from other gateways (relay.cpp).
  void message(std::string_view payload);
  void dropped(const std::string& why);

  const BrokerOptions options_;
  const std::string host_, port_;
  std::string ttl_, settle_;
  milliseconds period_, silence_;
  asio::steady_timer tick_, stopGuard_;
  std::shared_ptr<Link> cmd_, sub_;
  std::array<std::string, kScriptCount> shas_;
  std::unordered_map<std::string, Local> local_;
  Sink* sink_ = nullptr;
  Err cmdErr_, subErr_;
  Err told_ = std::string();  // the state the sink heard of last (none yet)
  bool writing_ = false;      // up but the registry not yet written
  bool written_ = false;      // the registry was sent on the current command connection
  bool synced_ = false;       // ... and Redis took it
  bool healthy_ = false;
  bool stopping_ = false;
  std::function<void()> stopDone_;
  uint64_t beats_ = 0;
  uint64_t dropped_ = 0;
  steady_clock::time_point lastDropLine_{};
  steady_clock::time_point lastHeard_ = steady_clock::now();
  mutable std::mutex healthMTX_;
  Err health_;
  // With Sentinels: where they say the primary is.
  std::shared_ptr<Primary> primary_;
};

}  // namespace tavrin::push::redis::detail
