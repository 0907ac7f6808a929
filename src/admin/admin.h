#pragma once

// The admin listener's routes: Prometheus metrics, liveness and readiness. They go on a
// router of their own, never on the public one.

#include <functional>
#include <string>

#include "commons/err.h"
#include "net/router.h"

namespace tavrin::admin {

// Mounts GET /metrics, /healthz and /readyz on `router`; every other request gets the
// router's 404. `ready`, when given, is asked by /readyz too: a reason makes it answer 503
// with that reason. `degraded`, when given, is asked next: a reason keeps the answer 200,
// "ready; <reason>" (the gateway serves its clients, something beside them is missing).
void Mount(net::Router& router, std::function<tavrin::Err()> ready = nullptr,
           std::function<tavrin::Err()> degraded = nullptr);

// Starts reporting the process as draining: /readyz answers 503, tavrin_draining is 1.
void SetDraining();

// The metrics page in the text exposition format 0.0.4.
std::string MetricsPage();

}  // namespace tavrin::admin
