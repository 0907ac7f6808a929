// The WebSocket upgrade and the Connection over a Beast stream.

#include "net/websocket.h"

#include <array>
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
// our close frame is not lost to a reset), then closes and tells `handler`.
template <typename Handler>
class Linger {
 public:
  Linger(Socket& s, Handler handler)
      : s_(s), state_(std::make_shared<State>(s)), handler_(std::move(handler)) {}

  void Start() {
    error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    state_->timer.expires_after(std::chrono::seconds(1));
    state_->timer.async_wait([&s = s_](error_code ec) {
      if (!ec) s.cancel(ec);
    });
    Read();
  }

  void operator()(error_code ec, size_t) {
    if (!ec) {
      Read();
      return;
    }
    state_->timer.cancel();
    s_.close(ec);
    std::move(handler_)(error_code{});
  }

 private:
  struct State {
    explicit State(Socket& s) : timer(s.get_executor()) {}
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer;
    char buf[512];
  };

  void Read() {
    auto state = state_;
    s_.async_read_some(asio::buffer(state->buf), std::move(*this));
  }

  Socket& s_;
  std::shared_ptr<State> state_;
  Handler handler_;
};

template <typename Handler>
void async_teardown(beast::role_type, WsSocket& s, Handler&& handler) {
  Linger<std::decay_t<Handler>>(s.socket(), std::forward<Handler>(handler)).Start();
}

}  // namespace detail

namespace {

using detail::Executor;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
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

  // Beast answers the handshake; the checks already passed, so hand it a request that
  // passes its own (stricter) ones, and put the real accept key in the reply. `done` gets
  // the failure's text or none.
  template <typename Done>
  void Accept(std::string_view key, Done done) {
    // Held until the accept ends, outside the connection: an open connection keeps none.
    auto held = std::make_shared<websocket::request_type>();
    websocket::request_type& req = *held;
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
    ws_.async_accept(
        req, [self = shared_from_this(), held, done = std::move(done)](error_code ec) mutable {
          self->ws_.next_layer().StopReplacing();
          std::move(done)(ec ? Err(ec.message()) : std::nullopt);
        });
  }

  asio::any_io_executor GetExecutor() override { return ws_.get_executor(); }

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

  void ReadMessage(ReadDone done) override { StartRead(std::move(done)); }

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

  void WriteControl(int type, std::string_view payload, TimePoint deadline,
                    WriteDone done) override {
    if (type == CloseMessage) {
      WriteClose(payload, std::move(done));
      return;
    }
    std::optional<ConnError> refused;
    if (type != PingMessage && type != PongMessage) {
      refused = Failure("websocket: bad write message type");
    } else if (payload.size() > 125) {
      refused = Failure("websocket: invalid control frame");
    } else {
      ctl_.at = deadline;
      refused = Check(ctl_, controlling_);
    }
    if (refused) {
      CompleteLater(std::move(done), std::move(refused));
      return;
    }
    controlling_ = true;
    Begin(ctl_);
    websocket::ping_data data(payload.data(), payload.size());
    auto written = [self = shared_from_this(), done = std::move(done)](error_code ec) {
      self->controlling_ = false;
      self->ctl_.active = false;
      std::optional<ConnError> err;
      if (ec) err = self->WriteError(ec, self->ctl_);
      done(std::move(err));
    };
    if (type == PingMessage) {
      ws_.async_ping(data, std::move(written));
    } else {
      ws_.async_pong(data, std::move(written));
    }
  }

  void WriteMessage(int type, std::string_view payload, WriteDone done) override {
    std::optional<ConnError> refused;
    if (type != TextMessage && type != BinaryMessage) {
      refused = Failure("websocket: bad write message type");
    } else {
      refused = Check(wr_, writing_);
    }
    if (refused) {
      CompleteLater(std::move(done), std::move(refused));
      return;
    }
    writing_ = true;
    Begin(wr_);
    ws_.binary(type == BinaryMessage);
    ws_.async_write(asio::buffer(payload.data(), payload.size()),
                    [self = shared_from_this(), done = std::move(done)](error_code ec, size_t) {
                      self->writing_ = false;
                      self->wr_.active = false;
                      std::optional<ConnError> err;
                      if (ec) err = self->WriteError(ec, self->wr_);
                      done(std::move(err));
                    });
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

  // Beast keeps a close apart from a pending ping, so it has a flag of its own; it has no
  // deadline (whoever closes bounds the wait).
  void WriteClose(std::string_view payload, WriteDone done) {
    std::optional<ConnError> refused;
    if (payload.size() > 125 || payload.size() == 1) {
      refused = Failure("websocket: invalid control frame");
    } else if (closed_) {
      refused = Failure("use of closed network connection");
    } else if (closing_) {
      refused = Failure("websocket: concurrent operation of one kind");
    }
    if (refused) {
      CompleteLater(std::move(done), std::move(refused));
      return;
    }
    closing_ = true;
    websocket::close_reason reason;
    if (payload.size() >= 2) {
      reason.code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
      reason.reason.assign(payload.data() + 2, payload.size() - 2);
    }
    ws_.async_close(reason, [self = shared_from_this(), done = std::move(done)](error_code ec) {
      self->closing_ = false;
      std::optional<ConnError> err;
      if (ec) err = Failure(self->closed_ ? "use of closed network connection" : ec.message());
      done(std::move(err));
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
  auto initiation = [&exchange, &options](auto completion) {
    // Never completed from inside the initiation.
    auto ex = asio::get_associated_executor(completion);
    auto finish = [&ex, &completion](UpgradeResult result) {
      asio::post(ex, [completion = std::move(completion), result = std::move(result)]() mutable {
        std::move(completion)(std::move(result));
      });
    };
    auto& x = static_cast<detail::HttpExchange&>(exchange);
    std::shared_ptr<const Request> req = x.Req();
    if (auto refused = CheckHandshake(*req, options)) {
      if (options.OnError) options.OnError(x.Writer(), *req, refused->Status, refused->Reason);
      finish(UpgradeResult{nullptr, refused->Reason});
      return;
    }
    if (x.Buffered()) {
      auto socket = x.Hijack();
      error_code ec;
      socket.close(ec);
      finish(UpgradeResult{nullptr, "websocket: client sent data before handshake is complete"});
      return;
    }
    auto conn = std::make_shared<WsConn>(x.Hijack(), options);
    conn->Accept(req->Get("Sec-Websocket-Key"),
                 [conn, completion = std::move(completion)](Err err) mutable {
                   if (err) conn->Close();
                   std::move(completion)(err ? UpgradeResult{nullptr, err}
                                             : UpgradeResult{std::move(conn), std::nullopt});
                 });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(UpgradeResult)>(
      initiation, asio::use_awaitable);
}

}  // namespace tavrin::net
