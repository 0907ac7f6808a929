#pragma once

// Internal to src/net: the upgraded connection's record, shared by the files of its
// operations: wsconn.cpp (the gate, the errors callers see), ws_read.cpp, ws_write.cpp,
// ws_close.cpp (our close, the answer to the peer's, the teardown), ws_deadline.cpp.
//
// At rest a connection holds its socket, this record and one readiness wait: no buffer, no
// timer wait. A read takes a buffer when bytes arrive and lets it go once the message is
// handed over and nothing else is buffered. A write goes out at once when the kernel takes
// it, and waits for writability only when it takes less. Everything runs on the socket's
// executor; callbacks are told last, once the record is consistent, or posted.

#include <sys/uio.h>

#include <atomic>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/exchange.h"
#include "net/frame.h"
#include "net/websocket.h"

namespace tavrin::net::detail {

using Timer = boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, Executor>;

// Room a limited read buffer keeps beyond the limit: a frame header and a control frame.
constexpr size_t kBufferSlack = 256;
// The most the first read of a message takes at once.
constexpr size_t kStackRead = 16384;
// While reads find nothing waiting, one in this many still looks before it waits.
constexpr uint8_t kProbeEvery = 8;
// Reads one turn of the reader makes before it lets the thread's other work run: a peer
// that sends faster than frames are skipped would hold the thread otherwise.
constexpr unsigned kReadsPerTurn = 16;
// How long the teardown reads what the peer still sends after the close handshake.
constexpr auto kLinger = std::chrono::seconds(1);

// For the waits an idle connection keeps: their memory from the heap at its size, not a
// block the thread's cache recycles from a larger operation (often several times the size;
// Asio recycles for std::allocator too, hence an allocator of our own).
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  friend bool operator==(ExactAllocator, ExactAllocator) { return true; }
};

template <typename Handler>
auto Exact(Handler handler) {
  return boost::asio::bind_allocator(ExactAllocator<void>(), std::move(handler));
}

ConnError Failure(std::string text);

// A frame other than a data message waiting for the socket: control frames, the answer to
// the peer's ping or close, our close.
struct Pending {
  std::string frame;
  size_t sent = 0;
  WriteDone done;
};

std::unique_ptr<Pending> MakeFrame(int opcode, std::string_view payload, WriteDone done = {});

// How a read ended.
struct ReadEnd {
  enum Kind : uint8_t { Aborted, Socket, Eof, PeerClose, Protocol };
  Kind kind = Aborted;
  FrameError frame = FrameError::None;
  boost::system::error_code ec;
};

class Deadlines;

