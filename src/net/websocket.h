#pragma once

// Server side of RFC 6455 over the HTTP server: the upgrade and the upgraded Connection.
// The framing is our own (net/frame.h): masking, control frames, UTF-8 checks and read
// limits; the connection over the raw socket is internal (net/wsconn.h and its files).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commons/err.h"
#include "net/http.h"
#include "net/router.h"
#include "net/task.h"

namespace tavrin::net {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Message types: the RFC 6455 opcodes.
enum MessageType : int {
  TextMessage = 1,
  BinaryMessage = 2,
  CloseMessage = 8,
  PingMessage = 9,
  PongMessage = 10,
};

// Close codes with names of their own.
enum CloseCode : int {
  CloseNormalClosure = 1000,
  CloseGoingAway = 1001,
  CloseProtocolError = 1002,
  CloseNoStatusReceived = 1005,
  CloseAbnormalClosure = 1006,
  CloseMessageTooBig = 1009,
};

// An error of a connection operation. A close error (the peer's close frame, or the end
// of its stream without one, as 1006) carries its close code; its text is in Message.
struct ConnError {
  std::string Message;
  int CloseCode = 0;
  // The network connection itself failed (reset, broken pipe): not a deadline, not a close.
  bool Broken = false;
  bool IsCloseError() const { return CloseCode != 0; }
};

// "websocket: close 1000 (normal): text" and the like.
ConnError NewCloseError(int code, std::string_view text);

// The payload of a close frame: the code in two bytes, then the text.
std::string FormatCloseMessage(int code, std::string_view text);

// The result of waiting for the next data message.
struct Message {
  int Type = 0;
  // Valid until the next NextMessage or Close.
  std::string_view Payload;
  std::optional<ConnError> Error;
};

// Told once when a write is on the wire or has failed, on the connection's executor and
// never from inside the call that started the write.
using WriteDone = std::function<void(std::optional<ConnError>)>;
// Told once with the next data message or the read's failure, on the connection's executor
// and never from inside the call that started the read.
using ReadDone = std::function<void(Message)>;

// An upgraded WebSocket connection. All operations but Close run on the connection's own
// executor. One read, one message write, one ping or pong and one close may be pending at
// the same time; not two of a kind.
class Connection {
 public:
  virtual ~Connection() = default;

  // The executor every operation runs on; other threads post there.
  virtual boost::asio::any_io_executor GetExecutor() = 0;
  // Closes the network connection at once, without a close frame; pending operations
  // fail. Safe from any thread.
  virtual Err Close() = 0;
  // Waits for the next data message. Control frames are answered meanwhile: pings with a
  // pong, a close frame with a close frame carrying its code, then the read reports the
  // close error.
  virtual Task<Message> NextMessage() = 0;
  // NextMessage with a callback: a reader that waits this way keeps no coroutine frame.
  virtual void ReadMessage(ReadDone done) = 0;
  // Called with the payload of every pong received while reading.
  virtual void SetPongHandler(std::function<void(std::string_view)> handler) = 0;
  // Reads still pending at `deadline` fail; TimePoint::max() removes it. Applies to the
  // pending read and every later one.
  virtual Err SetReadDeadline(TimePoint deadline) = 0;
  // Largest message payload accepted; a larger one is answered with close code 1009.
  virtual void SetReadLimit(int64_t limit) = 0;
  // Like SetReadDeadline, for WriteMessage.
  virtual Err SetWriteDeadline(TimePoint deadline) = 0;
  // Sends one control frame (ping, pong) that must be on the wire by `deadline`
  // (TimePoint::max() for none). May run beside WriteMessage. A close frame (payload from
  // FormatCloseMessage) may also run beside a ping; `deadline` does not apply to it: the
  // close handshake it starts ends within UpgradeOptions::CloseTimeout whatever the peer
  // does. The payload is copied before the call returns.
  virtual void WriteControl(int type, std::string_view payload, TimePoint deadline,
                            WriteDone done) = 0;
  // Sends one data message (TextMessage or BinaryMessage) in one frame; `payload` stays
  // valid until `done` is called.
  virtual void WriteMessage(int type, std::string_view payload, WriteDone done) = 0;
  // Starts the close handshake's time-out now, ahead of a close frame still to be queued
  // behind the writes on their way: once it is up the connection is closed, whether the frame
  // went out or not, so a peer that never reads cannot hold a close back. The first call, or
  // the first close frame queued, starts it; later ones change nothing.
  virtual void StartCloseTimeout() = 0;
  // WriteMessage of the pieces in order as one payload, none of them copied: the frame's
  // header and the pieces go out in one gathered system call. What a connection writes around
  // a body it shares with others, say. At most kMaxMessagePieces; the array and the bytes it
  // points to stay valid until `done` is called.
  virtual void WriteMessagePieces(int type, std::span<const std::string_view> pieces,
                                  WriteDone done) = 0;
};

// The most pieces one WriteMessagePieces takes.
inline constexpr size_t kMaxMessagePieces = 4;

// Settings of the upgrade.
struct UpgradeOptions {
  int64_t ReadBufferSize = 4096;
  int64_t WriteBufferSize = 4096;
  // Time a close handshake may take, from the first close frame queued (ours or our answer
  // to the peer's), or from Connection::StartCloseTimeout, until the peer's close; past it
  // the connection is closed. The linger
  // after the handshake is bounded apart from it (about a second).
  std::chrono::nanoseconds CloseTimeout = std::chrono::seconds(5);
  // Told about every refused handshake with the status chosen for it and the reason.
  std::function<void(ResponseWriter&, const Request&, int status, const std::string& reason)>
      OnError;
  // False refuses the handshake; absent accepts every origin.
  std::function<bool(const Request&)> CheckOrigin;
};

// Why a handshake is refused: the status handed to OnError, and the reason text.
struct HandshakeError {
  int Status = 0;
  std::string Reason;
};

// The handshake checks, in order: method, Connection, Upgrade, Sec-Websocket-Version,
// origin, Sec-Websocket-Key.
std::optional<HandshakeError> CheckHandshake(const Request& request, const UpgradeOptions& options);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

struct UpgradeResult {
  std::shared_ptr<Connection> Conn;
  // Set when the upgrade failed. When the connection was not taken over, the caller
  // answers on the exchange's writer; otherwise the connection is already closed.
  Err Error;
};

// Checks the handshake (calling OnError on a refusal), takes the connection over from the
// HTTP server and writes the 101 reply (only the RFC 6455 fields), without a time-out.
Task<UpgradeResult> Upgrade(Exchange& exchange, const UpgradeOptions& options);

}  // namespace tavrin::net
