// The TCP listener and the HTTP/1.1 loop of each connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "commons/log/log.h"
#include "commons/text/text.h"
#include "net/exchange.h"
#include "net/serve.h"

namespace tavrin::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Executor;
using detail::FormatEndpoint;
using detail::Socket;

constexpr auto use_task = asio::as_tuple(asio::use_awaitable);
// Request headers: 1 MiB plus 4096 bytes of slack.
constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
// No route here reads a body; a large one ends the connection.
constexpr uint64_t kBodyLimit = 1u << 20;
constexpr int kKeepAliveSeconds = 180;

void SetSocketOptions(Socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int period = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

void AppendDate(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  out.append(buf, n);
}

std::string Serialize(const ResponseWriter& w, bool close, bool head) {
  std::string out;
  out.reserve(256 + w.Body().size());
  int status = w.Status();
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto text = StatusText(status);
  out += text.empty() ? std::string_view("status code") : text;
  out += "\r\n";
  for (const auto& [name, value] : w.Headers()) {
    if (name.empty() || text::EqualFold(name, "Content-Length")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed && !w.Body().empty() && w.GetHeader("Content-Type").empty()) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (w.GetHeader("Date").empty()) {
    out += "Date: ";
    AppendDate(out);
    out += "\r\n";
  }
  if (bodyAllowed) {
    out += "Content-Length: ";
    out += std::to_string(w.Body().size());
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (bodyAllowed && !head) out += w.Body();
  return out;
}

// The reply to a request that could not be read; the connection closes after it.
std::string ParseFailureReply(int status, std::string_view detail = {}) {
  std::string line = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = "HTTP/1.1 " + line +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    line;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain =
        std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  w.SetHeader("Location", location);
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.Method() == "GET") {
    std::string body = "<a href=\"";
    text::AppendHTMLEscaped(body, location);
    body += "\">Moved Permanently</a>.\n\n";
    w.Write(body);
  }
}

// Reads a request straight into a Request: no per-field size cap and nothing that throws.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::shared_ptr<Request> Take(std::string remote) {
    // An upgraded connection keeps its request for life: no spare header slots.
    headers_.shrink_to_fit();
    auto req = std::make_shared<Request>(std::move(method_), std::move(target_),
                                         std::move(headers_), std::move(remote), version_);
    req->SetBody(std::move(body_));
    return req;
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string method_, target_, body_;
  std::vector<Request::Header> headers_;
  int version_ = 11;
};

Task<void> WriteAll(Socket& socket, const std::string& bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), use_task);
}

// What the request loop stops for: a request whose route takes the connection over.
struct UpgradeRequest {
  const UpgradeHandlerFunc* handler = nullptr;
  std::shared_ptr<const Request> request;
  bool keepAlive = true;
};

// The reply to a request that could not be read, or none (the peer just went away).
std::string ReadFailureReply(const error_code& rec) {
  if (rec == http::error::header_limit) return ParseFailureReply(431);
  if (rec == http::error::body_limit) return ParseFailureReply(413);
  if (rec.category() == http::make_error_code(http::error::bad_method).category() &&
      rec != http::error::end_of_stream && rec != http::error::partial_message) {
    return ParseFailureReply(400);
  }
  return {};
}

// What one request that was read leads to.
struct Routed {
  std::optional<UpgradeRequest> upgrade;
  // Sent unless the request is for an upgrade; nothing means the connection just ends.
  std::string reply;
  bool close = false;
};

// Routes one request and runs its plain handler; an upgrade is left to the caller.
Routed Route(RequestParser& parser, Router& router, const std::string& remote) {
  Routed out;
  bool keepAlive = parser.keep_alive();
  std::shared_ptr<const Request> req = parser.Take(remote);
  if (req->Version() == 11 && !req->Has("Host")) {
    out.reply = ParseFailureReply(400, "missing required Host header");
    out.close = true;
    return out;
  }
  ResponseWriter w;
  try {
    std::string clean = req->Method() == "CONNECT" ? req->Path() : CleanPath(req->Path());
    const Router::Route* route = nullptr;
    if (clean != req->Path()) {
      std::string location = EscapePath(clean);
      if (!req->RawQuery().empty()) location += "?" + req->RawQuery();
      Redirect(w, *req, location);
    } else if (route = router.Find(req->Path()); route == nullptr) {
      Error(w, "404 page not found", 404);
    } else if (route->plain) {
      route->plain(w, *req);
    } else {
      out.upgrade = UpgradeRequest{&route->upgrade, std::move(req), keepAlive};
      return out;
    }
  } catch (const std::exception& e) {
    log::Printf("http: panic serving %s: %s", remote, e.what());
    return out;
  } catch (...) {
    log::Printf("http: panic serving %s: %s", remote, "unknown exception");
    return out;
  }
  out.reply = Serialize(w, !keepAlive, req->Method() == "HEAD");
  out.close = !keepAlive;
  return out;
}

