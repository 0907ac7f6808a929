// With Sentinels: the primary they name, asked of one after the other, and their switch
// announcements, on which both connections move to the new primary.

#include <memory>
#include <vector>

#include "commons/log/log.h"
#include "core_record.h"

namespace tavrin::push::redis::detail {

namespace {

// A Sentinel that does not answer within this is skipped for the next one.
constexpr milliseconds kSentinelTimeout{1000};

}  // namespace

// The primary as the Sentinels last said, or asked of them when it may have moved.
void core::locatePrimary(Located done) {
  if (!stale_ && !primaryHost_.empty()) return done({}, primaryHost_, primaryPort_);
  waiters_.push_back(std::move(done));
  if (!asking_) ask(0, "");
}

// Asks Sentinel `i`, and the next one when it cannot answer: one that is down is skipped.
void core::ask(size_t i, std::string failures) {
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

void core::found(const std::string& host, const std::string& port) {
  asking_ = false;
  stale_ = false;
  if (!primaryHost_.empty() && (host != primaryHost_ || port != primaryPort_)) moved_ = true;
  primaryHost_ = host;
  primaryPort_ = port;
  auto waiting = std::move(waiters_);
  waiters_.clear();
  for (auto& done : waiting) done({}, host, port);
}

void core::failWaiters(const std::string& why) {
  auto waiting = std::move(waiters_);
  waiters_.clear();
  for (auto& done : waiting) done(why, "", "");
}

// A subscription to the Sentinels' switch announcements, on one Sentinel after the other
// as they fail; each time it is made the primary is asked again (a switch may have gone by).
void core::watch() {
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
void core::switched(std::string_view payload) {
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
void core::moveTo(const std::string& host, const std::string& port, const std::string& why) {
  if (host != primaryHost_ || port != primaryPort_) moved_ = true;
  primaryHost_ = host;
  primaryPort_ = port;
  stale_ = false;
  log::Println("push: sentinel " + options_.masterName + ":", why);
  cmd_->Reset("redis: " + why);
  sub_->Reset("redis: " + why);
}

}  // namespace tavrin::push::redis::detail
