// The fleet broker: a registry of connections per gateway in Redis hashes that expire
// unless refreshed, one channel per gateway, and a heartbeat through that channel.

#include "push/redis/redis.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "commons/log/log.h"
#include "push/redis/codec.h"
#include "push/redis/link.h"

namespace tavrin::push::redis {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Keys: one Redis server, not a cluster, so the scripts may name keys they build.
const std::string kNodes = "tavrin:push:nodes";
std::string connsKey(const std::string& node) {
  return "tavrin:push:conns:" + node;
}
std::string usersKey(const std::string& node) {
  return "tavrin:push:users:" + node;
}
std::string channel(const std::string& node) {
  return "tavrin:push:node:" + node;
}

#define TAVRIN_LUA_NODES "for _, n in ipairs(redis.call('SMEMBERS', 'tavrin:push:nodes')) do "
// For a while after Redis started empty (the first refresh marks the time) a gateway may
// not have written its entries again: an id nobody holds is not known to be gone then, so
// -2 (unavailable) instead of -1.
#define TAVRIN_LUA_NOBODY                                                                   \
  "local t = redis.call('TIME') "                                                           \
  "local since = tonumber(redis.call('GET', 'tavrin:push:since')) "                         \
  "if not since or t[1] * 1000 + math.floor(t[2] / 1000) - since < tonumber(ARGV[3]) then " \
  "return -2 end return -1"

enum Script { kSend, kLookup, kUser, kAll, kAnnounce, kWithdraw, kRefresh, kScriptCount };

// ARGV[1] is always this node, which the lookups skip (its own entries are local), ARGV[2]
// the lifetime of its entries and ARGV[3] the time every gateway has to write its entries
// again, both in milliseconds.
constexpr std::array<const char*, kScriptCount> kScripts = {
    // id, message: the receivers of the message (0: that node does not listen), -1: nobody
    // holds the id.
    TAVRIN_LUA_NODES
    "if n ~= ARGV[1] and redis.call('HEXISTS', 'tavrin:push:conns:' .. n, ARGV[4]) == 1 then "
    "return redis.call('PUBLISH', 'tavrin:push:node:' .. n, ARGV[5]) end end " TAVRIN_LUA_NOBODY,
    // id: {node, entry}, or -1 as above.
    TAVRIN_LUA_NODES
    "if n ~= ARGV[1] then local v = redis.call('HGET', 'tavrin:push:conns:' .. n, ARGV[4]) "
    "if v then return {n, v} end end end " TAVRIN_LUA_NOBODY,
    // user, message: the connections of that user on nodes that got the message.
    "local total = 0 " TAVRIN_LUA_NODES
    "if n ~= ARGV[1] then "
    "local c = tonumber(redis.call('HGET', 'tavrin:push:users:' .. n, ARGV[4]) or '0') or 0 "
    "if c > 0 and redis.call('PUBLISH', 'tavrin:push:node:' .. n, ARGV[5]) > 0 then "
    "total = total + c end end end return total",
    // message: the connections on nodes that got it.
    "local total = 0 " TAVRIN_LUA_NODES
    "if n ~= ARGV[1] then local c = redis.call('HLEN', 'tavrin:push:conns:' .. n) "
    "if c > 0 and redis.call('PUBLISH', 'tavrin:push:node:' .. n, ARGV[4]) > 0 then "
    "total = total + c end end end return total",
    // id, entry, user: the entry and its user's count, with the expiry set at once so that
    // a node killed right after leaves nothing behind for good.
    "local conns, users = 'tavrin:push:conns:' .. ARGV[1], 'tavrin:push:users:' .. ARGV[1] "
    "local added = redis.call('HSET', conns, ARGV[4], ARGV[5]) "
    "redis.call('PEXPIRE', conns, ARGV[2]) "
    "if added == 1 and ARGV[6] ~= '' then redis.call('HINCRBY', users, ARGV[6], 1) "
    "redis.call('PEXPIRE', users, ARGV[2]) end "
    "redis.call('SADD', 'tavrin:push:nodes', ARGV[1]) return added",
    // id, user.
    "local users = 'tavrin:push:users:' .. ARGV[1] "
    "if redis.call('HDEL', 'tavrin:push:conns:' .. ARGV[1], ARGV[4]) == 1 and ARGV[5] ~= '' "
    "and redis.call('HINCRBY', users, ARGV[5], -1) <= 0 then redis.call('HDEL', users, ARGV[5]) "
    "end return 1",
    // beat: {whether this node's entries still exist, receivers of the beat}; marks when
    // Redis started empty; drops the names of nodes whose entries expired.
    "local me = ARGV[1] redis.call('SADD', 'tavrin:push:nodes', me) "
    "local t = redis.call('TIME') "
    "redis.call('SET', 'tavrin:push:since', t[1] * 1000 + math.floor(t[2] / 1000), 'NX') "
    "local held = redis.call('PEXPIRE', 'tavrin:push:conns:' .. me, ARGV[2]) "
    "redis.call('PEXPIRE', 'tavrin:push:users:' .. me, ARGV[2]) " TAVRIN_LUA_NODES
    "if n ~= me and redis.call('EXISTS', 'tavrin:push:conns:' .. n) == 0 then "
    "redis.call('SREM', 'tavrin:push:nodes', n) end end "
    "return {held, redis.call('PUBLISH', 'tavrin:push:node:' .. me, ARGV[4])}",
};

#undef TAVRIN_LUA_NODES
#undef TAVRIN_LUA_NOBODY

constexpr size_t kResyncBatch = 512;  // fields per HSET when the registry is written anew
// A Sentinel that does not answer within this is skipped for the next one.
constexpr milliseconds kSentinelTimeout{1000};

// "host:port", "[v6]:port": the configuration's check made sure it is one.
std::pair<std::string, std::string> splitHostPort(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  return {host, port};
}

struct Local {
  std::string entry;
  std::string userId;
};

// Everything runs on the broker's own thread; only the health text is read elsewhere.
class core : public std::enable_shared_from_this<core> {
 public:
  core(BrokerOptions options, std::string host, std::string port)
      : options_(std::move(options)),
        host_(std::move(host)),
        port_(std::move(port)),
        tick_(ctx),
        stopGuard_(ctx),
        cmdErr_(where() + ": not connected yet"),
        subErr_(cmdErr_),
        health_(cmdErr_) {
    ttl_ = std::to_string(std::max<long long>(options_.expiry.count(), 1));
    period_ = std::clamp(options_.expiry / 3, milliseconds(100), milliseconds(1000));
    silence_ = std::max(period_ * 3, milliseconds(2000));
    // A gateway as slow as this one to see the loss, wait out its back-off and fail one
    // attempt before the one that works, then refresh.
    settle_ = std::to_string((silence_ * 2 + LinkOptions{}.maxBackoff + period_).count());
  }

