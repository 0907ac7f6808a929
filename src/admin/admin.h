#pragma once

// The admin listener's routes: Prometheus metrics, liveness and readiness. They go on a
// router of their own, never on the public one.

#include <string>

#include "net/router.h"

namespace tavrin::admin {

// Mounts GET /metrics, /healthz and /readyz on `router`; every other request gets the
// router's 404.
void Mount(net::Router& router);

// Starts reporting the process as draining: /readyz answers 503, tavrin_draining is 1.
void SetDraining();

// The metrics page in the text exposition format 0.0.4.
std::string MetricsPage();

}  // namespace tavrin::admin
