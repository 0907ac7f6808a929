#pragma once

// The diagnostic pages of the backend client's request tracing, for loopback callers only.

#include <string_view>

#include "net/router.h"

namespace tavrin::net {

// Whether a remote host (the remote address without its port) may see the debug pages.
bool IsDebugCaller(std::string_view remoteHost);

// Who may see the pages: loopback callers only, or every caller that reaches the router
// (for a listener that is itself kept private).
enum class DebugCallers { Loopback, Any };

// Registers "/debug/requests" and "/debug/events".
void MountDebugPages(Router& router, DebugCallers callers = DebugCallers::Loopback);

}  // namespace tavrin::net
