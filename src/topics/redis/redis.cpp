// Topics over Redis: one command connection for the scripts and one subscription connection
// that holds this gateway's heartbeat channel and the channel of every topic it has members
// of. What this gateway holds is kept here too, so that it is written again whenever Redis
// comes back (or forgot it). This file holds the Fleet, which runs the core on a thread of
// its own, and the core's life and health; core_record.h names the files of its other jobs.

#include "topics/redis/redis.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "commons/log/log.h"
#include "core_record.h"
#include "push/redis/onthread.h"
#include "push/redis/refused.h"

namespace tavrin::topics::redis {
namespace detail {

// Both links begin in the error state, so health stays bad until each has reported itself up.
// where() reads options_, which therefore has to be initialised before the error members.
core::core(FleetOptions options)
    : options_(std::move(options)),
      tick_(ctx),
      stopGuard_(ctx),
      cmdErr_(where() + ": not connected yet"),
      subErr_(cmdErr_),
      health_(cmdErr_) {
  const auto& r = options_.redis;
  if (r.sentinels.empty()) std::tie(host_, port_) = push::redis::SplitHostPort(r.address);
  // SET with PX refuses a lifetime of 0, hence at least 1.
  ttl_ = std::to_string(std::max<long long>(r.expiry.count(), 1));
  // Three beats fit in one lifetime unless a bound applies: an expiry of 1500 ms gives a beat
  // every 500 ms, while 30000 ms is cut to 1000 ms. The silence that resets the links is then 2000
  // ms and 3000 ms.
  period_ = std::clamp(r.expiry / 3, milliseconds(100), milliseconds(1000));
  silence_ = std::max(period_ * 3, milliseconds(2000));
  size_ = std::to_string(options_.history.size);
  age_ = std::to_string(std::max<long long>(milliseconds(options_.history.age).count(), 1));
  // Hashed here, so script() can name a script without waiting for the answer to SCRIPT LOAD.
  for (size_t i = 0; i < kScriptCount; ++i) shas_[i] = ScriptSha(Scripts()[i]);
}

void core::start(Sink* sink) {
  sink_ = sink;
  // The core holds the links, so their callbacks hold the core weakly; shared pointers here would
  // form a cycle that keeps it alive.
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
    // The Sentinel connections take the TLS settings and timeout of base but not its login. The
    // copy is made before base gets requirePrimary and locate, which concern the Redis links
    // alone.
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
  // A reconnect may reach a server that has never seen the scripts, and EVALSHA fails on an
  // unknown hash.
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

  // Both links are created before either starts: an error answer to a script makes script()
  // dereference sub_ as well as cmd_.
  cmd_->Start();
  sub_->Start();
  tick();
}

// Clears the sink first, so nothing more is delivered or told, then withdraws the memberships if
// the command link is up. If it is down, they stay in Redis until the mark of life expires and
// another gateway's refresh sweeps them. A second call gets its done at once, without waiting for
// the first.
void core::stop(std::function<void()> done) {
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
  // A server that does not answer must not hold up the stop: after two periods, at most 2 s,
  // finish() runs anyway.
  stopGuard_.expires_after(period_ * 2);
  stopGuard_.async_wait([self](boost::system::error_code ec) {
    if (!ec) self->finish();
  });
}

// Called straight from the caller's thread, unlike the rest of the core's work, hence the lock.
Err core::health() const {
  std::lock_guard lock(healthMTX_);
  return health_;
}

// The links are null when stop comes before start. Cancelling tick_ hands its handler an error, so
// it does not arm itself again.
void core::shutdown() {
  if (cmd_) cmd_->Close();
  if (sub_) sub_->Close();
  if (primary_) primary_->Close();
  tick_.cancel();
  stopGuard_.cancel();
}

// Runs one script; a server that lost its scripts (flushed) is reconnected, which loads
// them again, and one that became a replica too.
void core::script(Script which, std::initializer_list<std::string_view> args,
                  push::redis::ReplyFunc done) {
  // The script sees the node as ARGV[1], the lifetime as ARGV[2] and args from ARGV[3] on; "0"
  // says that no KEYS are passed. Callers pass temporaries, so the views in args hold only until
  // this call returns.
  std::array<std::string_view, 12> command{"EVALSHA", shas_[which], "0", options_.redis.node, ttl_};
  size_t n = 5;
  if (args.size() > command.size() - n) std::abort();  // a script of this file takes at most 5
  for (std::string_view a : args) command[n++] = a;
  auto self = shared_from_this();
  cmd_->Command(std::span(command.data(), n),
                [self, done = std::move(done)](const Err& lost, Reply& r) {
                  // The refusal is acted on here, yet done still gets the error and has to deal
                  // with it.
                  if (!lost && r.kind == Reply::Kind::Error)
                    push::redis::ScriptRefused(r.text, self->where(), "topics:", *self->cmd_,
                                               *self->sub_, self->primary_.get());
                  done(lost, r);
                });
}

void core::stale() {
  if (primary_) primary_->Stale();
}

// written_ is cleared before writeMemberships() sets it, so joins made while the link is down are
// only kept in held_ and go out with the next full write. synced_ waits for the answer to EXEC.
void core::commandState(const Err& down) {
  if (down) stale();
  cmdErr_ = down;
  written_ = false;
  synced_ = false;
  // Gives a new connection the full silence_ before beat() judges it.
  lastHeard_ = steady_clock::now();
  if (!down) writeMemberships();
  updateHealth();
}

// A new connection has none of the topic subscriptions, so each held topic is subscribed again on
// it. On a loss the waiting history reads are let go instead of being left until the link returns.
void core::subscriptionState(const Err& down) {
  if (down) stale();
  subErr_ = down;
  lastHeard_ = steady_clock::now();
  for (auto& [topic, held] : held_) {
    // Cleared before release(): history() parks a read while asked is set and subscribed is not.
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

void core::updateHealth() {
  if (stopping_) return;
  // Both links are up but EXEC has not answered yet, so Redis may not count this gateway's
  // members.
  writing_ = !cmdErr_ && !subErr_ && !synced_;
  Err err = cmdErr_    ? cmdErr_
            : subErr_  ? subErr_
            : writing_ ? Err(where() + ": writing this gateway's memberships")
                       : Err();
  healthy_ = !err;
  setHealth(err);
}

// Health() sees each change at once, but the sink is not told of the writing state. After a
// reconnect it goes from the link's error straight to healthy, once EXEC has answered.
void core::setHealth(const Err& err) {
  {
    std::lock_guard lock(healthMTX_);
    if (health_ == err) return;
    health_ = err;
  }
  if (err == told_ || (err && writing_)) return;
  told_ = err;
  // Called outside the lock, so a sink that asks for Health() from here does not deadlock.
  if (sink_ != nullptr) sink_->FleetHealth(err);
}

// Reached from both the withdrawal's answer and the guard timer; the first takes stopDone_ and the
// second returns. It is emptied before shutdown(), and by hand, since a moved-from std::function
// need not be empty.
void core::finish() {
  if (!stopDone_) return;
  auto done = std::move(stopDone_);
  stopDone_ = nullptr;
  shutdown();
  done();
}

std::string core::where() const {
  if (!options_.redis.sentinels.empty())
    return "redis (sentinel " + options_.redis.masterName + ")";
  return "redis " + options_.redis.address;
}

}  // namespace detail
namespace {

using detail::core;
using push::redis::OnThread;

// Hands each call over to the core's thread, so the core's state needs no lock apart from the
// health. The lambdas capture copies of the strings, because the caller's references may be gone
// when they run.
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

// The core has to live in a shared_ptr, since its methods call shared_from_this().
std::shared_ptr<Fleet> NewRedisFleet(FleetOptions options) {
  return std::make_shared<redisFleet>(std::make_shared<core>(std::move(options)));
}

}  // namespace tavrin::topics::redis
