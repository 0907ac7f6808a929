#pragma once

// The diagnostic pages of the backend client's request tracing, for loopback callers only.

#include <string_view>

#include "net/router.h"

namespace tavrin::net {

// Whether a remote host (the remote address without its port) may see the debug pages.
bool IsDebugCaller(std::string_view remoteHost);

// Registers "/debug/requests" and "/debug/events".
void MountDebugPages(Router& router);

}  // namespace tavrin::net
