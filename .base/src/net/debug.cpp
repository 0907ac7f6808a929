// The loopback-only debug pages of the backend client.

#include "net/debug.h"

#include <string>

#include "commons/trace/trace.h"

namespace tavrin::net {
namespace {

HandlerFunc page(std::string (*render)(), DebugCallers callers) {
  return [render, callers](ResponseWriter& w, const Request& r) {
    if (callers == DebugCallers::Loopback && !IsDebugCaller(r.RemoteHost())) {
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

void MountDebugPages(Router& router, DebugCallers callers) {
  router.Handle("/debug/requests", page(&trace::RequestsPage, callers));
  router.Handle("/debug/events", page(&trace::EventsPage, callers));
}

}  // namespace tavrin::net
