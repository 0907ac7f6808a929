// What the WebSocket load drivers of the bench share.

#include "load.h"

#include <cstdio>

namespace tavrin::bench {

namespace {

// Time allowed after the load ends for the closing handshakes before everything is dropped.
constexpr auto kCloseGrace = std::chrono::seconds(5);

}  // namespace

int Fail(const std::string& message, const char* command) {
  if (command) {
    std::fprintf(stderr, "tavrin-bench %s: %s\n", command, message.c_str());
  } else {
    std::fprintf(stderr, "tavrin-bench: %s\n", message.c_str());
  }
  return 2;
}

Task<beast::error_code> OpenWs(Ws& ws, const WsUrl& url, std::optional<asio::ip::address> source) {
  tcp::endpoint endpoint(asio::ip::make_address(url.endpoint.ip), url.endpoint.port);
  if (source) {
    beast::error_code bec;
    ws.next_layer().open(endpoint.protocol(), bec);
    if (!bec) ws.next_layer().bind(tcp::endpoint(*source, 0), bec);
    if (bec) co_return bec;
  }
  auto [ec] = co_await ws.next_layer().async_connect(endpoint, kTuple);
  if (ec) co_return ec;
  ws.next_layer().set_option(tcp::no_delay(true), ec);
  ws.read_message_max(1 << 20);
  auto [hec] = co_await ws.async_handshake(url.hostHeader, url.target, kTuple);
  co_return hec;
}

void Finish(Loops& loops, RunState& run) {
  loops.Release();
  if (!WaitFor([&] { return run.live.load() == 0; }, kCloseGrace)) loops.Stop();
  loops.Join();
}

}  // namespace tavrin::bench