  asio::io_context ctx{1};  // run by one thread

  void start(Sink* sink) {
    sink_ = sink;
    // The links hold the core weakly: it owns them.
    std::weak_ptr<core> weak = shared_from_this();
    LinkOptions base = secured(options_.password, options_.readPassword);
    base.user = options_.user;
    base.host = host_;
    base.port = port_;
    base.connectTimeout = silence_;
    if (!options_.sentinels.empty()) {
      for (const std::string& s : options_.sentinels) sentinels_.push_back(splitHostPort(s));
      base.requirePrimary = true;
      base.locate = [weak](auto done) {
        if (auto self = weak.lock()) return self->locatePrimary(std::move(done));
        done(Err("redis: stopped"), "", "");
      };
      watch();
    }

    LinkOptions cmd = base;
    cmd.onState = [weak](const Err& down) {
      if (auto self = weak.lock()) self->commandState(down);
    };
    cmd_ = NewLink(ctx, std::move(cmd));

    LinkOptions sub = base;
    sub.prelude = {{"SUBSCRIBE", channel(options_.node)}};
    sub.onState = [weak](const Err& down) {
      if (auto self = weak.lock()) self->subscriptionState(down);
    };
    sub.onMessage = [weak](std::string_view, std::string_view payload) {
      if (auto self = weak.lock()) self->message(payload);
    };
    sub_ = NewLink(ctx, std::move(sub));

    cmd_->Start();
    sub_->Start();
    tick();
  }

