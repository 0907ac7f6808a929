#pragma once

// The fleet broker over Redis: every gateway keeps its connections in a registry that
// expires unless refreshed, and reaches the others through a channel per gateway.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "push/broker.h"

namespace tavrin::push::redis {

struct BrokerOptions {
  std::string address;   // "host:port" ("[::1]:6379" for IPv6), as the configuration checks it
  std::string password;  // AUTH, when not empty
  std::string node;      // this gateway's name in the registry
  // How long this node's entries outlive its last refresh (a gateway that dies vanishes
  // within it); refreshed and checked every third of it, at most every second.
  std::chrono::milliseconds expiry{30000};
  // What this gateway's push routes take (push.MaxMessageSize): a push from another
  // gateway is held to it again.
  int64_t maxMessageSize = 1 << 20;
};

// A broker with a thread of its own for its two Redis connections (commands and the
// subscription); it connects and reconnects by itself from Start on.
std::shared_ptr<Broker> NewRedisBroker(BrokerOptions options);

}  // namespace tavrin::push::redis
