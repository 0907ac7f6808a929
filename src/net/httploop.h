#pragma once

// Internal to src/net: the HTTP/1.1 loop of one accepted connection (httploop.cpp), which
// the listener (listener.cpp) spawns on the connection's context.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "net/conncap.h"
#include "net/exchange.h"
#include "net/router.h"
#include "net/task.h"

namespace tavrin::net::detail {

// How the connections of one address are served.
struct PortSettings {
  Router* router;
  // For a request's head and body together.
  std::chrono::nanoseconds headTimeout;
  // Head time-outs count in the metric (the public port's).
  bool countTimeouts;
  uint64_t bodyLimit;
};

// One TCP connection: requests until the peer stops, a request cannot be read, a reply
// says close, or an upgrade handler takes the connection over.
Task<void> ServeConnection(Socket socket, std::string remote, const PortSettings& port,
                           std::shared_ptr<ConnectionCap::Slot> slot);

}  // namespace tavrin::net::detail
