#pragma once

// Request tracing of the backend client: bounded rings of recent calls and connection
// events, shown on the loopback-only debug pages.

#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::trace {

// Records one finished backend call. `status` is the gRPC code name ("OK", "Unavailable").
void RecordCall(std::string_view target, std::string_view method,
                std::chrono::steady_clock::duration took, std::string_view status);

// Records a backend connection event ("connection created", "connection closed", ...).
void RecordEvent(std::string_view text);

// The HTML pages.
std::string RequestsPage();
std::string EventsPage();

}  // namespace tavrin::trace
