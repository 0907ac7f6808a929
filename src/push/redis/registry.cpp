// This gateway's entries in the fleet's registry: announced and withdrawn one by one,
// written anew in one transaction after a connection or an expiry, and refreshed by the
// heartbeat that must come back through this gateway's own subscription.

#include <unordered_map>
#include <utility>

#include "core_record.h"

namespace tavrin::push::redis::detail {

namespace {

constexpr size_t kResyncBatch = 512;  // fields per HSET when the registry is written anew

}  // namespace

void core::announce(const ConnectionInfo& info) {
  Local& l = local_[info.id];
  l.entry = EncodeEntry({info.remoteAddr, info.connectedAt, info.userId});
  l.userId = info.userId;
  if (written_) script(kAnnounce, {info.id, l.entry, l.userId}, [](auto&, auto&) {});
}

void core::withdraw(const std::string& id) {
  auto it = local_.find(id);
  if (it == local_.end()) return;
  if (written_) script(kWithdraw, {id, it->second.userId}, [](auto&, auto&) {});
  local_.erase(it);
}

// Writes this node's entries anew (after a connection is made, or when they expired),
// in one transaction so that their expiry comes with them.
void core::writeRegistry() {
  const std::string conns = connsKey(options_.node), users = usersKey(options_.node);
  auto ignore = [](const Err&, Reply&) {};
  cmd_->Command({"MULTI"}, ignore);
  cmd_->Command({"DEL", conns, users}, ignore);
  // A replica made primary may hold entries that expired while the fleet was away: the
  // next refresh marks the time anew, and until every gateway had the time to write its
  // entries again an id nobody holds answers "unavailable", not "gone".
  if (primary_ && primary_->TakeMoved()) cmd_->Command({"DEL", "tavrin:push:since"}, ignore);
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
    if (r.kind != Reply::Kind::Array) return self->cmd_->Reset(self->where() + ": EXEC: " + r.text);
    self->synced_ = true;
    self->lastHeard_ = steady_clock::now();
    self->updateHealth();
  });
  written_ = true;
}

void core::tick() {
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
void core::beat() {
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

}  // namespace tavrin::push::redis::detail
