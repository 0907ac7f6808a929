// Topics over Redis: one command connection for the scripts and one subscription connection
// that holds this gateway's heartbeat channel and the channel of every topic it has members
// of. What this gateway holds is kept here too, so that it is written again whenever Redis
// comes back (or forgot it).

#include "topics/redis/redis.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commons/log/log.h"
#include "push/broker.h"
#include "push/redis/link.h"
#include "push/redis/onthread.h"
#include "push/redis/primary.h"
#include "topics/redis/scripts.h"

namespace tavrin::topics::redis {
namespace {

namespace asio = boost::asio;
using push::redis::LinkOptions;
using push::redis::OnThread;
using push::redis::Reply;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr size_t kBatch = 512;         // members per SADD when they are written anew
constexpr size_t kHistoryPage = 2048;  // publications per history read

// A topic this gateway holds members of.
struct Held {
  std::unordered_set<std::string> members;
  bool asked = false;       // SUBSCRIBE sent on the current subscription connection
  bool subscribed = false;  // ... and answered: publications reach this gateway
  uint64_t generation = 0;  // of the last SUBSCRIBE, so a stale answer is known
  std::vector<std::function<void()>> waiting;  // history reads until it is subscribed
  // Joined while not yet subscribed: written once it is, so that a member the fleet counts
  // is one that publications reach.
  std::vector<std::string> joining;
  uint64_t last = 0;  // the newest offset delivered here
};

// Everything runs on the fleet's own thread; only the health text is read elsewhere.
class core : public std::enable_shared_from_this<core> {
 public:
  explicit core(FleetOptions options)
      : options_(std::move(options)),
        tick_(ctx),
        stopGuard_(ctx),
        cmdErr_(where() + ": not connected yet"),
        subErr_(cmdErr_),
        health_(cmdErr_) {
    const auto& r = options_.redis;
    if (r.sentinels.empty()) std::tie(host_, port_) = push::redis::SplitHostPort(r.address);
    ttl_ = std::to_string(std::max<long long>(r.expiry.count(), 1));
    period_ = std::clamp(r.expiry / 3, milliseconds(100), milliseconds(1000));
    silence_ = std::max(period_ * 3, milliseconds(2000));
    size_ = std::to_string(options_.history.size);
    age_ = std::to_string(std::max<long long>(milliseconds(options_.history.age).count(), 1));
    for (size_t i = 0; i < kScriptCount; ++i) shas_[i] = ScriptSha(Scripts()[i]);
  }

  asio::io_context ctx{1};  // run by one thread

  void start(Sink* sink) {
    sink_ = sink;
    std::weak_ptr<core> weak = shared_from_this();
    const auto& r = options_.redis;
    LinkOptions base;
    base.password = r.password;
    base.readPassword = r.readPassword;
    base.user = r.user;
    base.tlsCaFile = r.tlsCaFile;
    base.tlsCertFile = r.tlsCertFile;
    base.tlsKeyFile = r.tlsKeyFile;
    base.tlsServerName = r.tlsServerName;
    base.host = host_;
    base.port = port_;
    base.connectTimeout = silence_;
    if (!r.sentinels.empty()) {
      push::redis::SentinelOptions s;
      s.sentinels = r.sentinels;
      s.masterName = r.masterName;
      s.secured = base;
      s.secured.password.clear();
      s.secured.readPassword = r.readSentinelPassword;
      s.secured.user.clear();
      s.logPrefix = "topics:";
      primary_ = push::redis::NewPrimary(ctx, std::move(s), [weak](const std::string& why) {
        auto self = weak.lock();
        if (!self) return;
        self->cmd_->Reset(why);
        self->sub_->Reset(why);
      });
      base.requirePrimary = true;
      base.locate = [weak](auto done) {
        auto self = weak.lock();
        if (!self) return done(Err("redis: stopped"), "", "");
        self->primary_->Locate(std::move(done));
      };
      primary_->Start();
    }

    LinkOptions cmd = base;
    for (const std::string& s : Scripts()) cmd.prelude.push_back({"SCRIPT", "LOAD", s});
    cmd.onState = [weak](const Err& down) {
      if (auto self = weak.lock()) self->commandState(down);
    };
    cmd_ = push::redis::NewLink(ctx, std::move(cmd));

    LinkOptions sub = base;
    sub.prelude = {{"SUBSCRIBE", BeatChannel(r.node)}};
    sub.onState = [weak](const Err& down) {
      if (auto self = weak.lock()) self->subscriptionState(down);
    };
    sub.onMessage = [weak](std::string_view channel, std::string_view payload) {
      if (auto self = weak.lock()) self->message(channel, payload);
    };
    sub_ = push::redis::NewLink(ctx, std::move(sub));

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
    for (auto& [topic, held] : held_) release(held);
    if (cmd_ == nullptr || !cmd_->Up()) return finish();
    auto self = shared_from_this();
    // Withdrawn at once: publications stop counting this gateway's members.
    script(kWithdraw, {}, [self](const Err&, Reply&) { self->finish(); });
    stopGuard_.expires_after(period_ * 2);
    stopGuard_.async_wait([self](boost::system::error_code ec) {
      if (!ec) self->finish();
    });
  }

