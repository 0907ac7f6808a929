#pragma once

// The graceful drain: on the first SIGTERM or SIGINT the public listener stops accepting and
// every client closes with 1001 once its calls are answered; the process then exits 0. A
// second signal exits 1 at once.

#include <chrono>
#include <functional>

#include "net/serve.h"
#include "server/server.h"

namespace tavrin::drain {

// Installs the drain on `listener` (before it serves). `started` runs first, on the
// accepting thread, when a drain begins. The process exits once no client is left or
// `timeout` has passed, whichever comes first; `ending`, when given, runs just before.
void Install(net::Listener& listener, std::shared_ptr<server::Server> srv,
             std::chrono::seconds timeout, std::function<void()> started,
             std::function<void()> ending = nullptr);

}  // namespace tavrin::drain