// Plain requests one after another, until the connection should end (none) or a request
// is for an upgrade route. Frames are recycled for later frames, so this one is kept
// small (the parser lives on the heap): a large one would hold the connection's
// long-lived frames in oversized blocks.
Task<std::optional<UpgradeRequest>> ServeRequests(Socket& socket, beast::flat_buffer& buffer,
                                                  Router& router, const std::string& remote) {
  for (;;) {
    auto parser = std::make_unique<RequestParser>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kBodyLimit);
    auto [rec, n] = co_await http::async_read(socket, buffer, *parser, use_task);
    if (rec) {
      std::string reply = ReadFailureReply(rec);
      if (!reply.empty()) co_await WriteAll(socket, reply);
      co_return std::nullopt;
    }
    Routed routed = Route(*parser, router, remote);
    if (routed.upgrade) co_return std::move(routed.upgrade);
    if (routed.reply.empty()) co_return std::nullopt;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(routed.reply), use_task);
    if (wec || routed.close) co_return std::nullopt;
  }
}

// The peer's "host:port", or nothing when the connection is already gone.
std::string RemoteOf(const Socket& socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

// One TCP connection: requests until the peer stops, a request cannot be read, a reply
// says close, or an upgrade handler takes the connection over. This frame lives as long
// as the connection, so it holds little.
Task<void> ServeConnection(Socket socket, Router& router) {
  std::string remote = RemoteOf(socket);
  if (remote.empty()) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    std::optional<UpgradeRequest> upgrade = co_await ServeRequests(socket, buffer, router, remote);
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
        log::Printf("http: panic serving %s: %s", remote, e.what());
        ok = false;
      } catch (...) {
        log::Printf("http: panic serving %s: %s", remote, "unknown exception");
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

bool Temporary(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

class TcpListener final : public Listener {
 public:
  TcpListener(unsigned threads) : acceptor_(accept_ctx_), threads_(threads) {}

  Err Open(const std::string& addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return "listen tcp " + addr + ": missing port in address";
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    error_code ec;
    tcp::resolver resolver(accept_ctx_);
    auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return "listen tcp " + addr + ": " + (ec ? ec.message() : "no such host");
    }
    tcp::endpoint ep = results.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen tcp " + addr + ": " + ec.message();
    return std::nullopt;
  }

  std::string Addr() const override {
    error_code ec;
    auto ep = acceptor_.local_endpoint(ec);
    return ec ? std::string() : FormatEndpoint(ep);
  }

  Err Serve(Router& router) override {
    unsigned n = threads_ ? threads_ : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::executor_work_guard<Executor>> guards;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i) {
      workers.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(workers.back()->get_executor()));
    }
    for (auto& w : workers) threads.emplace_back([ctx = w.get()] { ctx->run(); });

    Err result;
    asio::co_spawn(accept_ctx_, AcceptLoop(router, workers, result), asio::detached);
    accept_ctx_.run();

    for (auto& w : workers) w->stop();
    for (auto& t : threads) t.join();
    guards.clear();
    workers.clear();
    return result;
  }

  void Close() override {
    asio::post(accept_ctx_, [this] {
      closed_ = true;
      error_code ec;
      acceptor_.close(ec);
    });
  }

 private:
  Task<void> AcceptLoop(Router& router, std::vector<std::unique_ptr<asio::io_context>>& workers,
                        Err& result) {
    size_t next = 0;
    auto backoff = std::chrono::milliseconds(0);
    for (;;) {
      auto& ctx = *workers[next++ % workers.size()];
      auto [ec, socket] = co_await acceptor_.async_accept(ctx, use_task);
      if (ec) {
        if (closed_) co_return;
        if (Temporary(ec)) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
          if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
          log::Printf("http: Accept error: %s; retrying in %dms", ec.message(), backoff.count());
          // This thread only accepts: sleeping here holds up nothing else.
          std::this_thread::sleep_for(backoff);
          continue;
        }
        result = "accept tcp " + Addr() + ": " + ec.message();
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      SetSocketOptions(socket);
      asio::co_spawn(ctx, ServeConnection(std::move(socket), router), [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::Printf("http: connection failed: %s", ex.what());
        } catch (...) {
          log::Println("http: connection failed");
        }
      });
    }
  }

  asio::io_context accept_ctx_{1};
  tcp::acceptor acceptor_;
  unsigned threads_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<std::unique_ptr<Listener>, Err> Listen(const std::string& addr, ServeOptions options) {
  auto listener = std::make_unique<TcpListener>(options.Threads);
  if (auto err = listener->Open(addr)) return {nullptr, err};
  return {std::move(listener), std::nullopt};
}

Err ListenAndServe(const std::string& addr, Router& router) {
  auto [listener, err] = Listen(addr);
  if (err) return err;
  return listener->Serve(router);
}

}  // namespace tavrin::net