  Err health() const {
    std::lock_guard lock(healthMTX_);
    return health_;
  }

  void join(const std::string& topic, const std::string& id) {
    if (stopping_) return;
    Held& held = held_[topic];
    if (!held.members.insert(id).second) return;
    if (!held.subscribed) {
      held.joining.push_back(id);
    } else if (written_) {
      script(kJoin, {topic, id}, [](auto&, auto&) {});
    }
    if (!held.asked && !subErr_) subscribe(topic, held);
  }

  void leave(const std::string& topic, const std::string& id) {
    auto it = held_.find(topic);
    if (it == held_.end() || it->second.members.erase(id) == 0) return;
    if (written_) script(kLeave, {topic, id}, [](auto&, auto&) {});
    if (!it->second.members.empty()) return;
    if (it->second.asked && !subErr_)
      sub_->Command({"UNSUBSCRIBE", TopicChannel(topic)}, [](auto&, auto&) {});
    release(it->second);
    held_.erase(it);
  }

  void publish(const std::string& topic, const std::string& body,
               std::function<void(PublishResult)> done) {
    if (!ready()) return done({health(), 0, 0});
    auto self = shared_from_this();
    script(kPublish, {topic, body, size_, age_},
           [self, done = std::move(done)](const Err& lost, Reply& r) {
             PublishResult out;
             if (Err bad = self->refused(lost, r, 2)) {
               out.err = bad;
             } else {
               out.offset = static_cast<uint64_t>(r.elements[0].integer);
               out.connections = static_cast<size_t>(std::max(0LL, r.elements[1].integer));
             }
             done(std::move(out));
           });
  }

  void history(const std::string& topic, uint64_t since, std::function<void(HistoryResult)> done) {
    if (!ready()) return done({health(), {}, 0, false});
    // Read once this gateway hears the topic's publications, so that none falls between
    // the history and the first one delivered.
    auto it = held_.find(topic);
    if (it != held_.end() && it->second.asked && !it->second.subscribed) {
      auto self = shared_from_this();
      it->second.waiting.push_back([self, topic, since, done = std::move(done)]() mutable {
        self->history(topic, since, std::move(done));
      });
      return;
    }
    auto result = std::make_shared<HistoryResult>();
    readHistory(topic, since, std::move(result), std::move(done));
  }

  void count(const std::string& topic, size_t maxIds, std::function<void(Subscribers)> done) {
    if (!ready()) return done({health(), 0, {}});
    auto self = shared_from_this();
    script(kCount, {topic, std::to_string(maxIds)},
           [self, done = std::move(done)](const Err& lost, Reply& r) {
             Subscribers out;
             if (Err bad = self->refused(lost, r, 1)) {
               out.err = bad;
               return done(std::move(out));
             }
             out.count = static_cast<size_t>(std::max(0LL, r.elements[0].integer));
             for (size_t i = 1; i < r.elements.size(); ++i)
               out.ids.push_back(std::move(r.elements[i].text));
             done(std::move(out));
           });
  }

