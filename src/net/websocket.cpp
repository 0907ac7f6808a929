// The WebSocket upgrade and the Connection over the raw socket, with framing of our own.
//
// At rest a connection holds its socket, this record and one readiness wait: no buffer, no
// timer wait. A read takes a buffer when bytes arrive and lets it go once the message is
// handed over and nothing else is buffered. A write goes out at once when the kernel takes
// it, and waits for writability only when it takes less. The close handshake and the
// failure of a connection follow the rules peers and callers have always seen: the peer's
// close answered with its code, protocol violations closed with 1002 (1007 for bad UTF-8,
// 1009 for a message too large), each followed by a teardown that gives the peer up to a
// second to close its side. Both are bounded whatever the peer does: the handshake by the
// close time-out, the teardown by its second, each closing the socket when it runs out.

#include "net/websocket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "net/exchange.h"
#include "net/frame.h"

namespace tavrin::net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using detail::Executor;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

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
  return asio::bind_allocator(ExactAllocator<void>(), std::move(handler));
}

ConnError Failure(std::string text) {
  ConnError err;
  err.Message = std::move(text);
  return err;
}

error_code Aborted() {
  return asio::error::operation_aborted;
}

error_code LastError() {
  return error_code(errno, asio::error::get_system_category());
}

// A frame other than a data message waiting for the socket: control frames, the answer to
// the peer's ping or close, our close.
struct Pending {
  std::string frame;
  size_t sent = 0;
  WriteDone done;
};

std::unique_ptr<Pending> MakeFrame(int opcode, std::string_view payload, WriteDone done = {}) {
  auto p = std::make_unique<Pending>();
  unsigned char head[10];
  size_t n = EncodeHeader(head, opcode, payload.size());
  p->frame.reserve(n + payload.size());
  p->frame.append(reinterpret_cast<char*>(head), n).append(payload);
  p->done = std::move(done);
  return p;
}

// How a read ended.
struct ReadEnd {
  enum Kind : uint8_t { Aborted, Socket, Eof, PeerClose, Protocol };
  Kind kind = Aborted;
  FrameError frame = FrameError::None;
  error_code ec;
};

