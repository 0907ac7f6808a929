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

// Accepts loopback TCP connections, upgrades each to WebSocket and sends its messages back until a
// read or write fails. RunEchoServer checks the options, binds, prints the bound address and runs
// AcceptLoop on the calling thread; AcceptLoop starts a Session on one of the loops for each
// socket. Session uses EchoSocket to substitute the handshake reply, then echoes through the same
// stream. Sessions hold these settings by reference, so they must outlive the loops. A signal or
// the optional lifetime timer ends the run.
struct EchoSettings {
  int64_t maxMessageSize = 1024;
  int64_t readBufferSize = 4096;
  int64_t writeBufferSize = 4096;
};

// The socket under the echo's WebSocket stream. Beast adds its Server field to the 101 after
// any decorator has run, so the handshake's bytes are dropped and the reply the gateway
// sends (the RFC 6455 fields only) goes out in their place.
class EchoSocket {
 public:
  using executor_type = Executor;

  explicit EchoSocket(Socket socket) : socket_(std::move(socket)) {}
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& socket() { return socket_; }

  // What Beast writes until StopReplacing is dropped; `reply` goes out once instead.
  void ReplaceWrites(std::string reply) {
    reply_ = std::move(reply);
    replacing_ = true;
  }
  void StopReplacing() { replacing_ = false; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (!replacing_) {
            socket_.async_write_some(buffers, std::move(handler));
            return;
          }
          // Beast must believe that its own bytes were written, or it would try to send the rest.
          // If it offers 180 bytes while the reply is 129 long, the handler is still told 180.
          size_t n = asio::buffer_size(buffers);
          // The reply has already gone out, so further handshake bytes are dropped but reported as
          // written. The completion is posted because a handler must not run inside the call that
          // starts the operation.
          if (reply_.empty()) {
            asio::post(socket_.get_executor(),
                       beast::bind_front_handler(std::move(handler), beast::error_code{}, n));
            return;
          }
          asio::async_write(
              socket_, asio::buffer(reply_),
              [this, n, h = std::move(handler)](beast::error_code ec, size_t) mutable {
                // Freed, not kept for the connection's life.
                reply_ = std::string();
                std::move(h)(ec, ec ? 0 : n);
              });
        },
        token, buffers);
  }

 private:
  Socket socket_;
  bool replacing_ = false;
  // A member so that it stays valid while async_write runs; empty also means that it has been
  // sent.
  std::string reply_;
};

// Beast's WebSocket code finds this and async_teardown by argument-dependent lookup, since
// EchoSocket is not a socket type it knows.
void beast_close_socket(EchoSocket& s) {
  beast::error_code ec;
  s.socket().close(ec);
}

template <typename Handler>
void async_teardown(beast::role_type role, EchoSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

// Each co_return destroys the stream, which closes the connection.
Task<void> Session(Socket socket, const EchoSettings& settings) {
  websocket::stream<EchoSocket> ws(std::move(socket));
  {
    // The upgrade request lives only until the handshake is done.
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // Read from the TCP socket directly, because the client's key is needed to build the reply
    // before the accept starts.
    auto [ec, n] = co_await http::async_read(ws.next_layer().socket(), buffer, request, kTuple);
    if (ec || !websocket::is_upgrade(request)) co_return;
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, request[http::field::sec_websocket_key]);
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    reply.append(accept.data(), accept.size()).append("\r\n\r\n");
    // A longer message makes async_read fail, which ends the session.
    ws.read_message_max(static_cast<size_t>(settings.maxMessageSize));
    ws.write_buffer_bytes(static_cast<size_t>(settings.writeBufferSize));
    // Sends each message as a single frame, whatever the write buffer's size.
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // Replacement covers only the accept. Left on afterwards, it would swallow the echoed messages
    // too.
    ws.next_layer().ReplaceWrites(std::move(reply));
    auto [aec] = co_await ws.async_accept(request, kTuple);
    ws.next_layer().StopReplacing();
    if (aec) co_return;
  }

  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, rn] = co_await ws.async_read(buffer, kTuple);
    if (rec) co_return;
    // Keeps the incoming kind; otherwise a binary message would go back as text.
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), kTuple);
    if (wec) co_return;
    // async_read appends to the buffer, so without this the next echo would repeat the earlier
    // message.
    buffer.consume(buffer.size());
  }
}

// The gateway's socket settings: no Nagle delay, keep-alive every 3 minutes.
void SetSocketOptions(Socket& socket) {
  // Failures land here and are ignored: a connection is served even if an option can't be set.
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
    // With 3 loops the order is 0, 1, 2, 0. A failed accept uses up its turn as well.
    asio::io_context& target = loops.At(static_cast<int>(next % loops.Size()));
    // Passing the target context ties the new socket to that loop, though the accept itself
    // completes on this one.
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    // Closing the acceptor cancels the pending accept; this is the loop's normal way out.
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

// Returns 2 for bad options, 1 when it can't listen and 0 after a stop.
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
  // hardware_concurrency may return 0 when the count is unknown.
  int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int threads = static_cast<int>(args->Int("threads", hw, 1, 1024));
  EchoSettings settings;
  settings.maxMessageSize = args->Int("max-message-size", 1024, 1, int64_t{1} << 30);
  settings.readBufferSize = args->Int("read-buffer-size", 4096, 1, int64_t{1} << 30);
  // The minimum is 8 because Beast's write_buffer_bytes throws below that.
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
  acceptor.open(bindTo.protocol(), ec);
  // Each step runs only if the previous one succeeded, so ec keeps the first failure. Address
  // reuse must be set before bind to have an effect.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(bindTo, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "tavrin-bench: listen on %s:%u: %s\n", endpoint.ip.c_str(), endpoint.port,
                 ec.message().c_str());
    return 1;
  }
  // With port 0 the system picks the port, so the real one is read back for printing.
  auto bound = acceptor.local_endpoint();
  std::string shown = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                              : bound.address().to_string();
  std::printf("listening on %s:%u\n", shown.c_str(), bound.port());
  // Piped stdout is buffered, so a process waiting for this line would not see it otherwise.
  std::fflush(stdout);

  asio::signal_set signals(acceptContext, SIGINT, SIGTERM);
  Timer lifetimeTimer(acceptContext.get_executor());
  // Both callers run on acceptContext, which only this thread runs, so they can't overlap.
  auto stop = [&] {
    acceptor.close();
    loops.Stop();
    acceptContext.stop();
  };
  signals.async_wait([&](beast::error_code e, int) {
    if (!e) stop();
  });
  // The default of 0 means no time limit.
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
  loops.Stop();
  // Waits for the loop threads before settings, a local of this function, goes away.
  loops.Join();
  return 0;
}

}  // namespace tavrin::bench