  void shutdown() {
    if (cmd_) cmd_->Close();
    if (sub_) sub_->Close();
    if (primary_) primary_->Close();
    tick_.cancel();
    stopGuard_.cancel();
  }

 private:
  bool ready() const { return healthy_ && !stopping_; }

  // Why a script's reply cannot be used: the link was lost, Redis refused it, or it is not
  // an array of at least `least` elements starting with integers.
  Err refused(const Err& lost, const Reply& r, size_t least) const {
    if (lost) return lost;
    if (r.kind == Reply::Kind::Error) return where() + ": " + r.text;
    if (r.kind != Reply::Kind::Array || r.elements.size() < least)
      return where() + ": an answer no script gives";
    for (size_t i = 0; i < least; ++i)
      if (r.elements[i].kind != Reply::Kind::Integer)
        return where() + ": an answer no script gives";
    return {};
  }

  // One page after `since`, then the next while pages come full.
  void readHistory(const std::string& topic, uint64_t since, std::shared_ptr<HistoryResult> result,
                   std::function<void(HistoryResult)> done) {
    if (!ready()) return done({health(), {}, 0, false});
    auto self = shared_from_this();
    script(kHistory, {topic, std::to_string(since), size_, age_, std::to_string(kHistoryPage)},
           [self, topic, result, done = std::move(done)](const Err& lost, Reply& r) mutable {
             if (Err bad = self->refused(lost, r, 2)) return done({bad, {}, 0, false});
             if (r.elements.size() % 2 != 0)
               return done({self->where() + ": a bad page", {}, 0, false});
             bool first = result->publications.empty();
             result->offset = static_cast<uint64_t>(std::max(0LL, r.elements[0].integer));
             // A later page only tells whether it follows the one before.
             if (first || r.elements[1].integer == 0) result->complete = r.elements[1].integer != 0;
             for (size_t i = 2; i + 1 < r.elements.size(); i += 2) {
               if (r.elements[i].kind != Reply::Kind::Integer)
                 return done({self->where() + ": a bad page", {}, 0, false});
               result->publications.push_back({static_cast<uint64_t>(r.elements[i].integer),
                                               std::move(r.elements[i + 1].text)});
             }
             size_t got = (r.elements.size() - 2) / 2;
             uint64_t last = result->publications.empty() ? 0 : result->publications.back().offset;
             if (got == kHistoryPage && last < result->offset)
               return self->readHistory(topic, last, result, std::move(done));
             done(std::move(*result));
           });
  }

  // Lets the history reads that wait for the topic's subscription go on.
  static void release(Held& held) {
    auto waiting = std::move(held.waiting);
    held.waiting.clear();
    for (auto& go : waiting) go();
  }

  void subscribe(const std::string& topic, Held& held) {
    held.asked = true;
    held.subscribed = false;
    uint64_t generation = ++held.generation;
    auto self = shared_from_this();
    sub_->Command({"SUBSCRIBE", TopicChannel(topic)},
                  [self, topic, generation](const Err& lost, Reply& r) {
                    if (lost) return;
                    if (r.kind == Reply::Kind::Error)
                      return self->sub_->Reset(self->where() + ": SUBSCRIBE: " + r.text);
                    auto it = self->held_.find(topic);
                    if (it == self->held_.end() || it->second.generation != generation) return;
                    Held& held = it->second;
                    held.subscribed = true;
                    for (const std::string& id : std::exchange(held.joining, {}))
                      if (self->written_ && held.members.contains(id))
                        self->script(kJoin, {topic, id}, [](auto&, auto&) {});
                    release(held);
                  });
  }

