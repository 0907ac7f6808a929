// The loopback-only debug pages of the backend client.

#include "net/debug.h"

#include <string>

#include "commons/trace/trace.h"

namespace tavrin::net {
namespace {

HandlerFunc page(std::string (*render)()) {
  return [render](ResponseWriter& w, const Request& r) {
    if (!IsDebugCaller(r.RemoteHost())) {
      Error(w, "not allowed", 401);
      return;
    }
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
    w.Write(render());
  };
}

}  // namespace

bool IsDebugCaller(std::string_view host) {
  // A dual-stack listener sees IPv4 loopback callers in their IPv6-mapped form.
  if (host.starts_with("::ffff:")) host.remove_prefix(7);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void MountDebugPages(Router& router) {
  router.Handle("/debug/requests", page(&trace::RequestsPage));
  router.Handle("/debug/events", page(&trace::EventsPage));
}

}  // namespace tavrin::net
