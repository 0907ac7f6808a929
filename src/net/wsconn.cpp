// The connection's state: the one gate operations pass, the one decision to stop, and the
// errors callers are told.

#include "net/wsconn.h"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;

ConnError Failure(std::string text) {
  ConnError err;
  err.Message = std::move(text);
  return err;
}

// Header and payload are copied into one string, so the payload view may end once this returns,
// and WriteOut can resume after a partial send from the single offset in sent.
std::unique_ptr<Pending> MakeFrame(int opcode, std::string_view payload, WriteDone done) {
  auto p = std::make_unique<Pending>();
  unsigned char head[10];
  size_t n = EncodeHeader(head, opcode, payload.size());
  p->frame.reserve(n + payload.size());
  p->frame.append(reinterpret_cast<char*>(head), n).append(payload);
  p->done = std::move(done);
  return p;
}

// The chunk size is clamped before it is narrowed to 32 bits: 0 or a negative size becomes 16, so
// a receive never asks for zero bytes and takes the 0 it gets for end of stream.
WsConn::WsConn(Socket socket, const UpgradeOptions& options)
    : socket_(std::move(socket)),
      closeTimeout_(options.CloseTimeout),
      readChunk_(uint32_t(std::clamp<int64_t>(options.ReadBufferSize, 16, 1 << 20))) {}

Err WsConn::Close() {
  auto ex = socket_.get_executor();
  if (ex.running_in_this_thread()) {
    CloseNow();
  } else {
    // Off the executor's thread the close is only posted, so it may not have happened yet when
    // Close returns; the shared pointer keeps the connection alive until it runs.
    asio::post(ex, [self = shared_from_this()] { self->CloseNow(); });
  }
  return std::nullopt;
}

// No coroutine of its own: the awaiting coroutine is resumed straight from the read's end.
Task<Message> WsConn::NextMessage() {
  auto initiation = [this](auto completion) {
    // The coroutine's handler is move-only; holding it by shared pointer keeps the callback
    // copyable.
    auto held = std::make_shared<decltype(completion)>(std::move(completion));
    StartRead([held](Message m) { std::move (*held)(std::move(m)); });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Message)>(initiation,
                                                                            asio::use_awaitable);
}

std::optional<ConnError> WsConn::Refused(Op op, TimePoint at) const {
  // Tested before closed_, because a passed deadline sets both and the caller should hear of the
  // timeout. TimePoint::max() means no deadline.
  if ((expired_ & op) || (at != TimePoint::max() && at <= Clock::now())) {
    return Failure("i/o timeout");
  }
  if (closed_) return Failure("use of closed network connection");
  if (pending_ & op) return Failure("websocket: concurrent operation of one kind");
  return std::nullopt;
}

// If a read fails with a reset, it gets that error; a write failing afterwards gets
// operation_aborted.
error_code WsConn::Stop(error_code ec) {
  if (Stopped()) return asio::error::operation_aborted;
  status_ = Status::Done;
  return ec;
}

WsConn::Ending& WsConn::MakeEnding() {
  if (!end_) end_ = std::make_unique<Ending>();
  return *end_;
}

ConnError WsConn::ReadError(const ReadEnd& end) const {
  if (expired_ & kReading) return Failure("i/o timeout");
  // Precedes the PeerClose case, since AnswerPeerClose records that kind for a bad code too.
  if (badCloseCode_) return Failure(std::string(FrameErrorText(FrameError::BadCloseCode)));
  if (end.kind == ReadEnd::PeerClose) {
    return NewCloseError(end_->peerCode == 0 ? CloseNoStatusReceived : end_->peerCode,
                         end_->peerReason);
  }
  if (end.kind == ReadEnd::Eof) return NewCloseError(CloseAbnormalClosure, "unexpected EOF");
  if (end.kind == ReadEnd::Protocol && end.frame == FrameError::TooBig) {
    return Failure("websocket: read limit exceeded");
  }
  // The peer's close, an EOF and an exceeded limit are reported above even after a local close;
  // other endings yield to it.
  if (closed_) return Failure("use of closed network connection");
  if (end.kind == ReadEnd::Protocol) return Failure(std::string(FrameErrorText(end.frame)));
  return Failure(
      (end.kind == ReadEnd::Aborted ? error_code(asio::error::operation_aborted) : end.ec)
          .message());
}

ConnError WsConn::WriteError(const error_code& ec, Op op) const {
  if (expired_ & op) return Failure("i/o timeout");
  if (closed_) return Failure("use of closed network connection");
  ConnError err = Failure(ec.message());
  err.Broken = ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
               ec == asio::error::connection_aborted || ec == asio::error::not_connected;
  return err;
}

}  // namespace tavrin::net::detail
