#pragma once

// The HTTP/1.1 server: one io_context per usable CPU, each accepting on the listening socket
// and serving what it accepts (or, with SpreadConnections, handing it to the context given
// the fewest connections so far), one coroutine per TCP connection. No read or write time-outs;
// the request head has HandshakeTimeout when one is set (from accept and from the end of each
// response); TCP keep-alive with a 3-minute period; request headers limited to 1 MiB + 4096
// bytes, bodies to 64 KiB on the first address and 1 MiB on the others.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commons/err.h"
#include "net/handed.h"
#include "net/router.h"

namespace tavrin::net {

// What the connections of an address besides the first one get.
struct PortOptions {
  // As ServeOptions::HandshakeTimeout.
  std::chrono::nanoseconds HandshakeTimeout{0};
  // Open connections at most: at the cap a new connection closes the oldest one that waits
  // for a request, or is closed itself when every one is in the middle of one. Zero: no cap.
  size_t MaxConnections = 0;
  // Largest request body read; a larger one is answered 413 and the connection closed.
  uint64_t MaxBodyBytes = 1 << 20;
};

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

  // Also accepts on "host:port" with `router`, served by the same threads; its head
  // time-outs are not counted with the first address's. Call before Serve.
  virtual Err ListenAlso(const std::string& addr, Router& router, PortOptions options) = 0;
  // The same for a listening socket handed over, which the listener owns from then on.
  virtual Err AdoptAlso(const HandedSocket& socket, Router& router, PortOptions options) = 0;
  // Closes the first address only, so the kernel refuses new connections there (or, for a
  // handed socket, queues them for whoever else holds it); the connections it has and the
  // other addresses stay. Safe from any thread.
  virtual void StopAccepting() = 0;
  // Runs `handler` on the signal thread for every SIGTERM and SIGINT while serving; needs
  // ServeOptions::CatchTerminate. Call before Serve.
  virtual void OnTerminate(std::function<void(int signal)> handler) = 0;
};

struct ServeOptions {
  // Worker threads, each with its own io_context; 0 means UsableCpus().
  unsigned Threads = 0;
  // Time a connection has to deliver a complete request, head and body, counted from accept
  // and again from the end of each response; past it the connection is closed. Zero: none.
  // The first address reads bodies of up to 64 KiB.
  std::chrono::nanoseconds HandshakeTimeout{0};
  // SIGTERM and SIGINT are caught from before the address listens (none is lost to the
  // default action) and handed to OnTerminate's handler while serving.
  bool CatchTerminate = false;
  // Each accepted connection goes to the context given the fewest connections so far (the
  // accepting one on a tie), so that open connections spread evenly over the threads;
  // otherwise the thread that accepted it serves it. Spreading touches every thread's
  // allocator arena, each of which keeps some freed memory from the system.
  bool SpreadConnections = false;
};

// Listens on "host:port" (an IPv6 host in brackets: "[::1]:8080"; port 0 picks one).
std::pair<std::unique_ptr<Listener>, Err> Listen(const std::string& addr,
                                                 ServeOptions options = {});

// Serves a listening socket handed over instead of binding one; owns it from then on.
std::pair<std::unique_ptr<Listener>, Err> Adopt(const HandedSocket& socket,
                                                ServeOptions options = {});

}  // namespace tavrin::net