  void stop(std::function<void()> done) {
    if (stopping_) return done();
    stopping_ = true;
    sink_ = nullptr;
    stopDone_ = std::move(done);
    setHealth("redis: stopped");
    if (cmd_ == nullptr || !cmd_->Up()) return finish();
    auto self = shared_from_this();
    // Withdrawn at once: nobody is sent here any more.
    cmd_->Command({"DEL", connsKey(options_.node), usersKey(options_.node)}, [](auto&, auto&) {});
    cmd_->Command({"SREM", kNodes, options_.node}, [self](const Err&, Reply&) { self->finish(); });
    stopGuard_.expires_after(period_ * 2);
    stopGuard_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->finish();
    });
  }

  Err health() const {
    std::lock_guard lock(healthMTX_);
    return health_;
  }

  void announce(const ConnectionInfo& info) {
    Local& l = local_[info.id];
    l.entry = EncodeEntry({info.remoteAddr, info.connectedAt, info.userId});
    l.userId = info.userId;
    if (written_) script(kAnnounce, {info.id, l.entry, l.userId}, [](auto&, auto&) {});
  }

  void withdraw(const std::string& id) {
    auto it = local_.find(id);
    if (it == local_.end()) return;
    if (written_) script(kWithdraw, {id, it->second.userId}, [](auto&, auto&) {});
    local_.erase(it);
  }

  void sendTo(const std::string& id, const Message& m, std::function<void(Remote)> done) {
    if (!ready()) return done(Remote::Unavailable);
    script(kSend, {id, EncodeMessage(m)}, [done = std::move(done)](const Err& lost, Reply& r) {
      if (lost || r.kind != Reply::Kind::Integer) return done(Remote::Unavailable);
      done(r.integer == -1 ? Remote::NotFound
           : r.integer > 0 ? Remote::Delivered
                           : Remote::Unavailable);
    });
  }

  void sendMany(Script which, std::initializer_list<std::string_view> args,
                std::function<void(std::optional<size_t>)> done) {
    if (!ready()) return done(std::nullopt);
    script(which, args, [done = std::move(done)](const Err& lost, Reply& r) {
      if (lost || r.kind != Reply::Kind::Integer || r.integer < 0) return done(std::nullopt);
      done(static_cast<size_t>(r.integer));
    });
  }

  void lookup(const std::string& id,
              std::function<void(Remote, std::optional<ConnectionInfo>)> done) {
    if (!ready()) return done(Remote::Unavailable, std::nullopt);
    script(kLookup, {id}, [id, done = std::move(done)](const Err& lost, Reply& r) {
      if (!lost && r.kind == Reply::Kind::Integer && r.integer == -1)
        return done(Remote::NotFound, std::nullopt);
      if (lost || r.kind != Reply::Kind::Array || r.elements.size() != 2)
        return done(Remote::Unavailable, std::nullopt);
      auto entry = DecodeEntry(r.elements[1].text);
      if (!entry) return done(Remote::Unavailable, std::nullopt);
      done(Remote::Delivered, ConnectionInfo{id, r.elements[0].text, std::move(entry->remoteAddr),
                                             entry->connectedAt, std::move(entry->userId)});
    });
  }

  void shutdown() {
    if (cmd_) cmd_->Close();
    if (sub_) sub_->Close();
    if (watch_) watch_->Close();
    if (query_) query_->Close();
    failWaiters("redis: stopped");
    tick_.cancel();
    stopGuard_.cancel();
  }

 private:
  bool ready() const { return healthy_ && !stopping_; }

  // What every connection to Redis or a Sentinel shares: the password and the TLS files.
  LinkOptions secured(const std::string& password,
                      const std::function<Err(std::string&)>& readPassword) const {
    LinkOptions o;
    o.password = password;
    o.readPassword = readPassword;
    o.tlsCaFile = options_.tlsCaFile;
    o.tlsCertFile = options_.tlsCertFile;
    o.tlsKeyFile = options_.tlsKeyFile;
    o.tlsServerName = options_.tlsServerName;
    return o;
  }

  using Located = std::function<void(const Err&, std::string, std::string)>;

  // The primary as the Sentinels last said, or asked of them when it may have moved.
  void locatePrimary(Located done) {
    if (!stale_ && !primaryHost_.empty()) return done({}, primaryHost_, primaryPort_);
    waiters_.push_back(std::move(done));
    if (!asking_) ask(0, "");
  }

  // Asks Sentinel `i`, and the next one when it cannot answer: one that is down is skipped.
  void ask(size_t i, std::string failures) {
    asking_ = true;
    if (i == sentinels_.size()) {
      asking_ = false;
      return failWaiters("sentinels of " + options_.masterName + ": none answered (" + failures +
                         ")");
    }
    LinkOptions o = secured("", options_.readSentinelPassword);
    o.host = sentinels_[i].first;
    o.port = sentinels_[i].second;
    o.connectTimeout = kSentinelTimeout;
    auto answered = std::make_shared<bool>(false);
    std::weak_ptr<core> weak = shared_from_this();
    auto next = [weak, i, failures, answered](const std::string& why) {
      auto self = weak.lock();
      if (!self || *answered) return;
      *answered = true;
      self->query_->Close();
      self->ask(i + 1, failures + (failures.empty() ? "" : "; ") + why);
    };
    o.onState = [weak, next, answered](const Err& down) {
      auto self = weak.lock();
      if (!self || *answered) return;
      if (down) return next(*down);
      self->query_->Command({"SENTINEL", "get-master-addr-by-name", self->options_.masterName},
                            [weak, next, answered](const Err& lost, Reply& r) {
                              auto self = weak.lock();
                              if (!self || *answered) return;
                              if (lost) return next(*lost);
                              if (r.kind != Reply::Kind::Array || r.elements.size() != 2)
                                return next(r.kind == Reply::Kind::Error
                                                ? r.text
                                                : "no primary named " + self->options_.masterName);
                              *answered = true;
                              self->query_->Close();
                              self->found(r.elements[0].text, r.elements[1].text);
                            });
    };
    query_ = NewLink(ctx, std::move(o));
    query_->Start();
  }

  void found(const std::string& host, const std::string& port) {
    asking_ = false;
    stale_ = false;
    if (!primaryHost_.empty() && (host != primaryHost_ || port != primaryPort_)) moved_ = true;
    primaryHost_ = host;
    primaryPort_ = port;
    auto waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& done : waiting) done({}, host, port);
  }

  void failWaiters(const std::string& why) {
    auto waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& done : waiting) done(why, "", "");
  }

  // A subscription to the Sentinels' switch announcements, on one Sentinel after the other
  // as they fail; each time it is made the primary is asked again (a switch may have gone by).
  void watch() {
    std::weak_ptr<core> weak = shared_from_this();
    LinkOptions o = secured("", options_.readSentinelPassword);
    o.connectTimeout = kSentinelTimeout;
    o.prelude = {{"SUBSCRIBE", "+switch-master"}};
    o.locate = [weak](auto done) {
      auto self = weak.lock();
      if (!self) return done(Err("redis: stopped"), "", "");
      const auto& [host, port] = self->sentinels_[self->watchAt_++ % self->sentinels_.size()];
      done({}, host, port);
    };
    o.onMessage = [weak](std::string_view, std::string_view payload) {
      if (auto self = weak.lock()) self->switched(payload);
    };
    o.onState = [weak](const Err& down) {
      auto self = weak.lock();
      if (!self || down) return;
      self->stale_ = true;
      self->locatePrimary([weak, host = self->primaryHost_, port = self->primaryPort_](
                              const Err& none, std::string h, std::string p) {
        auto self = weak.lock();
        if (self && !none && !host.empty() && (h != host || p != port))
          self->moveTo(h, p, "the Sentinels name another primary");
      });
    };
    watch_ = NewLink(ctx, std::move(o));
    watch_->Start();
  }

  // "+switch-master <name> <old ip> <old port> <new ip> <new port>"
  void switched(std::string_view payload) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at <= payload.size() && words.size() < 6) {
      size_t space = payload.find(' ', at);
      if (space == std::string_view::npos) space = payload.size();
      words.emplace_back(payload.substr(at, space - at));
      at = space + 1;
    }
    if (words.size() != 5 || words[0] != options_.masterName) return;
    found(words[3], words[4]);
    moveTo(words[3], words[4], "switched to " + words[3] + ":" + words[4]);
  }

  // Connects again to the primary now named: the entries are written anew there and the
  // subscription made again.
  void moveTo(const std::string& host, const std::string& port, const std::string& why) {
    if (host != primaryHost_ || port != primaryPort_) moved_ = true;
    primaryHost_ = host;
    primaryPort_ = port;
    stale_ = false;
    log::Println("push: sentinel " + options_.masterName + ":", why);
    cmd_->Reset("redis: " + why);
    sub_->Reset("redis: " + why);
  }

  // Runs one script; a server that lost its scripts (flushed) is reconnected, which
  // loads them again.
  void script(Script which, std::initializer_list<std::string_view> args, ReplyFunc done) {
    std::array<std::string_view, 12> command{"EVALSHA",     shas_[which], "0",
                                             options_.node, ttl_,         settle_};
    size_t n = 6;
    if (args.size() > command.size() - n) std::abort();  // a script of this file takes at most 3
    for (std::string_view a : args) command[n++] = a;
    auto self = shared_from_this();
    cmd_->Command(std::span(command.data(), n),
                  [self, done = std::move(done)](const Err& lost, Reply& r) {
                    if (!lost && r.kind == Reply::Kind::Error) {
                      if (r.text.starts_with("NOSCRIPT")) {
                        self->cmd_->Reset(self->where() + ": " + r.text);
                      } else if (r.text.starts_with("READONLY")) {
                        // A replica now (a failover): ask where the primary went.
                        self->stale_ = true;
                        self->cmd_->Reset(self->where() + ": " + r.text);
                        self->sub_->Reset(self->where() + ": " + r.text);
                      } else {
                        log::PrintlnWith({{"address", self->where()}, {"error", r.text}},
                                         "push:", self->where() + ":", r.text);
                      }
                    }
                    done(lost, r);
                  });
  }

  void commandState(const Err& down) {
    if (down) stale_ = true;
    cmdErr_ = down;
    written_ = false;
    synced_ = false;
    lastHeard_ = steady_clock::now();
    if (!down) loadScripts();
    updateHealth();
  }

  void subscriptionState(const Err& down) {
    if (down) stale_ = true;
    subErr_ = down;
    lastHeard_ = steady_clock::now();
    updateHealth();
  }

  void loadScripts() {
    auto self = shared_from_this();
    auto left = std::make_shared<size_t>(kScriptCount);
    for (size_t i = 0; i < kScriptCount; ++i) {
      cmd_->Command({"SCRIPT", "LOAD", kScripts[i]}, [self, i, left](const Err& lost, Reply& r) {
        if (lost) return;
        if (r.kind != Reply::Kind::String)
          return self->cmd_->Reset(self->where() + ": SCRIPT LOAD: " + r.text);
        self->shas_[i] = r.text;
        if (--*left == 0) self->writeRegistry();
      });
    }
  }

  // Writes this node's entries anew (after a connection is made, or when they expired),
  // in one transaction so that their expiry comes with them.
  void writeRegistry() {
    const std::string conns = connsKey(options_.node), users = usersKey(options_.node);
    auto ignore = [](const Err&, Reply&) {};
    cmd_->Command({"MULTI"}, ignore);
    cmd_->Command({"DEL", conns, users}, ignore);
    // A replica made primary may hold entries that expired while the fleet was away: the
    // next refresh marks the time anew, and until every gateway had the time to write its
    // entries again an id nobody holds answers "unavailable", not "gone".
    if (std::exchange(moved_, false)) cmd_->Command({"DEL", "tavrin:push:since"}, ignore);
    std::unordered_map<std::string, long long> perUser;
    std::vector<std::string> hset{"HSET", conns};
    for (const auto& [id, l] : local_) {
      hset.push_back(id);
      hset.push_back(l.entry);
      if (!l.userId.empty()) ++perUser[l.userId];
      if (hset.size() >= 2 + 2 * kResyncBatch) {
        cmd_->Command(hset, ignore);
        hset.resize(2);
      }
    }
    if (hset.size() > 2) cmd_->Command(hset, ignore);
    hset = {"HSET", users};
    for (const auto& [user, count] : perUser) {
      hset.push_back(user);
      hset.push_back(std::to_string(count));
      if (hset.size() >= 2 + 2 * kResyncBatch) {
        cmd_->Command(hset, ignore);
        hset.resize(2);
      }
    }
    if (hset.size() > 2) cmd_->Command(hset, ignore);
    cmd_->Command({"PEXPIRE", conns, ttl_}, ignore);
    cmd_->Command({"PEXPIRE", users, ttl_}, ignore);
    cmd_->Command({"SADD", kNodes, options_.node}, ignore);
    auto self = shared_from_this();
    cmd_->Command({"EXEC"}, [self](const Err& lost, Reply& r) {
      if (lost) return;
      if (r.kind != Reply::Kind::Array)
        return self->cmd_->Reset(self->where() + ": EXEC: " + r.text);
      self->synced_ = true;
      self->lastHeard_ = steady_clock::now();
      self->updateHealth();
    });
    written_ = true;
  }

  void tick() {
    auto self = shared_from_this();
    tick_.expires_after(period_);
    tick_.async_wait([self](boost::system::error_code ec) {
      if (ec) return;
      self->beat();
      self->tick();
    });
  }

  // Refreshes the entries and sends the heartbeat that must come back through this node's
  // own subscription: a subscription that died silently shows as a silent heartbeat.
  // A registry write that is never answered counts the same: both connections are up, so
  // the time runs from the later of them.
  void beat() {
    if (stopping_ || cmdErr_ || subErr_) return;
    if (steady_clock::now() - lastHeard_ > silence_) {
      std::string why = where() + ": no heartbeat back through the subscription for " +
                        std::to_string(silence_.count()) + " ms";
      sub_->Reset(why);
      cmd_->Reset(why);
      return;
    }
    if (!synced_) return;
    auto self = shared_from_this();
    script(kRefresh, {EncodeMessage({Message::Kind::Beat, std::to_string(++beats_), {}})},
           [self](const Err& lost, Reply& r) {
             if (lost || r.kind != Reply::Kind::Array || r.elements.size() != 2) return;
             if (r.elements[0].integer == 0 && !self->local_.empty() && self->synced_) {
               self->synced_ = false;
               self->writeRegistry();
             }
             if (r.elements[1].integer == 0 && !self->subErr_)
               self->sub_->Reset(self->where() + ": the subscription is gone");
           });
  }

  void message(std::string_view payload) {
    auto m = DecodeMessage(payload);
    if (!m) return dropped("a text no gateway wrote");
    if (m->kind == Message::Kind::Beat) {
      lastHeard_ = steady_clock::now();
      return;
    }
    if (sink_ == nullptr) return;
    // Another gateway checked it, but what comes through Redis is checked again here: a
    // close this gateway's clients cannot carry would leave one of them half closed.
    Err bad = m->kind == Message::Kind::Close ? CheckClose(m->code, m->body)
                                              : CheckBody(m->body, options_.maxMessageSize);
    if (!bad && m->kind != Message::Kind::All && m->key.empty()) bad = "no id";
    if (bad) return dropped(*bad);
    std::string key(m->key);
    switch (m->kind) {
      case Message::Kind::Connection:
        sink_->DeliverToConnection(key, m->body);
        break;
      case Message::Kind::User:
        sink_->DeliverToUser(key, m->body);
        break;
      case Message::Kind::All:
        sink_->DeliverToAll(m->body);
        break;
      case Message::Kind::Close:
        sink_->CloseConnection(key, m->code, std::string(m->body));
        break;
      case Message::Kind::Beat:
        break;
    }
  }

  // Counted, and told in a line now and then: a sender that keeps at it fills no log.
  void dropped(const std::string& why) {
    ++dropped_;
    auto now = steady_clock::now();
    if (now - lastDropLine_ < std::chrono::seconds(10)) return;
    lastDropLine_ = now;
    log::Println("push: a message through", where(), "dropped:", why,
                 "(" + std::to_string(dropped_), "so far)");
  }

  void updateHealth() {
    if (stopping_) return;
    writing_ = !cmdErr_ && !subErr_ && !synced_;
    Err err = cmdErr_    ? cmdErr_
              : subErr_  ? subErr_
              : writing_ ? Err(where() + ": writing this gateway's entries")
                         : Err();
    healthy_ = !err;
    setHealth(err);
  }

  void setHealth(const Err& err) {
    {
      std::lock_guard lock(healthMTX_);
      if (health_ == err) return;
      health_ = err;
    }
    // The moment between a connection and its registry write is not worth telling (the
    // sink logs each change).
    if (err == told_ || (err && writing_)) return;
    told_ = err;
    if (sink_ != nullptr) sink_->BrokerHealth(err);
  }

  void finish() {
    if (!stopDone_) return;
    auto done = std::move(stopDone_);
    stopDone_ = nullptr;
    shutdown();
    done();
  }

  std::string where() const {
    if (!options_.sentinels.empty()) return "redis (sentinel " + options_.masterName + ")";
    return "redis " + host_ + ":" + port_;
  }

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
  // With Sentinels: where they said the primary is, and whether to ask again.
  std::vector<std::pair<std::string, std::string>> sentinels_;
  std::string primaryHost_, primaryPort_;
  bool stale_ = true;
  bool asking_ = false;
  bool moved_ = false;  // the primary is another than at the last registry write
  std::vector<Located> waiters_;
  size_t watchAt_ = 0;
  std::shared_ptr<Link> watch_, query_;
};