class WsConn final : public Connection, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Socket socket, const UpgradeOptions& options);
  ~WsConn() override;

  // Writes the 101 reply; `done` is told the failure's text or none, never from inside.
  template <typename Done>
  void Accept(std::string_view key, Done done);

  boost::asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  Err Close() override;
  Task<Message> NextMessage() override;
  void ReadMessage(ReadDone done) override { StartRead(std::move(done)); }
  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    pong_ = std::move(handler);
  }
  Err SetReadDeadline(TimePoint deadline) override;
  void SetReadLimit(int64_t limit) override { dec_.SetLimit(limit); }
  Err SetWriteDeadline(TimePoint deadline) override;
  void WriteControl(int type, std::string_view payload, TimePoint deadline,
                    WriteDone done) override;
  void StartCloseTimeout() override;
  void WriteMessage(int type, std::string_view payload, WriteDone done) override;
  void WriteMessagePieces(int type, std::span<const std::string_view> pieces,
                          WriteDone done) override;

 private:
  // The operations a caller starts, as bits: what is pending, what ran past its deadline.
  enum Op : uint8_t { kReading = 1, kWriting = 2, kControlling = 4 };
  // Who holds the write side, and who waits for it, in the order they get it.
  enum Writer : uint8_t { kNone = 0, kClose = 1, kReader = 2, kControl = 4, kMessage = 8 };
  // The stream's state: open; closing once a close frame is on its way; done once the
  // close handshake ended or an operation failed (what starts or resumes then is aborted).
  enum class Status : uint8_t { Open, Closing, Done };

  struct Linger {
    char buf[512];
  };

  // What only the end of a connection needs: made when first needed, so an open one
  // carries none of it.
  struct Ending {
    std::unique_ptr<Pending> reader, close;  // our answer to the peer; our close
    std::unique_ptr<Linger> linger;
    // Bounds the close handshake, then the linger.
    std::unique_ptr<Timer> timer;
    unsigned timerGen = 0;
    bool bounded = false;
    std::string peerReason;
    ReadEnd readEnd;
    int peerCode = 0;
    FrameError closeError = FrameError::None;  // what our close read instead of the answer
    bool lingerForClose = false;
  };

  template <typename F>
  void Post(F f) {
    boost::asio::post(socket_.get_executor(), std::move(f));
  }

  // ---- The gate (wsconn.cpp) -----------------------------------------------------------

  // Whether an operation of `op` may start now, with its deadline `at`; the error it is told
  // when not: its deadline gone, the connection closed, one of its kind pending.
  std::optional<ConnError> Refused(Op op, TimePoint at) const;
  // The one decision to stop: the first failure of any operation makes the stream done and
  // is reported to that operation; every later one, and every one after Close, is aborted.
  // Returns the error to report.
  boost::system::error_code Stop(boost::system::error_code ec);
  bool Stopped() const { return closed_ || status_ == Status::Done; }
  // The record of the connection's end, made the first time it is needed.
  Ending& MakeEnding();
  ConnError ReadError(const ReadEnd& end) const;
  ConnError WriteError(const boost::system::error_code& ec, Op op) const;

  // ---- Reading (ws_read.cpp) -----------------------------------------------------------

  void StartRead(ReadDone done);
  void ReleaseDeliveredMessage();
  void ReadWhenReady();
  void ConsumeLater();
  bool ReadAhead();
  void WaitReadable();
  void ConsumeFrames();
  bool ReceiveMore();
  bool ReceiveFirst();
  size_t ReceiveSome(char* into, size_t room);
  void GrowBuffer(size_t cap);
  void ReadFailed(boost::system::error_code ec);
  void ReadEnded(boost::system::error_code ec);
  void TellReader(const ReadEnd& end);
  void AnswerPeerClose(const Frame& f);
  void RefuseFrame(FrameError error);
  void QueueAnswerClose(int code);

  // ---- Writing (ws_write.cpp) ----------------------------------------------------------

  bool StartMessage(int type, size_t size, WriteDone& done);
  int MessageIov(iovec* iov) const;
  void Queue(Writer w);
  void HandOverWriteSide();
  void WriteOut();
  Pending* CurrentFrame();
  void WaitWritable();
  void WrittenOut();
  void TellWriteFailed(Writer w, boost::system::error_code ec);

  // ---- Closing and teardown (ws_close.cpp) ---------------------------------------------

  void QueueClose(std::string_view payload, WriteDone done);
  void CloseSent();
  void CloseDone(boost::system::error_code ec);
  void BoundClose();
  void EndBy(TimePoint at);
  void StopEndTimer();
  void StartLinger(bool forClose);
  void ReadAndDropLinger();
  void LingerDone();
  void CloseNow();

  // ---- Deadlines (ws_deadline.cpp) -----------------------------------------------------

  friend class Deadlines;
  void ArmDeadline();
  void DisarmDeadline();
  void DeadlineFired();

  Socket socket_;
  // The context's deadline queue while this connection is in it (ws_deadline.cpp): no timer
  // of its own, so an idle connection keeps no timer and no wait.
  std::atomic<Deadlines*> deadlines_{nullptr};
  uint32_t deadlineSlot_ = 0;  // its place in the queue, plus one; 0 when not in it
  TimePoint rdAt_ = TimePoint::max(), wrAt_ = TimePoint::max(), ctlAt_ = TimePoint::max();
  std::chrono::nanoseconds closeTimeout_;

  // Reading.
  FrameDecoder dec_;
  std::unique_ptr<char[]> rbuf_;
  size_t rcap_ = 0, rsize_ = 0;
  ReadDone readDone_;
  std::function<void(std::string_view)> pong_;

  // Writing: the data message in place, the rest as frames of their own. The message is one
  // buffer (msgPieceCount_ 0) or the caller's array of pieces; msgSize_ counts its payload.
  union {
    const char* msgData_ = nullptr;
    const std::string_view* msgPieces_;
  };
  size_t msgSize_ = 0, msgSent_ = 0;
  WriteDone writeDone_;
  std::unique_ptr<Pending> ctl_;

  // The close handshake.
  std::unique_ptr<Ending> end_;

  uint32_t readChunk_;
  unsigned char msgHead_[10];
  uint8_t msgHeadLen_ = 0;
  uint8_t msgPieceCount_ = 0;
  uint8_t waiting_ = 0;
  uint8_t probe_ = 0;
  uint8_t pending_ = 0;  // Op bits: operations started and not yet told
  uint8_t expired_ = 0;  // Op bits: operations whose deadline closed the connection
  Writer writer_ = kNone;
  Status status_ = Status::Open;
  bool closed_ : 1 = false;         // closed by Close or a deadline
  bool readerBlocked_ : 1 = false;  // the read waits for its own frame or for our close
  bool closing_ : 1 = false;        // our close is pending
  bool closeReads_ : 1 = false;     // our close frame is out and our close reads for itself
  bool wrClose_ : 1 = false;        // a close frame is on its way or out
  bool rdClose_ : 1 = false;        // the peer's close frame came
  bool badCloseCode_ : 1 = false;
  bool readerCloses_ : 1 = false;  // the read's frame is its close frame, not a pong
  bool readWait_ : 1 = false;
  bool consumePosted_ : 1 = false;
  bool hot_ : 1 = false;  // the last look found a message waiting
};

}  // namespace tavrin::net::detail
