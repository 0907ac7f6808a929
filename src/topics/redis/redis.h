#pragma once

// Topics across a fleet over the push broker's Redis: offsets and history in Redis, each
// gateway subscribed to the channels of the topics it holds members of, memberships that
// expire with the gateway unless refreshed.

#include <memory>

#include "push/redis/redis.h"
#include "topics/fleet.h"

namespace tavrin::topics::redis {

struct FleetOptions {
  // The same Redis, Sentinels, TLS, ACL user and password as the push broker, this gateway's
  // node name and the lifetime of its entries; `maxMessageSize` holds what comes from another
  // gateway to the size this one's routes take.
  push::redis::BrokerOptions redis;
  HistoryOptions history;
};

// A fleet with a thread of its own for its two Redis connections (commands and the
// subscriptions); it connects and reconnects by itself from Start on.
std::shared_ptr<Fleet> NewRedisFleet(FleetOptions options);

}  // namespace tavrin::topics::redis