  // Runs one script; a server that lost its scripts (flushed) is reconnected, which loads
  // them again, and one that became a replica too.
  void script(Script which, std::initializer_list<std::string_view> args,
              push::redis::ReplyFunc done) {
    std::array<std::string_view, 12> command{"EVALSHA", shas_[which], "0", options_.redis.node,
                                             ttl_};
    size_t n = 5;
    if (args.size() > command.size() - n) std::abort();  // a script of this file takes at most 5
    for (std::string_view a : args) command[n++] = a;
    auto self = shared_from_this();
    cmd_->Command(std::span(command.data(), n),
                  [self, done = std::move(done)](const Err& lost, Reply& r) {
                    if (!lost && r.kind == Reply::Kind::Error) {
                      if (r.text.starts_with("NOSCRIPT")) {
                        self->cmd_->Reset(self->where() + ": " + r.text);
                      } else if (r.text.starts_with("READONLY")) {
                        // A replica now (a failover): ask where the primary went.
                        self->stale();
                        self->cmd_->Reset(self->where() + ": " + r.text);
                        self->sub_->Reset(self->where() + ": " + r.text);
                      } else {
                        log::PrintlnWith({{"address", self->where()}, {"error", r.text}},
                                         "topics:", self->where() + ":", r.text);
                      }
                    }
                    done(lost, r);
                  });
  }

  void stale() {
    if (primary_) primary_->Stale();
  }

  void commandState(const Err& down) {
    if (down) stale();
    cmdErr_ = down;
    written_ = false;
    synced_ = false;
    lastHeard_ = steady_clock::now();
    if (!down) writeMemberships();
    updateHealth();
  }

  void subscriptionState(const Err& down) {
    if (down) stale();
    subErr_ = down;
    lastHeard_ = steady_clock::now();
    for (auto& [topic, held] : held_) {
      held.asked = false;
      held.subscribed = false;
      if (down) {
        release(held);
      } else {
        subscribe(topic, held);
      }
    }
    updateHealth();
  }

  // Writes this gateway's memberships anew (after a connection is made, or when they were
  // removed), in one transaction with its mark of life.
  void writeMemberships() {
    const std::string& node = options_.redis.node;
    auto ignore = [](const Err&, Reply&) {};
    cmd_->Command({"MULTI"}, ignore);
    script(kWithdraw, {}, ignore);
    std::vector<std::string> topics{"SADD", HeldKey(node)};
    for (const auto& [topic, held] : held_) {
      std::vector<std::string> sadd{"SADD", SubsKey(topic, node)};
      for (const std::string& id : held.members) {
        sadd.push_back(id);
        if (sadd.size() >= 2 + kBatch) {
          cmd_->Command(sadd, ignore);
          sadd.resize(2);
        }
      }
      if (sadd.size() > 2) cmd_->Command(sadd, ignore);
      // Offsets never go back for a topic this gateway holds, even when Redis lost them.
      if (held.last > 0) script(kSeed, {topic, std::to_string(held.last)}, ignore);
      topics.push_back(topic);
      if (topics.size() >= 2 + kBatch) {
        cmd_->Command(topics, ignore);
        topics.resize(2);
      }
    }
    if (topics.size() > 2) cmd_->Command(topics, ignore);
    cmd_->Command({"SET", AliveKey(node), "1", "PX", ttl_}, ignore);
    cmd_->Command({"SADD", kNodesKey, node}, ignore);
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

  // Refreshes this gateway's mark of life and sends the heartbeat that must come back
  // through its own subscription: a subscription that died silently shows as silence.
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
    script(kRefresh, {std::to_string(++beats_)}, [self](const Err& lost, Reply& r) {
      if (lost || r.kind != Reply::Kind::Array || r.elements.size() != 2) return;
      // Gone (Redis lost its data, or this gateway was silent past its lifetime and another
      // removed its memberships): written again.
      if (r.elements[0].integer == 0 && !self->held_.empty() && self->synced_) {
        self->synced_ = false;
        self->writeMemberships();
      }
      if (r.elements[1].integer == 0 && !self->subErr_)
        self->sub_->Reset(self->where() + ": the subscription is gone");
    });
  }

