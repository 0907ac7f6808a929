// The topics this gateway holds members of: each topic's channel subscribed before its
// members are written, the memberships written anew in one transaction after a connection
// or a loss, and refreshed with the gateway's mark of life by the heartbeat.

#include <utility>

#include "core_record.h"

namespace tavrin::topics::redis::detail {
namespace {

constexpr size_t kBatch = 512;  // members per SADD when they are written anew

}  // namespace

void core::join(const std::string& topic, const std::string& id) {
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

void core::leave(const std::string& topic, const std::string& id) {
  auto it = held_.find(topic);
  if (it == held_.end() || it->second.members.erase(id) == 0) return;
  if (written_) script(kLeave, {topic, id}, [](auto&, auto&) {});
  if (!it->second.members.empty()) return;
  if (it->second.asked && !subErr_)
    sub_->Command({"UNSUBSCRIBE", TopicChannel(topic)}, [](auto&, auto&) {});
  release(it->second);
  held_.erase(it);
}

// Lets the history reads that wait for the topic's subscription go on.
void core::release(Held& held) {
  auto waiting = std::move(held.waiting);
  held.waiting.clear();
  for (auto& go : waiting) go();
}

void core::subscribe(const std::string& topic, Held& held) {
  held.asked = true;
  held.subscribed = false;
  uint64_t generation = held.generation = ++subscribes_;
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

// Writes this gateway's memberships anew (after a connection is made, or when they were
// removed), in one transaction with its mark of life.
void core::writeMemberships() {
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

// Refreshes this gateway's mark of life and sends the heartbeat that must come back
// through its own subscription: a subscription that died silently shows as silence.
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

}  // namespace tavrin::topics::redis::detail
