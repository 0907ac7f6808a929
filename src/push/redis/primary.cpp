/*
 * Finds the address of a Redis primary by asking Sentinels in turn, and keeps it until it is
 * marked stale. Two links do the work: a short-lived one per question, and a lasting subscription
 * that learns of switches. Both end in the same cached address, which answers later calls at once,
 * while calls made during a question wait together for its result. A switch seen by the
 * subscription is also passed to the owner's callback. Nothing is locked, so calls and callbacks
 * must stay on the io_context's one thread.
 */
#include "push/redis/primary.h"

#include <boost/asio/io_context.hpp>

#include "commons/log/log.h"

namespace tavrin::push::redis {
namespace {

// A Sentinel that does not answer within this is skipped for the next one.
constexpr std::chrono::milliseconds kSentinelTimeout{1000};

using Located = std::function<void(const Err&, std::string, std::string)>;

// Must be owned by a shared_ptr. The links' callbacks hold it weakly, because it owns the links
// and the links own their callbacks: strong references would form a cycle.
class primary : public Primary, public std::enable_shared_from_this<primary> {
 public:
  primary(boost::asio::io_context& ctx, SentinelOptions options,
          std::function<void(const std::string&)> moved)
      : ctx_(ctx), options_(std::move(options)), moved_(std::move(moved)) {
    for (const std::string& s : options_.sentinels) sentinels_.push_back(SplitHostPort(s));
  }

  void Start() override {
    // Without Sentinels no watch is made, which also keeps the modulo in watch() from dividing by
    // zero.
    if (!sentinels_.empty()) watch();
  }

  // The primary as the Sentinels last said, or asked of them when it may have moved.
  void Locate(Located done) override {
    if (closed_) return done(Err("redis: stopped"), "", "");
    if (!stale_ && !host_.empty()) return done({}, host_, port_);
    // Callers that come while a question is running join its waiters, so one answer serves them
    // all.
    waiters_.push_back(std::move(done));
    if (!asking_) ask(0, "");
  }

  void Stale() override { stale_ = true; }

  // Reading clears the mark, so each change is reported once.
  bool TakeMoved() override { return std::exchange(changed_, false); }

  void Close() override {
    closed_ = true;
    if (watch_) watch_->Close();
    if (query_) query_->Close();
    failWaiters("redis: stopped");
  }

 private:
  // Asks Sentinel `i`, and the next one when it cannot answer: one that is down is skipped.
  void ask(size_t i, std::string failures) {
    asking_ = true;
    // The list is used up, or was empty from the start. asking_ is cleared before the waiters run,
    // so that one calling Locate() again starts a new round.
    if (i == sentinels_.size()) {
      asking_ = false;
      return failWaiters("sentinels of " + options_.masterName + ": none answered (" + failures +
                         ")");
    }
    LinkOptions o = options_.secured;
    o.host = sentinels_[i].first;
    o.port = sentinels_[i].second;
    o.connectTimeout = kSentinelTimeout;
    // Shared by the state callback and the reply: whichever settles this Sentinel first sets it.
    // Closing the link may make the other one fire too, which must not move on to a further
    // Sentinel.
    auto answered = std::make_shared<bool>(false);
    std::weak_ptr<primary> weak = shared_from_this();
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
                              // The expected answer is an array of host and port. Any other reply,
                              // such as nil, counts as a failure of this Sentinel, and the next
                              // one is asked.
                              if (r.kind != Reply::Kind::Array || r.elements.size() != 2)
                                return next(r.kind == Reply::Kind::Error
                                                ? r.text
                                                : "no primary named " + self->options_.masterName);
                              *answered = true;
                              self->query_->Close();
                              self->found(r.elements[0].text, r.elements[1].text);
                            });
    };
    query_ = NewLink(ctx_, std::move(o));
    query_->Start();
  }

  void found(const std::string& host, const std::string& port) {
    asking_ = false;
    stale_ = false;
    // The first address ever learned is not a move, hence the check for an empty host_.
    if (!host_.empty() && (host != host_ || port != port_)) changed_ = true;
    host_ = host;
    port_ = port;
    // The list is taken out first, since a waiter may call Locate() and add to waiters_ during the
    // loop.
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
    std::weak_ptr<primary> weak = shared_from_this();
    LinkOptions o = options_.secured;
    o.connectTimeout = kSentinelTimeout;
    // As part of the prelude, the subscription is confirmed before the link counts as up. The
    // question asked in onState therefore comes after it, and no switch can fall between the two.
    o.prelude = {{"SUBSCRIBE", "+switch-master"}};
    o.locate = [weak](auto done) {
      auto self = weak.lock();
      if (!self) return done(Err("redis: stopped"), "", "");
      // The link calls this at every attempt, so a lost Sentinel is followed by the next one: with
      // three of them 0, 1, 2, 0.
      const auto& [host, port] = self->sentinels_[self->watchAt_++ % self->sentinels_.size()];
      done({}, host, port);
    };
    o.onMessage = [weak](std::string_view, std::string_view payload) {
      if (auto self = weak.lock()) self->switched(payload);
    };
    o.onState = [weak](const Err& down) {
      auto self = weak.lock();
      if (!self || down) return;
      // Forces Locate() to ask instead of answering from the cache.
      self->stale_ = true;
      // The old address is captured now because found() overwrites host_ and port_ before this
      // callback runs.
      self->Locate([weak, host = self->host_, port = self->port_](const Err& none, std::string h,
                                                                  std::string p) {
        auto self = weak.lock();
        if (self && !none && !host.empty() && (h != host || p != port))
          self->moveTo(h, p, "the Sentinels name another primary");
      });
    };
    watch_ = NewLink(ctx_, std::move(o));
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
    // found() serves the waiting callers and marks the change; moveTo() then sees equal addresses
    // but still logs and calls moved_.
    found(words[3], words[4]);
    moveTo(words[3], words[4], "switched to " + words[3] + ":" + words[4]);
  }

  void moveTo(const std::string& host, const std::string& port, const std::string& why) {
    if (host != host_ || port != port_) changed_ = true;
    host_ = host;
    port_ = port;
    stale_ = false;
    log::Println(options_.logPrefix, "sentinel " + options_.masterName + ":", why);
    if (moved_) moved_("redis: " + why);
  }

  boost::asio::io_context& ctx_;
  const SentinelOptions options_;
  std::function<void(const std::string&)> moved_;
  std::vector<std::pair<std::string, std::string>> sentinels_;
  std::string host_, port_;
  // True at first, so the first Locate() asks.
  bool stale_ = true;
  bool asking_ = false;
  bool changed_ = false;
  bool closed_ = false;
  std::vector<Located> waiters_;
  size_t watchAt_ = 0;
  std::shared_ptr<Link> watch_, query_;
};

}  // namespace

std::shared_ptr<Primary> NewPrimary(boost::asio::io_context& ctx, SentinelOptions options,
                                    std::function<void(const std::string& why)> moved) {
  // Start() is a separate call because watch() needs shared_from_this(), which works only once
  // this shared_ptr exists.
  return std::make_shared<primary>(ctx, std::move(options), std::move(moved));
}

std::pair<std::string, std::string> SplitHostPort(const std::string& address) {
  // The last colon splits, so "[::1]:26379" gives "[::1]", then "::1" without its brackets, and
  // "26379". With no colon the whole text is the host and the port is empty.
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  return {host, port};
}

}  // namespace tavrin::push::redis