class redisBroker final : public Broker {
 public:
  explicit redisBroker(std::shared_ptr<core> c)
      : core_(std::move(c)), work_(asio::make_work_guard(core_->ctx)) {
    thread_ = std::thread([c = core_] { c->ctx.run(); });
  }

  ~redisBroker() override {
    asio::post(core_->ctx, [c = core_] { c->shutdown(); });
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

  void Start(Sink* sink) override {
    post([sink](core& c) { c.start(sink); });
  }

  void Stop(std::function<void()> done) override {
    post([done = std::move(done)](core& c) mutable { c.stop(std::move(done)); });
  }

  Err Health() const override { return core_->health(); }

  void Announce(const ConnectionInfo& info) override {
    post([info](core& c) { c.announce(info); });
  }

  void Withdraw(const std::string& id) override {
    post([id](core& c) { c.withdraw(id); });
  }

  void SendToConnection(const std::string& id, std::string body,
                        std::function<void(Remote)> done) override {
    post([id, body = std::move(body), done = std::move(done)](core& c) mutable {
      c.sendTo(id, {Message::Kind::Connection, id, body}, std::move(done));
    });
  }

  void SendToUser(const std::string& userId, std::string body,
                  std::function<void(std::optional<size_t>)> done) override {
    post([userId, body = std::move(body), done = std::move(done)](core& c) mutable {
      c.sendMany(kUser, {userId, EncodeMessage({Message::Kind::User, userId, body})},
                 std::move(done));
    });
  }

  void SendToAll(std::string body, std::function<void(std::optional<size_t>)> done) override {
    post([body = std::move(body), done = std::move(done)](core& c) mutable {
      c.sendMany(kAll, {EncodeMessage({Message::Kind::All, {}, body})}, std::move(done));
    });
  }

  void Lookup(const std::string& id,
              std::function<void(Remote, std::optional<ConnectionInfo>)> done) override {
    post([id, done = std::move(done)](core& c) mutable { c.lookup(id, std::move(done)); });
  }

  void Close(const std::string& id, int code, std::string reason,
             std::function<void(Remote)> done) override {
    post([id, code, reason = std::move(reason), done = std::move(done)](core& c) mutable {
      c.sendTo(id, {Message::Kind::Close, id, reason, code}, std::move(done));
    });
  }

 private:
  template <typename F>
  void post(F&& f) {
    asio::post(core_->ctx, [c = core_, f = std::forward<F>(f)]() mutable { f(*c); });
  }

  std::shared_ptr<core> core_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

std::string Describe(const BrokerOptions& options) {
  std::string out = options.sentinels.empty()
                        ? "redis " + options.address
                        : "sentinel " + options.masterName + " via " +
                              std::to_string(options.sentinels.size()) +
                              (options.sentinels.size() == 1 ? " sentinel" : " sentinels");
  if (!options.tlsCaFile.empty()) out += options.tlsCertFile.empty() ? ", TLS" : ", mutual TLS";
  if (!options.user.empty()) out += ", ACL user " + options.user;
  return out;
}

std::shared_ptr<Broker> NewRedisBroker(BrokerOptions options) {
  auto [host, port] = options.sentinels.empty() ? splitHostPort(options.address)
                                                : std::pair<std::string, std::string>();
  auto c = std::make_shared<core>(std::move(options), std::move(host), std::move(port));
  return std::make_shared<redisBroker>(std::move(c));
}

}  // namespace tavrin::push::redis