class WsConn final : public Connection, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(detail::Socket socket, const UpgradeOptions& options)
      : socket_(std::move(socket)),
        closeTimeout_(options.CloseTimeout),
        readChunk_(uint32_t(std::clamp<int64_t>(options.ReadBufferSize, 16, 1 << 20))) {}

  // Writes the 101 reply; `done` gets the failure's text or none, never from inside.
  template <typename Done>
  void Accept(std::string_view key, Done done) {
    auto reply = std::make_shared<std::string>(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(key) + "\r\n\r\n");
    ssize_t n =
        ::send(socket_.native_handle(), reply->data(), reply->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Later([done = std::move(done), text = LastError().message()]() mutable {
        std::move(done)(Err(text));
      });
      return;
    }
    size_t sent = n > 0 ? size_t(n) : 0;
    if (sent == reply->size()) {
      Later([done = std::move(done)]() mutable { std::move(done)(std::nullopt); });
      return;
    }
    asio::async_write(
        socket_, asio::buffer(reply->data() + sent, reply->size() - sent),
        [self = shared_from_this(), reply, done = std::move(done)](error_code ec, size_t) mutable {
          std::move(done)(ec ? Err(ec.message()) : std::nullopt);
        });
  }

  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

  Err Close() override {
    auto ex = socket_.get_executor();
    if (ex.running_in_this_thread()) {
      CloseNow();
    } else {
      asio::post(ex, [self = shared_from_this()] { self->CloseNow(); });
    }
    return std::nullopt;
  }

  // No coroutine of its own: the awaiting coroutine is resumed straight from the read's end.
  Task<Message> NextMessage() override {
    auto initiation = [this](auto completion) {
      auto held = std::make_shared<decltype(completion)>(std::move(completion));
      StartRead([held](Message m) { std::move (*held)(std::move(m)); });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(Message)>(initiation,
                                                                              asio::use_awaitable);
  }

  void ReadMessage(ReadDone done) override { StartRead(std::move(done)); }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    pong_ = std::move(handler);
  }

  Err SetReadDeadline(TimePoint deadline) override {
    rdAt_ = deadline;
    if (reading_) Arm();
    return std::nullopt;
  }

  void SetReadLimit(int64_t limit) override { dec_.SetLimit(limit); }

  Err SetWriteDeadline(TimePoint deadline) override {
    wrAt_ = deadline;
    if (writing_) Arm();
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
      ctlAt_ = deadline;
      refused = Check(ctlAt_, ctlExpired_, controlling_);
    }
    if (refused) {
      Later([done = std::move(done), err = std::move(*refused)]() { done(err); });
      return;
    }
    controlling_ = true;
    ctl_ = MakeFrame(type, payload, std::move(done));
    Enqueue(kControl);
  }

  void WriteMessage(int type, std::string_view payload, WriteDone done) override {
    std::optional<ConnError> refused;
    if (type != TextMessage && type != BinaryMessage) {
      refused = Failure("websocket: bad write message type");
    } else {
      refused = Check(wrAt_, wrExpired_, writing_);
    }
    if (refused) {
      Later([done = std::move(done), err = std::move(*refused)]() { done(err); });
      return;
    }
    writing_ = true;
    msgHeadLen_ = uint8_t(EncodeHeader(msgHead_, type, payload.size()));
    msgData_ = payload.data();
    msgSize_ = payload.size();
    msgSent_ = 0;
    writeDone_ = std::move(done);
    Enqueue(kMessage);
  }

 private:
  // Who holds the write side, and who waits for it, in the order they get it.
  enum Writer : uint8_t { kNone = 0, kClose = 1, kReader = 2, kControl = 4, kMessage = 8 };
  // The stream's state: open; closing once a close frame is on its way; done once the
  // close handshake ended or an operation failed (what starts or resumes then is aborted).
  enum class Status : uint8_t { Open, Closing, Done };

  template <typename F>
  void Later(F f) {
    asio::post(socket_.get_executor(), std::move(f));
  }

  // Fails an operation that cannot start: closed, one of its kind pending, deadline gone.
  std::optional<ConnError> Check(TimePoint at, bool expired, bool pending) {
    if (expired || (at != TimePoint::max() && at <= Clock::now())) {
      return Failure("i/o timeout");
    }
    if (closed_) return Failure("use of closed network connection");
    if (pending) return Failure("websocket: concurrent operation of one kind");
    return std::nullopt;
  }

  // ---- Reading -------------------------------------------------------------------------

  void StartRead(ReadDone done) {
    if (auto err = Check(rdAt_, rdExpired_, reading_)) {
      Later([done = std::move(done), err = std::move(*err)]() { done(Message{0, {}, err}); });
      return;
    }
    ForgetMessage();
    reading_ = true;
    readDone_ = std::move(done);
    if (status_ == Status::Done) {
      Later([self = shared_from_this()] { self->FinishRead(ReadEnd{}); });
      return;
    }
    Arm();
    // Our close reads for itself now; it ends this read when it is done.
    if (closeReads_) return;
    Drive();
  }

  // The message handed over last is no longer needed; with nothing else buffered the
  // buffer goes too.
  void ForgetMessage() {
    if (!rbuf_) return;
    size_t done = dec_.Done();
    if (done < rsize_) return;
    dec_.Drop(done);
    rbuf_.reset();
    rcap_ = rsize_ = 0;
  }

  // Gets the reading going: at once when whole frames are buffered, else when readable.
  void Drive() {
    if (readWait_ || pullPosted_ || (end_ && end_->linger)) return;
    if (dec_.Want() <= rsize_ || (!rbuf_ && Speculate())) {
      PullLater();
      return;
    }
    WaitReadable();
  }

  void PullLater() {
    pullPosted_ = true;
    Later([self = shared_from_this()] {
      self->pullPosted_ = false;
      self->Pull();
    });
  }

  // A busy peer's next message is often there already: reading it at once saves the
  // readiness wait and its round through the reactor. A read that finds nothing turns
  // this off until a later probe finds something again.
  bool Speculate() {
    if (!hot_ && ++probe_ % kProbeEvery != 0) return false;
    char stack[kStackRead];
    ssize_t n = ::recv(socket_.native_handle(), stack, std::min(size_t(readChunk_), sizeof stack),
                       MSG_DONTWAIT);
    // Nothing, the end or an error: the readiness wait finds out.
    hot_ = n > 0;
    if (!hot_) return false;
    Grow(size_t(n));
    std::memcpy(rbuf_.get(), stack, size_t(n));
    rsize_ = size_t(n);
    return true;
  }

  void WaitReadable() {
    readWait_ = true;
    socket_.async_wait(tcp::socket::wait_read, Exact([self = shared_from_this()](error_code ec) {
                         self->readWait_ = false;
                         if (ec) {
                           self->ReadFailed(ec);
                           return;
                         }
                         self->Pull();
                       }));
  }

  // Parses what is buffered and reads more until the reader (our read, or our close) is
  // answered or has to wait.
  void Pull() {
    unsigned reads = 0;
    for (;;) {
      if (closed_ || status_ == Status::Done) {
        EndReading(Aborted());
        return;
      }
      if (!closeReads_ && (!reading_ || readerBlocked_)) return;
      Frame f = dec_.Next(rbuf_.get(), rsize_);
      switch (f.kind) {
        case Frame::NeedMore:
          if (++reads > kReadsPerTurn) {
            PullLater();
            return;
          }
          if (!Fill()) return;
          break;
        case Frame::Message: {
          reading_ = false;
          auto done = std::move(readDone_);
          readDone_ = nullptr;
          done(Message{f.type, f.payload, std::nullopt});
          return;
        }
        case Frame::Ping:
          // Ignored once a close frame is on its way, as the closing side does.
          if (closeReads_ || status_ != Status::Open) break;
          End().reader = MakeFrame(PongMessage, f.payload);
          Enqueue(kReader);
          if (end_->reader) {
            readerBlocked_ = true;
            return;
          }
          break;
        case Frame::Pong:
          if (!closeReads_ && !wrClose_ && pong_) pong_(f.payload);
          break;
        case Frame::Close:
          PeerClosed(f);
          return;
        case Frame::Error:
          Violation(f.error);
          return;
      }
    }
  }

  // Reads what the socket has into the buffer, grown as needed; false when the reading has
  // to wait or ended.
  bool Fill() {
    if (!rbuf_) return FillFirst();
    size_t want = std::max(dec_.Want(), rsize_ + 1);
    if (rsize_ == rcap_ || want > rcap_) {
      size_t done = dec_.Done();
      if (done > 0) {
        std::memmove(rbuf_.get(), rbuf_.get() + done, rsize_ - done);
        rsize_ -= done;
        dec_.Drop(done);
      }
      rsize_ = dec_.Compact(rbuf_.get(), rsize_);
      want = std::max(dec_.Want(), rsize_ + 1);
      if (rsize_ == rcap_ || want > rcap_) {
        // Doubling, not more: a frame's declared length is only a promise, and the buffer
        // stays within twice what came.
        size_t cap = std::max(rcap_ * 2, want);
        // A message never outgrows the limit, so neither does the buffer.
        if (uint64_t limit = dec_.Limit(); limit != 0 && cap > limit + kBufferSlack) {
          cap = std::max(size_t(limit) + kBufferSlack, want);
        }
        Grow(cap);
      }
    }
    size_t n = Receive(rbuf_.get() + rsize_, rcap_ - rsize_);
    rsize_ += n;
    return n > 0;
  }

  // The first read of a message goes to the stack, so the buffer taken for it is only as
  // large as what came (or what its first frame needs).
  bool FillFirst() {
    char stack[kStackRead];
    size_t n = Receive(stack, std::min(size_t(readChunk_), sizeof stack));
    if (n == 0) return false;
    Grow(n);
    std::memcpy(rbuf_.get(), stack, n);
    rsize_ = n;
    return true;
  }

  // One read without blocking: the bytes it got, or 0 when the reading ended (the reader is
  // told) or has to wait for the socket (the wait is armed).
  size_t Receive(char* into, size_t room) {
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), into, room, MSG_DONTWAIT);
      if (n > 0) return size_t(n);
      if (n == 0) {
        ReadFailed(asio::error::eof);
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (rbuf_ && rsize_ == dec_.Done()) ForgetMessage();
        Arm();
        WaitReadable();
        return 0;
      }
      ReadFailed(LastError());
      return 0;
    }
  }

  void Grow(size_t cap) {
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (rsize_ > 0) std::memcpy(bigger.get(), rbuf_.get(), rsize_);
    rbuf_ = std::move(bigger);
    rcap_ = cap;
  }

  // The socket failed under the reader: the first error goes to it, and the stream is done.
  void ReadFailed(error_code ec) {
    if (status_ == Status::Done || closed_) {
      EndReading(Aborted());
      return;
    }
    status_ = Status::Done;
    EndReading(ec);
  }

  void EndReading(error_code ec) {
    if (closeReads_) {
      FinishClose(ec);
    } else if (reading_ && !readerBlocked_) {
      ReadEnd end;
      end.kind = ec == asio::error::eof                 ? ReadEnd::Eof
                 : ec == asio::error::operation_aborted ? ReadEnd::Aborted
                                                        : ReadEnd::Socket;
      end.ec = ec;
      FinishRead(end);
    }
  }

  void FinishRead(const ReadEnd& end) {
    if (!reading_) return;
    reading_ = false;
    readerBlocked_ = false;
    auto done = std::move(readDone_);
    readDone_ = nullptr;
    done(Message{0, {}, ReadError(end)});
  }

  // The peer's close frame: answered with its code (1000 when it gave none), then the
  // teardown, then the read fails with the close.
  void PeerClosed(const Frame& f) {
    if (closeReads_) {
      StartTeardown(true);
      return;
    }
    rdClose_ = true;
    End().peerCode = f.closeCode;
    end_->peerReason = std::string(f.payload);
    // Codes from 5000 up are no codes at all: a protocol violation like the others.
    badCloseCode_ = f.closeCode >= 5000;
    end_->readEnd = ReadEnd{ReadEnd::PeerClose, FrameError::None, {}};
    // Our close is on its way: it ends the handshake, and this read with it.
    if (status_ != Status::Open) {
      readerBlocked_ = true;
      return;
    }
    int code = f.closeCode == 0 ? CloseNormalClosure
               : badCloseCode_  ? CloseProtocolError
                                : f.closeCode;
    SendReaderClose(code);
  }

  // A frame the peer should not have sent: our close frame with the error's code, the
  // teardown, then the read fails with the error.
  void Violation(FrameError error) {
    if (closeReads_) {
      End().closeError = error;
      StartTeardown(true);
      return;
    }
    End().readEnd = ReadEnd{ReadEnd::Protocol, error, {}};
    if (status_ != Status::Open) {
      readerBlocked_ = true;
      return;
    }
    SendReaderClose(FrameErrorCloseCode(error));
  }

  void SendReaderClose(int code) {
    BoundClose();
    readerCloses_ = true;
    status_ = Status::Closing;
    wrClose_ = true;
    readerBlocked_ = true;
    End().reader = MakeFrame(CloseMessage, FormatCloseMessage(code, ""));
    Enqueue(kReader);
  }

  // ---- Teardown ------------------------------------------------------------------------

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

  Ending& End() {
    if (!end_) end_ = std::make_unique<Ending>();
    return *end_;
  }

  // Half-closes, reads what the peer still sends until it closes (for at most a second, so
  // our close frame is not lost to a reset), then closes and ends whoever closed.
  void StartTeardown(bool forClose) {
    End().lingerForClose = forClose;
    end_->linger = std::make_unique<Linger>();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    EndBy(Clock::now() + kLinger);
    LingerRead();
  }

  // The close handshake starts: it ends by the close time-out whatever the peer does.
  void BoundClose() {
    if (End().bounded) return;
    end_->bounded = true;
    EndBy(Clock::now() + closeTimeout_);
  }

  // When `at` comes, the socket is closed: during the handshake the connection is closed
  // as Close() does; during the linger its reading ends, as when the peer closes.
  void EndBy(TimePoint at) {
    Ending& e = End();
    if (!e.timer) e.timer = std::make_unique<Timer>(socket_.get_executor());
    e.timer->expires_at(at);
    e.timer->async_wait(Exact([weak = weak_from_this(), gen = ++e.timerGen](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->end_ || self->end_->timerGen != gen) return;
      if (self->end_->linger) {
        error_code ignored;
        // Not a cancel: a read that finds data completes at once and would go on.
        self->socket_.close(ignored);
        return;
      }
      self->CloseNow();
    }));
  }

  void StopEndTimer() {
    if (!end_ || !end_->timer) return;
    ++end_->timerGen;
    end_->timer->cancel();
  }

  void LingerRead() {
    socket_.async_read_some(asio::buffer(end_->linger->buf),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (!ec) {
                                self->LingerRead();
                                return;
                              }
                              self->TeardownDone();
                            });
  }

  void TeardownDone() {
    error_code ec;
    StopEndTimer();
    socket_.close(ec);
    end_->linger.reset();
    status_ = Status::Done;
    if (end_->lingerForClose) {
      FinishClose(end_->closeError == FrameError::None ? error_code{} : Aborted());
      return;
    }
    ReadEnd end = end_->readEnd;
    writer_ = kNone;
    FinishRead(end);
    Pump();
  }

  // ---- Our close -----------------------------------------------------------------------

  // A close has no deadline (whoever closes bounds the wait) and may run beside a ping.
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
      Later([done = std::move(done), err = std::move(*refused)]() { done(err); });
      return;
    }
    closing_ = true;
    BoundClose();
    // A code of 0 is no code: the frame goes out empty.
    if (payload.size() >= 2 && payload[0] == 0 && payload[1] == 0) payload = {};
    End().close = MakeFrame(CloseMessage, payload, std::move(done));
    Enqueue(kClose);
  }

  // Our close frame is out: the peer's close ends the handshake. Until it comes every
  // data frame is read and dropped, pings go unanswered.
  void CloseWritten() {
    if (rdClose_) {
      StartTeardown(true);
      return;
    }
    closeReads_ = true;
    readerBlocked_ = false;
    dec_.SetDiscard(true);
    Drive();
  }

  // Our close is done (`ec` tells how); so is the stream. The read waiting meanwhile is
  // aborted, and so is every write still waiting.
  void FinishClose(error_code ec) {
    StopEndTimer();
    status_ = Status::Done;
    closeReads_ = false;
    writer_ = kNone;
    closing_ = false;
    if (end_ && end_->close) {
      auto done = std::move(end_->close->done);
      end_->close.reset();
      std::optional<ConnError> err;
      if (ec) {
        std::string text = ec == Aborted() && end_->closeError != FrameError::None
                               ? std::string(FrameErrorText(end_->closeError))
                               : ec.message();
        err = Failure(closed_ ? "use of closed network connection" : text);
      }
      if (done) done(err);
    }
    if (end_) end_->reader.reset();
    readerBlocked_ = false;
    FinishRead(ReadEnd{});
    Pump();
  }

  // ---- Writing -------------------------------------------------------------------------

  void Enqueue(Writer w) {
    waiting_ = uint8_t(waiting_ | w);
    Pump();
    // Waiting for another writer counts against the deadline too.
    if (waiting_ & w) Arm();
  }

  // Hands the write side to the next in line, writing as far as the kernel takes.
  void Pump() {
    while (writer_ == kNone && waiting_ != 0) {
      Writer w = kNone;
      for (Writer c : {kClose, kReader, kControl, kMessage}) {
        if (waiting_ & c) {
          w = c;
          break;
        }
      }
      waiting_ = uint8_t(waiting_ & ~w);
      if (w == kReader && !(end_ && end_->reader)) continue;
      if (closed_ || status_ == Status::Done) {
        WriteFailed(w, Aborted());
        continue;
      }
      if (w == kClose) {
        status_ = Status::Closing;
        wrClose_ = true;
      }
      writer_ = w;
      Send();
    }
  }

  // Writes the current writer's bytes without blocking; waits for writability when the
  // kernel took less than all.
  void Send() {
    for (;;) {
      iovec iov[2];
      int count = 0;
      size_t left = 0;
      if (writer_ == kMessage) {
        size_t total = msgHeadLen_ + msgSize_;
        left = total - msgSent_;
        if (msgSent_ < msgHeadLen_) {
          iov[count++] = {msgHead_ + msgSent_, size_t(msgHeadLen_ - msgSent_)};
          if (msgSize_ > 0) iov[count++] = {const_cast<char*>(msgData_), msgSize_};
        } else {
          iov[count++] = {const_cast<char*>(msgData_) + (msgSent_ - msgHeadLen_), left};
        }
      } else {
        Pending& p = *Current();
        left = p.frame.size() - p.sent;
        iov[count++] = {p.frame.data() + p.sent, left};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = size_t(count);
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          WaitWritable();
          return;
        }
        Writer w = writer_;
        writer_ = kNone;
        status_ = Status::Done;
        WriteFailed(w, LastError());
        return;
      }
      if (writer_ == kMessage) {
        msgSent_ += size_t(n);
      } else {
        Current()->sent += size_t(n);
      }
      if (size_t(n) == left) {
        Sent();
        return;
      }
    }
  }

  Pending* Current() {
    switch (writer_) {
      case kClose:
        return end_->close.get();
      case kReader:
        return end_->reader.get();
      default:
        return ctl_.get();
    }
  }

  void WaitWritable() {
    Arm();
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      if (!ec && self->status_ != Status::Done && !self->closed_) {
        self->Send();
        self->Pump();
        return;
      }
      Writer w = self->writer_;
      self->writer_ = kNone;
      if (!ec) ec = Aborted();
      if (self->status_ != Status::Done && !self->closed_) self->status_ = Status::Done;
      self->WriteFailed(w, ec);
      self->Pump();
    });
  }

  // The current writer's bytes are all on the wire.
  void Sent() {
    Writer w = writer_;
    switch (w) {
      case kMessage:
        writer_ = kNone;
        writing_ = false;
        Later([done = std::move(writeDone_)]() { done(std::nullopt); });
        writeDone_ = nullptr;
        return;
      case kControl: {
        writer_ = kNone;
        controlling_ = false;
        auto p = std::move(ctl_);
        Later([done = std::move(p->done)]() { done(std::nullopt); });
        return;
      }
      case kReader:
        end_->reader.reset();
        if (readerCloses_) {
          // Our answer to the peer's close or violation: the write side stays ours until
          // the teardown ends.
          StartTeardown(false);
          return;
        }
        writer_ = kNone;
        if (readerBlocked_) {
          readerBlocked_ = false;
          Drive();
        }
        return;
      case kClose:
        CloseWritten();
        return;
      case kNone:
        return;
    }
  }

  // A writer that could not finish: told later, with the error as callers see it.
  void WriteFailed(Writer w, error_code ec) {
    switch (w) {
      case kMessage: {
        writing_ = false;
        auto err = WriteError(ec, wrExpired_);
        Later([done = std::move(writeDone_), err]() { done(err); });
        writeDone_ = nullptr;
        return;
      }
      case kControl: {
        controlling_ = false;
        auto err = WriteError(ec, ctlExpired_);
        auto p = std::move(ctl_);
        Later([done = std::move(p->done), err]() { done(err); });
        return;
      }
      case kReader:
        end_->reader.reset();
        readerBlocked_ = false;
        if (reading_) {
          ReadEnd end;
          end.kind = ec == Aborted() ? ReadEnd::Aborted : ReadEnd::Socket;
          end.ec = ec;
          Later([self = shared_from_this(), end] { self->FinishRead(end); });
        }
        return;
      case kClose:
        Later([self = shared_from_this(), ec] { self->FinishClose(ec); });
        return;
      case kNone:
        return;
    }
  }

  // ---- Deadlines -----------------------------------------------------------------------

  // One timer for the three deadlines, armed only while an operation with one waits.
  // Moving a deadline later costs nothing: the timer re-arms itself when it fires early.
  void Arm() {
    if (closed_) return;
    TimePoint at = TimePoint::max();
    if (reading_) at = std::min(at, rdAt_);
    if (writing_) at = std::min(at, wrAt_);
    if (controlling_) at = std::min(at, ctlAt_);
    if (at == TimePoint::max()) return;
    if (timerWaiting_ && armedAt_ <= at) return;
    if (!timer_) timer_ = std::make_unique<Timer>(socket_.get_executor());
    timer_->expires_at(at);
    armedAt_ = at;
    timerWaiting_ = true;
    unsigned gen = ++timerGen_;
    timer_->async_wait(Exact([weak = weak_from_this(), gen](error_code ec) {
      if (auto self = weak.lock()) self->OnTimer(gen, ec);
    }));
  }

  void OnTimer(unsigned gen, error_code ec) {
    if (gen != timerGen_) return;
    timerWaiting_ = false;
    if (ec || closed_) return;
    TimePoint now = Clock::now();
    bool expired = false;
    if (reading_ && rdAt_ <= now) expired = rdExpired_ = true;
    if (writing_ && wrAt_ <= now) expired = wrExpired_ = true;
    if (controlling_ && ctlAt_ <= now) expired = ctlExpired_ = true;
    if (expired) {
      CloseNow();
      return;
    }
    Arm();
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.close(ec);
    ++timerGen_;
    timerWaiting_ = false;
    if (timer_) timer_->cancel();
    StopEndTimer();
  }

  // ---- Errors as callers see them ------------------------------------------------------

  ConnError ReadError(const ReadEnd& end) {
    if (rdExpired_) return Failure("i/o timeout");
    if (badCloseCode_) return Failure(std::string(FrameErrorText(FrameError::BadCloseCode)));
    if (end.kind == ReadEnd::PeerClose) {
      return NewCloseError(end_->peerCode == 0 ? CloseNoStatusReceived : end_->peerCode,
                           end_->peerReason);
    }
    if (end.kind == ReadEnd::Eof) return NewCloseError(CloseAbnormalClosure, "unexpected EOF");
    if (end.kind == ReadEnd::Protocol && end.frame == FrameError::TooBig) {
      return Failure("websocket: read limit exceeded");
    }
    if (closed_) return Failure("use of closed network connection");
    if (end.kind == ReadEnd::Protocol) return Failure(std::string(FrameErrorText(end.frame)));
    return Failure((end.kind == ReadEnd::Aborted ? Aborted() : end.ec).message());
  }

  ConnError WriteError(const error_code& ec, bool expired) {
    if (expired) return Failure("i/o timeout");
    if (closed_) return Failure("use of closed network connection");
    ConnError err = Failure(ec.message());
    err.Broken = ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                 ec == asio::error::connection_aborted || ec == asio::error::not_connected;
    return err;
  }

  detail::Socket socket_;
  std::unique_ptr<Timer> timer_;
  TimePoint rdAt_ = TimePoint::max(), wrAt_ = TimePoint::max(), ctlAt_ = TimePoint::max();
  TimePoint armedAt_ = TimePoint::max();
  std::chrono::nanoseconds closeTimeout_;

  // Reading.
  FrameDecoder dec_;
  std::unique_ptr<char[]> rbuf_;
  size_t rcap_ = 0, rsize_ = 0;
  ReadDone readDone_;
  std::function<void(std::string_view)> pong_;

  // Writing: the data message in place, the rest as frames of their own.
  const char* msgData_ = nullptr;
  size_t msgSize_ = 0, msgSent_ = 0;
  WriteDone writeDone_;
  std::unique_ptr<Pending> ctl_;

  // The close handshake.
  std::unique_ptr<Ending> end_;

  unsigned timerGen_ = 0;
  uint32_t readChunk_;
  unsigned char msgHead_[10];
  uint8_t msgHeadLen_ = 0;
  uint8_t waiting_ = 0;
  uint8_t probe_ = 0;
  Writer writer_ = kNone;
  Status status_ = Status::Open;
  bool closed_ : 1 = false;         // closed by Close or a deadline
  bool reading_ : 1 = false;        // a read is pending
  bool readerBlocked_ : 1 = false;  // the read waits for its own frame or for our close
  bool writing_ : 1 = false;
  bool controlling_ : 1 = false;
  bool closing_ : 1 = false;     // our close is pending
  bool closeReads_ : 1 = false;  // our close frame is out and our close reads for itself
  bool wrClose_ : 1 = false;     // a close frame is on its way or out
  bool rdClose_ : 1 = false;     // the peer's close frame came
  bool badCloseCode_ : 1 = false;
  bool readerCloses_ : 1 = false;  // the read's frame is its close frame, not a pong
  bool readWait_ : 1 = false;
  bool pullPosted_ : 1 = false;
  bool timerWaiting_ : 1 = false;
  bool hot_ : 1 = false;  // the last look found a message waiting
  bool rdExpired_ : 1 = false;
  bool wrExpired_ : 1 = false;
  bool ctlExpired_ : 1 = false;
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
