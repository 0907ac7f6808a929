#pragma once

// The fleet broker over Redis: every gateway keeps its connections in a registry that
// expires unless refreshed, and reaches the others through a channel per gateway.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "push/broker.h"

namespace tavrin::push::redis {

struct BrokerOptions {
  // "host:port" ("[::1]:6379" for IPv6), as the configuration checks it; a name is resolved
  // again at every reconnection. Empty with `sentinels`.
  std::string address;
  std::string password;  // AUTH, when not empty
  std::string node;      // this gateway's name in the registry
  // How long this node's entries outlive its last refresh (a gateway that dies vanishes
  // within it); refreshed and checked every third of it, at most every second.
  std::chrono::milliseconds expiry{30000};
  // What this gateway's push routes take (push.MaxMessageSize): a push from another
  // gateway is held to it again.
  int64_t maxMessageSize = 1 << 20;
  std::string user;  // the ACL user of AUTH
  // Asked for the password at every connection, when set (a rotated file is read again).
  std::function<Err(std::string&)> readPassword;
  // TLS to Redis and the Sentinels when the CA file is set; read again at every connection.
  std::string tlsCaFile, tlsCertFile, tlsKeyFile, tlsServerName;
  // Sentinels ("host:port") asked for the primary of `masterName` instead of `address`.
  std::vector<std::string> sentinels;
  std::string masterName = "tavrin";
  std::function<Err(std::string&)> readSentinelPassword;
};

// The start-up line's words for the broker: "redis host:port" or "sentinel tavrin via 3
// sentinels", then ", TLS" and the ACL user when set; never a password.
std::string Describe(const BrokerOptions& options);

// A broker with a thread of its own for its two Redis connections (commands and the
// subscription); it connects and reconnects by itself from Start on.
std::shared_ptr<Broker> NewRedisBroker(BrokerOptions options);

}  // namespace tavrin::push::redis
