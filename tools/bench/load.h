#pragma once

// What the WebSocket load drivers of the bench share: the state of one run seen by every
// connection, opening a connection, waiting and ending a run.

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "args.h"
#include "asio_types.h"

namespace tavrin::bench {

// The part of a run every connection of it reads or counts in; the window is written before
// the connections are let through only.
struct RunState {
  WsUrl url;
  Clock::time_point measureFrom;
  Clock::time_point end;
  std::atomic<bool> abort{false};
  std::atomic<int64_t> ready{0};
  std::atomic<int64_t> failed{0};
  std::atomic<int64_t> live{0};
};

// Prints "tavrin-bench[ COMMAND]: MESSAGE" and gives the usage exit status.
int Fail(const std::string& message, const char* command = nullptr);

// Connects and shakes hands; `source`, when given, is the local address to connect from: one
// address has only the ephemeral ports for as many connections to one server.
Task<beast::error_code> OpenWs(Ws& ws, const WsUrl& url,
                               std::optional<asio::ip::address> source = std::nullopt);

// Waits until `done()` holds or `limit` passes; returns whether it held.
template <class Pred>
bool WaitFor(Pred done, Clock::duration limit) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Ends the run: lets the loops drain until no connection is live or five seconds passed,
// then drops what is left.
void Finish(Loops& loops, RunState& run);

}  // namespace tavrin::bench
