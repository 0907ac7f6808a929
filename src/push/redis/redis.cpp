// The fleet broker: a registry of connections per gateway in Redis hashes that expire
// unless refreshed, one channel per gateway, and a heartbeat through that channel. This
// file holds the Broker, which runs the core on a thread of its own, and the core's life
// and health; core_record.h names the files of its other jobs.

#include "push/redis/redis.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "commons/log/log.h"
#include "core_record.h"
#include "push/redis/onthread.h"

namespace tavrin::push::redis {
namespace detail {

core::core(BrokerOptions options, std::string host, std::string port)
    : options_(std::move(options)),
      host_(std::move(host)),
      port_(std::move(port)),
      tick_(ctx),
      stopGuard_(ctx),
      cmdErr_(where() + ": not connected yet"),
      subErr_(cmdErr_),
      health_(cmdErr_) {
  // At least 1 ms, because Redis deletes a key at once when PEXPIRE is given zero or less.
  ttl_ = std::to_string(std::max<long long>(options_.expiry.count(), 1));
  // With the default expiry of 30000 ms a third is 10000, clamped to 1000; silence_ is then 3000
  // and settle_ 7000 plus the longest back-off. An expiry of 900 gives a period of 300, and
  // silence_ stays at its floor of 2000.
  period_ = std::clamp(options_.expiry / 3, milliseconds(100), milliseconds(1000));
  silence_ = std::max(period_ * 3, milliseconds(2000));
  // A gateway as slow as this one to see the loss, wait out its back-off and fail one
  // attempt before the one that works, then refresh.
  settle_ = std::to_string((silence_ * 2 + LinkOptions{}.maxBackoff + period_).count());
}

// The core must already be owned by a shared_ptr, or shared_from_this throws. The sink is kept as
// a bare pointer until stop clears it, so it must live that long.
void core::start(Sink* sink) {
  sink_ = sink;
  // The links hold the core weakly: it owns them.
  std::weak_ptr<core> weak = shared_from_this();
  LinkOptions base = secured(options_.password, options_.readPassword);
  base.user = options_.user;
  base.host = host_;
  base.port = port_;
  base.connectTimeout = silence_;
  if (!options_.sentinels.empty()) {
    SentinelOptions s;
    s.sentinels = options_.sentinels;
    s.masterName = options_.masterName;
    s.secured = secured("", options_.readSentinelPassword);
    // Connects again to the primary now named: the entries are written anew there and the
    // subscription made again.
    primary_ = NewPrimary(ctx, std::move(s), [weak](const std::string& why) {
      auto self = weak.lock();
      if (!self) return;
      self->cmd_->Reset(why);
      self->sub_->Reset(why);
    });
    base.requirePrimary = true;
    base.locate = [weak](auto done) {
      if (auto self = weak.lock()) return self->primary_->Locate(std::move(done));
      // Answered even when the core is gone, so that the link is not left waiting for an address.
      done(Err("redis: stopped"), "", "");
    };
    primary_->Start();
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
  // The timer arms itself again after each beat, and a beat does nothing while either link is
  // down, so it may start before they connect.
  tick();
}

// Withdraws this gateway's entries if the command link is up, then closes everything and calls
// done. Before start cmd_ is null and finish runs at once. A second stop is answered immediately,
// without waiting for the first.
void core::stop(std::function<void()> done) {
  if (stopping_) return done();
  stopping_ = true;
  // Cleared before setHealth, so the sink hears neither the stopped state nor messages that still
  // arrive.
  sink_ = nullptr;
  stopDone_ = std::move(done);
  setHealth("redis: stopped");
  if (cmd_ == nullptr || !cmd_->Up()) return finish();
  auto self = shared_from_this();
  // Withdrawn at once: nobody is sent here any more.
  cmd_->Command({"DEL", connsKey(options_.node), usersKey(options_.node)}, [](auto&, auto&) {});
  // Redis answers the commands of one connection in order, so an answer to SREM means that DEL was
  // handled too.
  cmd_->Command({"SREM", kNodes, options_.node}, [self](const Err&, Reply&) { self->finish(); });
  // Without an answer, finish runs after two periods, at most 2000 ms; whichever comes second
  // finds stopDone_ empty.
  stopGuard_.expires_after(period_ * 2);
  stopGuard_.async_wait([self](boost::system::error_code ec) {
    if (!ec) self->finish();
  });
}

// Health() calls this on its caller's thread while setHealth writes on the core's, hence the lock.
Err core::health() const {
  std::lock_guard lock(healthMTX_);
  return health_;
}

// Cancelling ends the waits with an error, so tick does not arm itself again; its handler holds
// the core and would otherwise keep it alive.
void core::shutdown() {
  if (cmd_) cmd_->Close();
  if (sub_) sub_->Close();
  if (primary_) primary_->Close();
  tick_.cancel();
  stopGuard_.cancel();
}

// What every connection to Redis or a Sentinel shares: the password and the TLS files.
LinkOptions core::secured(const std::string& password,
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

void core::stale() {
  if (primary_) primary_->Stale();
}

// Runs on a loss and on a new connection alike. While written_ is false, announce and withdraw
// change only local_; loadScripts then ends in writeRegistry, which sends all of local_.
// Restarting lastHeard_ gives a new connection a full silence_ before beat gives it up.
void core::commandState(const Err& down) {
  if (down) stale();
  cmdErr_ = down;
  written_ = false;
  synced_ = false;
  lastHeard_ = steady_clock::now();
  if (!down) loadScripts();
  updateHealth();
}

// Leaves written_ and synced_ alone, since the entries go through the command link. They are not
// refreshed while the subscription is down, though, and expire if that lasts longer than ttl_.
void core::subscriptionState(const Err& down) {
  if (down) stale();
  subErr_ = down;
  lastHeard_ = steady_clock::now();
  updateHealth();
}

void core::updateHealth() {
  if (stopping_) return;
  // Must be set before setHealth, which reads it to keep this state from the sink.
  writing_ = !cmdErr_ && !subErr_ && !synced_;
  Err err = cmdErr_    ? cmdErr_
            : subErr_  ? subErr_
            : writing_ ? Err(where() + ": writing this gateway's entries")
                       : Err();
  healthy_ = !err;
  setHealth(err);
}

// health_ takes each change, told_ only what was meant for the sink. After a loss, a reconnection
// and a finished write the sink has heard the loss and then the empty Err; the writing state
// between them shows in Health() alone.
void core::setHealth(const Err& err) {
  {
    std::lock_guard lock(healthMTX_);
    if (health_ == err) return;
    health_ = err;
  }
  // The moment between a connection and its registry write is not worth telling (the
  // sink logs each change).
  if (err == told_ || (err && writing_)) return;
  told_ = err;
  // The lock is released by now, so the sink may call Health() from here.
  if (sink_ != nullptr) sink_->BrokerHealth(err);
}

void core::finish() {
  if (!stopDone_) return;
  // Moved out and cleared before shutdown, so that a finish reached again does nothing and done
  // runs once; a moved-from std::function is not certain to be empty.
  auto done = std::move(stopDone_);
  stopDone_ = nullptr;
  shutdown();
  done();
}

std::string core::where() const {
  if (!options_.sentinels.empty()) return "redis (sentinel " + options_.masterName + ")";
  return "redis " + host_ + ":" + port_;
}

}  // namespace detail
namespace {

using detail::core;
using detail::kAll;
using detail::kUser;

// Every call but Health is posted to the core's thread, so the arguments are captured by value:
// the caller's references may be gone when the core gets to them.
class redisBroker final : public Broker {
 public:
  explicit redisBroker(std::shared_ptr<core> c) : on_(std::move(c)) {}

  void Start(Sink* sink) override {
    post([sink](core& c) { c.start(sink); });
  }

  void Stop(std::function<void()> done) override {
    post([done = std::move(done)](core& c) mutable { c.stop(std::move(done)); });
  }

  Err Health() const override { return on_.Get().health(); }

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
      // sendMany takes views; the encoded text is a temporary that lives until that call returns.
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

  void SendTopic(const std::string& id, std::string topic, bool join,
                 std::function<void(Remote)> done) override {
    post([id, topic = std::move(topic), join, done = std::move(done)](core& c) mutable {
      // The topic travels as the body. Delivered means only that the other gateway received the
      // message: its sink may still refuse the topic.
      c.sendTo(id, {join ? Message::Kind::Join : Message::Kind::Leave, id, topic}, std::move(done));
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

std::string Describe(const BrokerOptions& options) {
  std::string out = options.sentinels.empty()
                        ? "redis " + options.address
                        : "sentinel " + options.masterName + " via " +
                              std::to_string(options.sentinels.size()) +
                              (options.sentinels.size() == 1 ? " sentinel" : " sentinels");
  // The CA file alone decides whether TLS is named, so a client certificate without it adds
  // nothing here.
  if (!options.tlsCaFile.empty()) out += options.tlsCertFile.empty() ? ", TLS" : ", mutual TLS";
  if (!options.user.empty()) out += ", ACL user " + options.user;
  return out;
}

std::shared_ptr<Broker> NewRedisBroker(BrokerOptions options) {
  // Split before options is moved into the core. With Sentinels both parts stay empty, and where()
  // names the primary instead.
  auto [host, port] = options.sentinels.empty() ? SplitHostPort(options.address)
                                                : std::pair<std::string, std::string>();
  auto c = std::make_shared<core>(std::move(options), std::move(host), std::move(port));
  return std::make_shared<redisBroker>(std::move(c));
}

}  // namespace tavrin::push::redis
