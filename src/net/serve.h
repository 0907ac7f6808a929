#pragma once

// The HTTP/1.1 server: one io_context per hardware thread, accepted sockets handed to them
// in turn, one coroutine per TCP connection. No read, write or idle time-outs; TCP
// keep-alive with a 3-minute period; request headers limited to 1 MiB + 4096 bytes.

#include <memory>
#include <string>
#include <utility>

#include "commons/err.h"
#include "net/router.h"

namespace tavrin::net {

// A bound TCP listener.
class Listener {
 public:
  virtual ~Listener() = default;
  // The bound address as "host:port" (the real port when port 0 was asked for).
  virtual std::string Addr() const = 0;
  // Accepts and serves connections with `router` until Close() or until accepting fails
  // for good; returns that failure (none after Close()). Call once. On return every
  // connection has been stopped.
  virtual Err Serve(Router& router) = 0;
  // Stops Serve; safe from any thread.
  virtual void Close() = 0;
};

struct ServeOptions {
  // Worker threads, each with its own io_context; 0 means hardware_concurrency.
  unsigned Threads = 0;
};

// Listens on "host:port" (an IPv6 host in brackets: "[::1]:8080"; port 0 picks one).
std::pair<std::unique_ptr<Listener>, Err> Listen(const std::string& addr,
                                                 ServeOptions options = {});

// Listen, then Serve: blocks and returns only when listening or accepting fails.
Err ListenAndServe(const std::string& addr, Router& router);

}  // namespace tavrin::net
