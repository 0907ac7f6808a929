// The WebSocket upgrade and the Connection over a Beast stream.

#include "net/websocket.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/exchange.h"

namespace tavrin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace detail {

// A server's close frame carrying a code and no text.
using CloseFrame = std::array<unsigned char, 4>;

CloseFrame MakeCloseFrame(uint16_t code) {
  return {0x88, 0x02, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
}

// The stream under the WebSocket layer: the TCP socket, with a teardown of our own so a
// peer that never closes its side cannot hold the connection after a close handshake, and
// with the handshake reply replaced by ours (Beast's carries a Server field).
class WsSocket {
 public:
  using executor_type = Executor;

  explicit WsSocket(Socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& socket() { return socket_; }

  // While set, what Beast writes is dropped and `reply` goes out instead, once.
  void ReplaceWrites(std::shared_ptr<std::string> reply) {
    replacing_ = true;
    reply_ = std::move(reply);
  }
  void StopReplacing() {
    replacing_ = false;
    reply_.reset();
  }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The next write of exactly `frame` sends `instead` (as long) in its place.
  void SubstituteFrame(const CloseFrame& frame, const CloseFrame& instead) {
    substitute_ = Substitution{frame, instead};
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          if (substitute_ && Matches(buffers, substitute_->frame)) {
            auto frame = std::make_shared<CloseFrame>(substitute_->instead);
            substitute_.reset();
            asio::async_write(socket_, asio::buffer(*frame),
                              [frame, h = std::move(handler)](error_code ec, size_t n) mutable {
                                std::move(h)(ec, n);
                              });
            return;
          }
          if (!replacing_) {
            socket_.async_write_some(buffers, std::move(handler));
            return;
          }
          size_t n = asio::buffer_size(buffers);
          if (!reply_) {
            asio::post(socket_.get_executor(),
                       beast::bind_front_handler(std::move(handler), error_code{}, n));
            return;
          }
          auto reply = std::move(reply_);
          asio::async_write(socket_, asio::buffer(*reply),
                            [reply, n, h = std::move(handler)](error_code ec, size_t) mutable {
                              std::move(h)(ec, ec ? 0 : n);
                            });
        },
        token, buffers);
  }

 private:
  struct Substitution {
    CloseFrame frame, instead;
  };

  template <typename Buffers>
  static bool Matches(const Buffers& buffers, const CloseFrame& frame) {
    if (asio::buffer_size(buffers) != frame.size()) return false;
    CloseFrame head;
    asio::buffer_copy(asio::buffer(head), buffers);
    return head == frame;
  }

  Socket socket_;
  bool replacing_ = false;
  std::shared_ptr<std::string> reply_;
  std::optional<Substitution> substitute_;
};

void beast_close_socket(WsSocket& s) {
  error_code ec;
  s.socket().close(ec);
}

void teardown(beast::role_type, WsSocket& s, error_code& ec) {
  s.socket().close(ec);
}

// Half-closes, reads what the peer still sends until it closes (for at most a second, so
// our close frame is not lost to a reset), then closes.
inline Task<void> Drain(Socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer(
      s.get_executor(), std::chrono::seconds(1));
  timer.async_wait([&s](error_code ec) {
    if (!ec) s.cancel(ec);
  });
  char buf[512];
  for (;;) {
    auto [rec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
  }
  timer.cancel();
  s.close(ec);
}

template <typename Handler>
void async_teardown(beast::role_type, WsSocket& s, Handler&& handler) {
  asio::co_spawn(s.get_executor(), Drain(s.socket()),
                 [h = std::forward<Handler>(handler)](std::exception_ptr) mutable {
                   std::move(h)(error_code{});
                 });
}

}  // namespace detail

namespace {

using detail::Executor;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
constexpr auto use_task = asio::as_tuple(asio::use_awaitable);
constexpr size_t kIdleReadSize = 256;

ConnError Failure(std::string text) {
  ConnError err;
  err.Message = std::move(text);
  return err;
}

// A deadline as a timer that closes the socket when it fires while its operation is
// pending. Moving it later costs nothing: the timer re-arms itself when it fires early.
struct Deadline {
  explicit Deadline(const Executor& ex) : timer(ex) {}
  Timer timer;
  TimePoint at = TimePoint::max();
  unsigned gen = 0;
  bool waiting = false;
  bool active = false;
  bool expired = false;
};

class WsConn final : public Connection, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(detail::Socket socket, const UpgradeOptions& options)
      : ws_(std::move(socket)),
        rd_(ws_.get_executor()),
        wr_(ws_.get_executor()),
        ctl_(ws_.get_executor()) {
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(static_cast<size_t>(std::max<int64_t>(8, options.WriteBufferSize)));
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && pong_) pong_(payload);
      if (kind == websocket::frame_type::close) CheckCloseCode();
    });
  }

  Task<Err> Accept(std::string key) {
    auto self = shared_from_this();
    // Beast answers the handshake; the checks already passed, so hand it a request that
    // passes its own (stricter) ones, and put the real accept key in the reply.
    websocket::request_type req;
    req.version(11);
    req.method(beast::http::verb::get);
    req.target("/");
    req.set(beast::http::field::host, "localhost");
    req.set(beast::http::field::connection, "upgrade");
    req.set(beast::http::field::upgrade, "websocket");
    req.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(beast::http::field::sec_websocket_version, "13");
    auto reply = std::make_shared<std::string>(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(key) + "\r\n\r\n");
    ws_.next_layer().ReplaceWrites(std::move(reply));
    auto [ec] = co_await ws_.async_accept(req, use_task);
    ws_.next_layer().StopReplacing();
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  Err Close() override {
    auto ex = ws_.get_executor();
    if (ex.running_in_this_thread()) {
      CloseNow();
    } else {
      asio::post(ex, [self = shared_from_this()] { self->CloseNow(); });
    }
    return std::nullopt;
  }

  // No coroutine of its own: the awaiting coroutine is resumed straight from the read's
  // completion, so neither an idle connection nor a message keeps a frame for it.
  Task<Message> NextMessage() override {
    auto initiation = [this](auto completion) { StartRead(std::move(completion)); };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Message)>(initiation,
                                                                              asio::use_awaitable);
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    pong_ = std::move(handler);
  }

  Err SetReadDeadline(TimePoint deadline) override {
    Move(rd_, deadline);
    return std::nullopt;
  }

  void SetReadLimit(int64_t limit) override {
    // Zero or less means no limit, as zero does to Beast.
    ws_.read_message_max(limit > 0 ? static_cast<size_t>(limit) : 0);
  }

  Err SetWriteDeadline(TimePoint deadline) override {
    Move(wr_, deadline);
    return std::nullopt;
  }

  Task<std::optional<ConnError>> WriteControl(int type, std::string_view payload,
                                              TimePoint deadline) override {
    auto self = shared_from_this();
    if (type == CloseMessage) co_return co_await WriteClose(payload);
    if (type != PingMessage && type != PongMessage) {
      co_return Failure("websocket: bad write message type");
    }
    if (payload.size() > 125) co_return Failure("websocket: invalid control frame");
    ctl_.at = deadline;
    if (auto err = Check(ctl_, controlling_)) co_return err;
    controlling_ = true;
    Begin(ctl_);
    websocket::ping_data data(payload.data(), payload.size());
    error_code ec;
    if (type == PingMessage) {
      std::tie(ec) = co_await ws_.async_ping(data, use_task);
    } else {
      std::tie(ec) = co_await ws_.async_pong(data, use_task);
    }
    controlling_ = false;
    ctl_.active = false;
    if (ec) co_return WriteError(ec, ctl_);
    co_return std::nullopt;
  }

  // Beast keeps a close apart from a pending ping, so it has a flag of its own; it has no
  // deadline (whoever closes bounds the wait).
  Task<std::optional<ConnError>> WriteClose(std::string_view payload) {
    if (payload.size() > 125 || payload.size() == 1) {
      co_return Failure("websocket: invalid control frame");
    }
    if (closed_) co_return Failure("use of closed network connection");
    if (closing_) co_return Failure("websocket: concurrent operation of one kind");
    closing_ = true;
    websocket::close_reason reason;
    if (payload.size() >= 2) {
      reason.code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
      reason.reason.assign(payload.data() + 2, payload.size() - 2);
    }
    auto [ec] = co_await ws_.async_close(reason, use_task);
    closing_ = false;
    if (ec) co_return Failure(closed_ ? "use of closed network connection" : ec.message());
    co_return std::nullopt;
  }

  // Like NextMessage, without a coroutine of its own.
  Task<std::optional<ConnError>> WriteMessage(int type, std::string_view payload) override {
    auto initiation = [this, type, payload](auto completion) {
      StartWrite(type, payload, std::move(completion));
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<ConnError>)>(
        initiation, asio::use_awaitable);
  }

 private:
  // Completes an operation that could not start, never from inside its initiation.
  template <typename Completion, typename Result>
  void CompleteLater(Completion completion, Result result) {
    asio::post(ws_.get_executor(),
               [completion = std::move(completion), result = std::move(result)]() mutable {
                 std::move(completion)(std::move(result));
               });
  }

  template <typename Completion>
  void StartRead(Completion completion) {
    // An idle connection keeps no more than the small first read needs.
    buffer_.clear();
    if (buffer_.capacity() > 2 * kIdleReadSize) buffer_.shrink_to_fit();
    if (auto err = Check(rd_, reading_)) {
      CompleteLater(std::move(completion), Message{0, {}, std::move(err)});
      return;
    }
    reading_ = true;
    Begin(rd_);
    // Beast sizes the buffer before it waits; a small first read keeps that small on an
    // idle connection, and the rest of a longer message follows at once.
    ws_.async_read_some(
        buffer_, kIdleReadSize,
        [self = shared_from_this(), completion = std::move(completion)](
            error_code ec, size_t) mutable { self->ReadRest(ec, std::move(completion)); });
  }

  template <typename Completion>
  void ReadRest(error_code ec, Completion completion) {
    if (ec || ws_.is_message_done()) {
      FinishRead(ec, std::move(completion));
      return;
    }
    ws_.async_read(buffer_, [self = shared_from_this(), completion = std::move(completion)](
                                error_code ec, size_t) mutable {
      self->FinishRead(ec, std::move(completion));
    });
  }

  template <typename Completion>
  void FinishRead(error_code ec, Completion completion) {
    reading_ = false;
    rd_.active = false;
    if (ec) {
      std::move(completion)(Message{0, {}, ReadError(ec)});
      return;
    }
    auto data = buffer_.data();
    std::move(completion)(Message{
        ws_.got_text() ? TextMessage : BinaryMessage,
        std::string_view(static_cast<const char*>(data.data()), data.size()), std::nullopt});
  }

  template <typename Completion>
  void StartWrite(int type, std::string_view payload, Completion completion) {
    std::optional<ConnError> refused;
    if (type != TextMessage && type != BinaryMessage) {
      refused = Failure("websocket: bad write message type");
    } else {
      refused = Check(wr_, writing_);
    }
    if (refused) {
      CompleteLater(std::move(completion), std::move(refused));
      return;
    }
    writing_ = true;
    Begin(wr_);
    ws_.binary(type == BinaryMessage);
    ws_.async_write(asio::buffer(payload.data(), payload.size()),
                    [self = shared_from_this(), completion = std::move(completion)](
                        error_code ec, size_t) mutable {
                      self->writing_ = false;
                      self->wr_.active = false;
                      std::optional<ConnError> err;
                      if (ec) err = self->WriteError(ec, self->wr_);
                      std::move(completion)(std::move(err));
                    });
  }

  // Fails an operation that cannot start: closed, one of its kind pending, deadline gone.
  std::optional<ConnError> Check(Deadline& d, bool pending) {
    if (d.expired || (d.at != TimePoint::max() && d.at <= Clock::now())) {
      return Failure("i/o timeout");
    }
    if (closed_) return Failure("use of closed network connection");
    if (pending) return Failure("websocket: concurrent operation of one kind");
    return std::nullopt;
  }

  void Begin(Deadline& d) {
    d.active = true;
    Arm(d);
  }

  void Move(Deadline& d, TimePoint at) {
    d.at = at;
    Arm(d);
  }

  void Arm(Deadline& d) {
    if (!d.active || d.at == TimePoint::max() || closed_) return;
    if (d.waiting && d.timer.expiry() <= d.at) return;
    d.timer.expires_at(d.at);
    d.waiting = true;
    unsigned gen = ++d.gen;
    d.timer.async_wait(
        [self = shared_from_this(), &d, gen](error_code ec) { self->OnTimer(d, gen, ec); });
  }

  void OnTimer(Deadline& d, unsigned gen, error_code ec) {
    if (gen != d.gen) return;
    d.waiting = false;
    if (ec || closed_ || !d.active) return;
    if (Clock::now() < d.at) {
      Arm(d);
      return;
    }
    d.expired = true;
    CloseNow();
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    ws_.next_layer().socket().close(ec);
    for (Deadline* d : {&rd_, &wr_, &ctl_}) {
      ++d->gen;
      d->waiting = false;
      d->timer.cancel();
    }
  }

  // Beast accepts close codes from 5000 up and echoes them; they are invalid, a framing
  // violation like the codes it refuses: its echo, about to go out, is swapped for 1002.
  void CheckCloseCode() {
    uint16_t code = ws_.reason().code;
    if (code < 5000) return;
    badCloseCode_ = true;
    ws_.next_layer().SubstituteFrame(detail::MakeCloseFrame(code),
                                     detail::MakeCloseFrame(CloseProtocolError));
  }

  ConnError ReadError(const error_code& ec) {
    if (rd_.expired) return Failure("i/o timeout");
    if (badCloseCode_) return Failure(make_error_code(websocket::error::bad_close_code).message());
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      int code = reason.code == websocket::close_code::none ? CloseNoStatusReceived
                                                            : static_cast<int>(reason.code);
      return NewCloseError(code, std::string_view(reason.reason.data(), reason.reason.size()));
    }
    if (ec == asio::error::eof) return NewCloseError(CloseAbnormalClosure, "unexpected EOF");
    if (ec == websocket::error::message_too_big) return Failure("websocket: read limit exceeded");
    if (closed_) return Failure("use of closed network connection");
    return Failure(ec.message());
  }

  ConnError WriteError(const error_code& ec, const Deadline& d) {
    if (d.expired) return Failure("i/o timeout");
    if (closed_) return Failure("use of closed network connection");
    ConnError err = Failure(ec.message());
    err.Broken = ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                 ec == asio::error::connection_aborted || ec == asio::error::not_connected;
    return err;
  }

  websocket::stream<detail::WsSocket, false> ws_;
  beast::flat_buffer buffer_;
  Deadline rd_, wr_, ctl_;
  std::function<void(std::string_view)> pong_;
  bool closed_ = false;
  bool badCloseCode_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool controlling_ = false;
  bool closing_ = false;
};

}  // namespace

Task<UpgradeResult> Upgrade(Exchange& exchange, const UpgradeOptions& options) {
  auto& x = static_cast<detail::HttpExchange&>(exchange);
  std::shared_ptr<const Request> req = x.Req();
  if (auto refused = CheckHandshake(*req, options)) {
    if (options.OnError) options.OnError(x.Writer(), *req, refused->Status, refused->Reason);
    co_return UpgradeResult{nullptr, refused->Reason};
  }
  if (x.Buffered()) {
    auto socket = x.Hijack();
    error_code ec;
    socket.close(ec);
    co_return UpgradeResult{nullptr, "websocket: client sent data before handshake is complete"};
  }
  auto conn = std::make_shared<WsConn>(x.Hijack(), options);
  std::string key(req->Get("Sec-Websocket-Key"));
  if (auto err = co_await conn->Accept(std::move(key))) {
    conn->Close();
    co_return UpgradeResult{nullptr, err};
  }
  co_return UpgradeResult{std::move(conn), std::nullopt};
}

}  // namespace tavrin::net