  void message(std::string_view channel, std::string_view payload) {
    if (!channel.starts_with(kTopicChannelPrefix)) {
      lastHeard_ = steady_clock::now();  // the heartbeat
      return;
    }
    if (sink_ == nullptr) return;
    std::string topic(channel.substr(std::string_view(kTopicChannelPrefix).size()));
    auto carried = DecodeCarried(payload);
    // Another gateway checked it, but what comes through Redis is checked again here.
    Err bad = carried ? push::CheckBody(carried->body, options_.redis.maxMessageSize)
                      : Err("a text no gateway wrote");
    if (bad) return dropped(*bad);
    auto it = held_.find(topic);
    if (it == held_.end()) return;
    it->second.last = std::max(it->second.last, carried->offset);
    sink_->Deliver(topic, Publication{carried->offset, std::string(carried->body)});
  }

  // Counted, and told in a line now and then: a sender that keeps at it fills no log.
  void dropped(const std::string& why) {
    ++dropped_;
    auto now = steady_clock::now();
    if (now - lastDropLine_ < std::chrono::seconds(10)) return;
    lastDropLine_ = now;
    log::Println("topics: a publication through", where(), "dropped:", why,
                 "(" + std::to_string(dropped_), "so far)");
  }

  void updateHealth() {
    if (stopping_) return;
    writing_ = !cmdErr_ && !subErr_ && !synced_;
    Err err = cmdErr_    ? cmdErr_
              : subErr_  ? subErr_
              : writing_ ? Err(where() + ": writing this gateway's memberships")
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
    if (err == told_ || (err && writing_)) return;
    told_ = err;
    if (sink_ != nullptr) sink_->FleetHealth(err);
  }

  void finish() {
    if (!stopDone_) return;
    auto done = std::move(stopDone_);
    stopDone_ = nullptr;
    shutdown();
    done();
  }

  std::string where() const {
    if (!options_.redis.sentinels.empty())
      return "redis (sentinel " + options_.redis.masterName + ")";
    return "redis " + options_.redis.address;
  }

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
  uint64_t dropped_ = 0;
  steady_clock::time_point lastDropLine_{};
  steady_clock::time_point lastHeard_ = steady_clock::now();
  mutable std::mutex healthMTX_;
  Err health_;
};

class redisFleet final : public Fleet {
 public:
  explicit redisFleet(std::shared_ptr<core> c) : on_(std::move(c)) {}

  void Start(Sink* sink) override {
    post([sink](core& c) { c.start(sink); });
  }

  void Stop(std::function<void()> done) override {
    post([done = std::move(done)](core& c) mutable { c.stop(std::move(done)); });
  }

  Err Health() const override { return on_.Get().health(); }

  void Join(const std::string& topic, const std::string& connectionId) override {
    post([topic, connectionId](core& c) { c.join(topic, connectionId); });
  }

  void Leave(const std::string& topic, const std::string& connectionId) override {
    post([topic, connectionId](core& c) { c.leave(topic, connectionId); });
  }

  void Publish(const std::string& topic, std::string body,
               std::function<void(PublishResult)> done) override {
    post([topic, body = std::move(body), done = std::move(done)](core& c) mutable {
      c.publish(topic, body, std::move(done));
    });
  }

  void History(const std::string& topic, uint64_t since,
               std::function<void(HistoryResult)> done) override {
    post([topic, since, done = std::move(done)](core& c) mutable {
      c.history(topic, since, std::move(done));
    });
  }

  void Count(const std::string& topic, size_t maxIds,
             std::function<void(Subscribers)> done) override {
    post([topic, maxIds, done = std::move(done)](core& c) mutable {
      c.count(topic, maxIds, std::move(done));
    });
  }

 private:
  template <typename F>
  void post(F&& f) {
    on_.Post(std::forward<F>(f));
  }

  OnThread<core> on_;
};

}  // namespace

std::shared_ptr<Fleet> NewRedisFleet(FleetOptions options) {
  return std::make_shared<redisFleet>(std::make_shared<core>(std::move(options)));
}

}  // namespace tavrin::topics::redis
