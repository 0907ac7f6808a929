#pragma once

// The graceful drain: on the first SIGTERM or SIGINT the public listener stops accepting and
// every client closes with 1001 once its calls are answered; the process then exits 0. A
// second signal exits 1 at once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "commons/err.h"

#include "net/serve.h"
#include "server/server.h"

namespace tavrin::drain {

// Installs the drain on `listener` (before it serves). `started` runs first, on the
// accepting thread, when a drain begins. The process exits once no client is left or
// `timeout` has passed, whichever comes first; `ending`, when given, runs just before.
void Install(net::Listener& listener, std::shared_ptr<server::Server> srv,
             std::chrono::seconds timeout, std::function<void()> started,
             std::function<void()> ending = nullptr);

// Files read again on SIGHUP: each hook reads its set and starts using it, or says why it
// cannot and keeps the one it had; connections stay as they are.
class Reloads {
 public:
  virtual ~Reloads() = default;
  // `what` names the files in the log ("auth.JwtKeyFiles"). Before Catch.
  virtual void Add(std::string what, std::function<Err()> hook) = 0;
  // From now on every SIGHUP runs the hooks in turn, on a thread of its own; a failure is
  // logged with its reason and counted in tavrin_reload_failures_total.
  virtual void Catch() = 0;
};

std::unique_ptr<Reloads> NewReloads();

}  // namespace tavrin::drain
