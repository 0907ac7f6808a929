// The admin routes.

#include "admin/admin.h"

#include "commons/metrics/metrics.h"

namespace tavrin::admin {
namespace {

// GET and HEAD only; anything else is answered as a path without a route.
net::HandlerFunc get(void (*serve)(net::ResponseWriter&)) {
  // The capture is a plain function pointer, so this wrapper suits routes that need just the
  // writer; /readyz carries two callables and therefore repeats the method check in its own
  // lambda.
  return [serve](net::ResponseWriter& w, const net::Request& r) {
    if (r.Method() != "GET" && r.Method() != "HEAD") {
      net::Error(w, "404 page not found", 404);
      return;
    }
    serve(w);
  };
}

void metricsRoute(net::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.Write(MetricsPage());
}

void healthRoute(net::ResponseWriter& w) {
  w.Write("ok");
}

// The order sets the precedence: a draining process answers 503 without asking either callback,
// and `degraded` is asked only once `ready` has given no reason.
void readyRoute(net::ResponseWriter& w, const std::function<tavrin::Err()>& ready,
                const std::function<tavrin::Err()>& degraded) {
  if (metrics::Websocket().draining.Value() != 0) {
    w.WriteHeader(503);
    w.Write("draining");
    return;
  }
  // An empty std::function throws when called, so a callback that was not given is tested first
  // and counts as "no reason".
  if (tavrin::Err reason = ready ? ready() : std::nullopt) {
    w.WriteHeader(503);
    w.Write(*reason);
    return;
  }
  if (tavrin::Err reason = degraded ? degraded() : std::nullopt) {
    w.Write("ready; " + *reason);
    return;
  }
  w.Write("ready");
}

}  // namespace

void Mount(net::Router& router, std::function<tavrin::Err()> ready,
           std::function<tavrin::Err()> degraded) {
  router.Handle("/metrics", get(&metricsRoute));
  router.Handle("/healthz", get(&healthRoute));
  router.Handle("/readyz", [ready = std::move(ready), degraded = std::move(degraded)](
                               net::ResponseWriter& w, const net::Request& r) {
    if (r.Method() != "GET" && r.Method() != "HEAD")
      return net::Error(w, "404 page not found", 404);
    readyRoute(w, ready, degraded);
  });
}

// The flag is the gauge itself, so /readyz and the tavrin_draining metric cannot disagree.
void SetDraining() {
  metrics::Websocket().draining.Set(1);
}

}  // namespace tavrin::admin
