// The bare Beast echo server: the baseline for the gateway's path without a backend. It is
// built like the gateway: one io_context per thread, accepted sockets handed round-robin,
// one coroutine per connection, a flat_buffer, one write per message, the same buffer and
// read-limit settings.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdio>
#include <string>

#include "args.h"
#include "asio_types.h"
#include "commands.h"

namespace tavrin::bench {
namespace {

namespace http = beast::http;

// Echoes WebSocket messages over a set of single-threaded loops. RunEchoServer reads the options,
// binds and prints the address, then runs the accept loop on the calling thread; each accepted
// socket goes to a worker loop, where a Session coroutine shakes hands and echoes until an error.
// The coroutines hold the settings, acceptor and loops by reference, so these live in
// RunEchoServer's frame and the worker threads are joined before it returns. A signal or the
// lifetime timer ends the run.
struct EchoSettings {
  int64_t maxMessageSize = 1024;
  int64_t readBufferSize = 4096;
  int64_t writeBufferSize = 4096;
};

// Runs wholly on the one thread of its loop, so the stream needs no lock or strand. Each co_return
// destroys ws and with it the socket.
Task<void> Session(Socket socket, const EchoSettings& settings) {
  Ws ws(std::move(socket));
  {
    // The upgrade request lives only until the handshake is done.
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, kTuple);
    // A plain HTTP request is dropped without a response.
    if (ec || !websocket::is_upgrade(request)) co_return;
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(http::field::server); }));
    // A message above this limit fails the read and ends the session: with the default, 1024 bytes
    // pass and 1025 do not.
    ws.read_message_max(static_cast<size_t>(settings.maxMessageSize));
    ws.write_buffer_bytes(static_cast<size_t>(settings.writeBufferSize));
    // Each echo leaves as a single frame, even when it is larger than the write buffer.
    ws.auto_fragment(false);
    // No handshake or idle timeout and no pings, so a quiet connection stays open.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    auto [aec] = co_await ws.async_accept(request, kTuple);
    if (aec) co_return;
  }

  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, rn] = co_await ws.async_read(buffer, kTuple);
    if (rec) co_return;
    // Answer in the kind received; otherwise a binary message would come back as text.
    ws.text(ws.got_text());
    // The reply is sent straight from the read buffer, which must stay untouched until the write
    // ends. The next read therefore waits for it.
    auto [wec, wn] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec) co_return;
    // Reads append to the buffer. Without this, "a" followed by "b" would be echoed as "a" and
    // then "ab".
    buffer.consume(buffer.size());
  }
}

// The gateway's socket settings: no Nagle delay, keep-alive every 3 minutes.
void SetSocketOptions(Socket& socket) {
  // Errors are ignored: a socket that refuses an option is still served.
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  int period = 180;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

Task<void> AcceptLoop(Acceptor& acceptor, Loops& loops, const EchoSettings& settings) {
  Timer backoff(co_await asio::this_coro::executor);
  for (size_t next = 0;; ++next) {
    // With three loops the targets run 0, 1, 2, 0. A failed accept also uses up a turn.
    asio::io_context& target = loops.At(static_cast<int>(next % loops.Size()));
    // Passing target binds the new socket to that loop's executor from the start.
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    // Closing the acceptor ends the pending accept with this error.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: pause instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    SetSocketOptions(socket);
    asio::co_spawn(target, Session(std::move(socket), settings), asio::detached);
  }
}

}  // namespace

int RunEchoServer(int argc, char** argv) {
  std::string error;
  const std::set<std::string> known = {"listen",           "threads",           "max-message-size",
                                       "read-buffer-size", "write-buffer-size", "lifetime"};
  auto args = Args::Parse(argc, argv, {}, error);
  if (!args) {
    std::fprintf(stderr, "tavrin-bench: %s\n", error.c_str());
    return 2;
  }
  Endpoint endpoint;
  Err err = ParseHostPort(args->Str("listen", "127.0.0.1:0"), true, endpoint);
  // hardware_concurrency may return 0 when the count is unknown; at least one loop is needed.
  int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int threads = static_cast<int>(args->Int("threads", hw, 1, 1024));
  EchoSettings settings;
  settings.maxMessageSize = args->Int("max-message-size", 1024, 1, int64_t{1} << 30);
  settings.readBufferSize = args->Int("read-buffer-size", 4096, 1, int64_t{1} << 30);
  settings.writeBufferSize = args->Int("write-buffer-size", 4096, 8, int64_t{1} << 30);
  double lifetime = args->Seconds("lifetime", 0, 0, 7 * 86400);
  if (!err) err = args->Check(known);
  if (err) {
    std::fprintf(stderr, "tavrin-bench: %s\n", err->c_str());
    return 2;
  }
  RaiseFileLimit();

  // Like the gateway: accepting on a thread of its own, serving on `threads` loops.
  Loops loops(threads);
  asio::io_context acceptContext(1);
  Acceptor acceptor(acceptContext.get_executor());
  tcp::endpoint bindTo(asio::ip::make_address(endpoint.ip), endpoint.port);
  beast::error_code ec;
  // Each step runs only if the one before succeeded, so the first failure is the one reported.
  acceptor.open(bindTo.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(bindTo, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "tavrin-bench: listen on %s:%u: %s\n", endpoint.ip.c_str(), endpoint.port,
                 ec.message().c_str());
    return 1;
  }
  // With port 0, the default, the system picks the port, so it is read back from the socket.
  auto bound = acceptor.local_endpoint();
  std::string shown = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                              : bound.address().to_string();
  std::printf("listening on %s:%u\n", shown.c_str(), bound.port());
  // Stdout is usually fully buffered on a pipe; a script waiting for this line would not see it
  // without the flush.
  std::fflush(stdout);

  asio::signal_set signals(acceptContext, SIGINT, SIGTERM);
  Timer lifetimeTimer(acceptContext.get_executor());
  auto stop = [&] {
    acceptor.close();
    loops.Stop();
    acceptContext.stop();
  };
  signals.async_wait([&](beast::error_code e, int) {
    if (!e) stop();
  });
  if (lifetime > 0) {
    lifetimeTimer.expires_after(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lifetime)));
    lifetimeTimer.async_wait([&](beast::error_code e) {
      if (!e) stop();
    });
  }
  asio::co_spawn(acceptContext, AcceptLoop(acceptor, loops, settings), asio::detached);
  loops.Start();
  acceptContext.run();
  // The work guards keep the loops running even when idle, so Join would block forever on loops
  // that were not stopped.
  loops.Stop();
  loops.Join();
  return 0;
}

}  // namespace tavrin::bench
