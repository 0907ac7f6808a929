// The connections' memberships and grants, and the deliveries to them.

#include "commons/metrics/metrics.h"
#include "service_record.h"

namespace tavrin::topics::detail {

// From the fleet, in offset order per topic.
size_t service::Deliver(const std::string& topic, const Publication& publication) {
  auto frame = std::make_shared<const std::string>(Frame(topic, publication));
  std::vector<std::shared_ptr<Client>> live;
  {
    std::lock_guard lock(mtx_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return 0;
    live.reserve(it->second.size());
    for (auto& [id, m] : it->second) {
      if (m->recovering) {
        m->held.emplace_back(publication.offset, frame);
        continue;
      }
      // Already sent: across a fleet the channel may bring a publication a moment after
      // the history read that recovered it (two connections to Redis).
      if (m->last != 0 && publication.offset <= m->last) continue;
      if (m->first == 0) m->first = publication.offset;
      m->last = publication.offset;
      live.push_back(m->client);
    }
  }
  size_t reached = 0;
  for (const auto& client : live) reached += deliver(*client, frame);
  return reached;
}

void service::track(const std::shared_ptr<Client>& client) {
  // Read before the lock: no other module is called while it is held.
  const std::string& id = client->ID();
  const std::vector<std::string>& granted = client->GrantedTopics();
  std::vector<std::string> joined;
  {
    std::lock_guard lock(mtx_);
    connection& c = conns_[id];
    for (const std::string& topic : granted) {
      if (!ValidName(topic)) continue;
      c.granted.insert(topic);
      if (c.topics.size() < options_.maxPerConnection && addMember(client, id, c, topic, false)) {
        joined.push_back(topic);
      }
    }
  }
  for (const std::string& topic : joined) joinFleet(topic, id);
  std::weak_ptr<service> weak = weak_from_this();
  client->OnDisconnect([weak](const std::shared_ptr<Client>& gone) {
    if (auto self = weak.lock()) self->untrack(gone->ID());
  });
}

void service::untrack(const std::string& id) {
  std::vector<std::string> left;
  {
    std::lock_guard lock(mtx_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    for (const std::string& topic : it->second.topics) {
      removeMember(topic, id);
      left.push_back(topic);
    }
    conns_.erase(it);
  }
  for (const std::string& topic : left) leaveFleet(topic, id);
}

// Under the lock. False when the client already holds the topic.
bool service::addMember(const std::shared_ptr<Client>& client, const std::string& id, connection& c,
                        const std::string& topic, bool recovering) {
  if (!c.topics.insert(topic).second) return false;
  metrics::Topics().subscriptions.Inc();
  auto m = std::make_shared<member>();
  m->client = client;
  m->recovering = recovering;
  topics_[topic][id] = std::move(m);
  return true;
}

// Under the lock.
void service::removeMember(const std::string& topic, const std::string& id) {
  auto it = topics_.find(topic);
  if (it == topics_.end()) return;
  if (it->second.erase(id) > 0) metrics::Topics().subscriptions.Dec();
  if (it->second.empty()) topics_.erase(it);
}

// Whether the connection holds its limit of topics, `topic` not among them.
bool service::isFull(const std::string& id, const std::string& topic) {
  std::lock_guard lock(mtx_);
  auto it = conns_.find(id);
  return it != conns_.end() && !it->second.topics.contains(topic) &&
         it->second.topics.size() >= options_.maxPerConnection;
}

// The fleet is told outside the lock, so a leave on another thread (a disconnect, DELETE)
// may come between the membership and its Join, or a join between its end and the Leave:
// whoever tells the fleet looks again and puts it right.
void service::joinFleet(const std::string& topic, const std::string& id) {
  fleet_->Join(topic, id);
  if (!holds(topic, id)) fleet_->Leave(topic, id);
}

void service::leaveFleet(const std::string& topic, const std::string& id) {
  fleet_->Leave(topic, id);
  if (holds(topic, id)) fleet_->Join(topic, id);
}

bool service::holds(const std::string& topic, const std::string& id) {
  std::lock_guard lock(mtx_);
  auto it = topics_.find(topic);
  return it != topics_.end() && it->second.contains(id);
}

bool service::isGranted(const std::string& id, const std::string& topic) {
  std::lock_guard lock(mtx_);
  auto it = conns_.find(id);
  return it != conns_.end() && it->second.granted.contains(topic);
}

// Leaves `topic`; false when the connection did not hold it.
bool service::leave(const std::string& id, const std::string& topic) {
  {
    std::lock_guard lock(mtx_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.topics.erase(topic) == 0) return false;
    removeMember(topic, id);
  }
  leaveFleet(topic, id);
  return true;
}

size_t service::deliver(Client& client, const PushBody& frame) {
  switch (client.PushFrame(frame, options_.limits)) {
    case PushResult::Queued:
      metrics::Topics().deliveries.Inc();
      return 1;
    case PushResult::QueueFull:
      metrics::Topics().droppedQueueFull.Inc();
      return 0;
    case PushResult::Gone:
      metrics::Topics().droppedGone.Inc();
      return 0;
  }
  return 0;
}
}  // namespace tavrin::topics::detail
