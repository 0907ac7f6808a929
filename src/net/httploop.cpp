// The HTTP/1.1 loop of each connection: requests read under the port's deadline, routed,
// answered in turn, until the connection ends or an upgrade handler takes it over.

// GCC 12 with the sanitizers sees Beast's boost::none content length as maybe uninitialised
// where put() is inlined here; it is a known false report about boost::optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "net/httploop.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <optional>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "net/parse.h"

namespace tavrin::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_task = asio::as_tuple(asio::use_awaitable);

Task<void> WriteAll(Socket& socket, const std::string& bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), use_task);
}

// Closes the connection when a request head is not complete in time. The timer's handler
// may already be queued when the head arrives: a generation tells it it came too late.
class HeadDeadline {
 public:
  HeadDeadline(Socket& socket, std::chrono::nanoseconds timeout, bool counted)
      : state_(std::make_shared<State>(State{&socket, counted})),
        timer_(socket.get_executor()),
        timeout_(timeout) {}
  ~HeadDeadline() { state_->socket = nullptr; }
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  void Arm() {
    timer_.expires_after(timeout_);
    timer_.async_wait([state = state_, generation = state_->generation](error_code ec) {
      if (ec || !state->socket || state->generation != generation) return;
      state->fired = true;
      // Counted before the close, so whoever sees the connection end also sees it counted.
      if (state->counted) metrics::Websocket().handshakeTimeouts.Inc();
      error_code ignored;
      state->socket->close(ignored);
    });
  }
  void Disarm() {
    ++state_->generation;
    timer_.cancel();
  }
  bool Fired() const { return state_->fired; }

 private:
  struct State {
    Socket* socket;
    bool counted;
    uint64_t generation = 0;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Executor>
      timer_;
  std::chrono::nanoseconds timeout_;
};

// What a fresh connection's first read asks for, as the HTTP reader would.
constexpr size_t kFirstRead = 512;

// Parses what the peer has sent already, reading once without waiting when nothing is
// buffered; the head is then often complete before any timer is armed. Errors as the
// HTTP reader reports them.
error_code ParseArrived(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser) {
  if (buffer.size() == 0) {
    auto space = buffer.prepare(kFirstRead);
    ssize_t n;
    do {
      n = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return http::error::end_of_stream;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return error_code(errno, asio::error::get_system_category());
    }
    buffer.commit(static_cast<size_t>(n));
  }
  error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  return ec == http::error::need_more ? error_code() : ec;
}

// Plain requests one after another, until the connection should end (none) or a request
// is for an upgrade route. Frames are recycled for later frames, so this one is kept
// small (the parser lives on the heap): a large one would hold the connection's
// long-lived frames in oversized blocks.
Task<std::optional<UpgradeRequest>> ServeRequests(Socket& socket, beast::flat_buffer& buffer,
                                                  const PortSettings& port,
                                                  const std::string& remote,
                                                  std::unique_ptr<HeadDeadline>& deadline,
                                                  ConnectionCap::Slot* slot) {
  for (;;) {
    auto parser = std::make_unique<RequestParser>(port.bodyLimit);
    if (slot) slot->idle = true;
    // The whole request under the deadline when the port has one: a body that trickles in
    // holds the connection no longer than a head would. Read here rather than in a
    // coroutine of its own: a request costs one frame less.
    error_code rec;
    if (port.headTimeout.count() > 0) {
      rec = ParseArrived(socket, buffer, *parser);
      if (!rec && !parser->is_done()) {
        if (!deadline) {
          deadline = std::make_unique<HeadDeadline>(socket, port.headTimeout, port.countTimeouts);
        }
        deadline->Arm();
        if (!parser->is_header_done()) {
          auto [hec, hn] = co_await http::async_read_header(socket, buffer, *parser, use_task);
          rec = hec;
        }
        if (!rec && !parser->is_done()) {
          auto [bec, bn] = co_await http::async_read(socket, buffer, *parser, use_task);
          rec = bec;
        }
        deadline->Disarm();
        if (deadline->Fired()) rec = asio::error::timed_out;
      }
    }
    if (!rec && !parser->is_done()) {
      auto [bec, bn] = co_await http::async_read(socket, buffer, *parser, use_task);
      rec = bec;
    }
    if (slot) {
      slot->idle = false;
      slot->served = true;
    }
    if (rec) {
      std::string reply = ReadFailureReply(rec);
      if (!reply.empty()) co_await WriteAll(socket, reply);
      co_return std::nullopt;
    }
    Routed routed = detail::Route(*parser, *port.router, remote);
    if (routed.upgrade) co_return std::move(routed.upgrade);
    if (routed.reply.empty()) co_return std::nullopt;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(routed.reply), use_task);
    if (wec || routed.close) co_return std::nullopt;
  }
}

// Leaves the connection's slot of a capped port when the connection ends.
struct SlotGuard {
  std::shared_ptr<ConnectionCap::Slot> slot;
  ~SlotGuard() {
    if (slot) ConnectionCap::Leave(slot);
  }
};

}  // namespace

// This frame lives as long as the connection, so it holds little.
Task<void> ServeConnection(Socket socket, std::string remote, const PortSettings& port,
                           std::shared_ptr<ConnectionCap::Slot> slot) {
  SlotGuard guard{std::move(slot)};
  if (guard.slot) ConnectionCap::Enter(*guard.slot, socket);
  beast::flat_buffer buffer;
  // Made when a head has to be waited for.
  std::unique_ptr<HeadDeadline> deadline;
  for (;;) {
    std::optional<UpgradeRequest> upgrade =
        co_await ServeRequests(socket, buffer, port, remote, deadline, guard.slot.get());
    if (!upgrade) break;
    bool buffered = buffer.size() > 0;
    // An upgraded connection keeps no HTTP buffer.
    if (!buffered) buffer = beast::flat_buffer();
    bool ok = true;
    std::string reply;
    {
      // On the heap, to keep this frame small (see ServeRequests).
      auto exchangeBox = std::make_unique<detail::HttpExchange>(socket, upgrade->request, buffered);
      detail::HttpExchange& exchange = *exchangeBox;
      try {
        co_await (*upgrade->handler)(exchange);
      } catch (const std::exception& e) {
        log::PrintfWith({{"address", remote}, {"error", e.what()}}, "http: panic serving %s: %s",
                        remote, e.what());
        ok = false;
      } catch (...) {
        log::PrintfWith({{"address", remote}, {"error", "unknown exception"}},
                        "http: panic serving %s: %s", remote, "unknown exception");
        ok = false;
      }
      if (exchange.Hijacked()) co_return;
      if (ok) reply = Serialize(exchange.Writer(), !upgrade->keepAlive, false);
    }
    if (!ok) break;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), use_task);
    if (wec || !upgrade->keepAlive) break;
  }
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace tavrin::net::detail
