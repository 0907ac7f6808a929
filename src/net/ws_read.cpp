// Reading: bytes from the socket into the read buffer, frames out of it, data messages
// handed to the reader, control frames answered (pings with a pong, the peer's close and
// protocol violations with our close frame, then the teardown).

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/wsconn.h"

namespace tavrin::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

error_code Aborted() {
  return asio::error::operation_aborted;
}

error_code LastError() {
  return error_code(errno, asio::error::get_system_category());
}

}  // namespace

void WsConn::StartRead(ReadDone done) {
  if (auto err = Refused(kReading, rdAt_)) {
    Post([done = std::move(done), err = std::move(*err)]() { done(Message{0, {}, err}); });
    return;
  }
  ReleaseDeliveredMessage();
  pending_ |= kReading;
  readDone_ = std::move(done);
  if (status_ == Status::Done) {
    Post([self = shared_from_this()] { self->TellReader(ReadEnd{}); });
    return;
  }
  ArmDeadline();
  // Our close reads for itself now; it ends this read when it is done.
  if (closeReads_) return;
  ReadWhenReady();
}

// The message handed over last is no longer needed; with nothing else buffered the buffer
// goes too.
void WsConn::ReleaseDeliveredMessage() {
  if (!rbuf_) return;
  size_t done = dec_.Done();
  if (done < rsize_) return;
  dec_.Drop(done);
  rbuf_.reset();
  rcap_ = rsize_ = 0;
}

// Gets the reading going: at once when whole frames are buffered, else when readable.
void WsConn::ReadWhenReady() {
  if (readWait_ || consumePosted_ || (end_ && end_->linger)) return;
  if (dec_.Want() <= rsize_ || (!rbuf_ && ReadAhead())) {
    ConsumeLater();
    return;
  }
  WaitReadable();
}

void WsConn::ConsumeLater() {
  consumePosted_ = true;
  Post([self = shared_from_this()] {
    self->consumePosted_ = false;
    self->ConsumeFrames();
  });
}

// A busy peer's next message is often there already: reading it at once saves the
// readiness wait and its round through the reactor. A read that finds nothing turns this
// off until a later probe finds something again.
bool WsConn::ReadAhead() {
  if (!hot_ && ++probe_ % kProbeEvery != 0) return false;
  char stack[kStackRead];
  ssize_t n = ::recv(socket_.native_handle(), stack, std::min(size_t(readChunk_), sizeof stack),
                     MSG_DONTWAIT);
  // Nothing, the end or an error: the readiness wait finds out.
  hot_ = n > 0;
  if (!hot_) return false;
  GrowBuffer(size_t(n));
  std::memcpy(rbuf_.get(), stack, size_t(n));
  rsize_ = size_t(n);
  return true;
}

void WsConn::WaitReadable() {
  readWait_ = true;
  socket_.async_wait(tcp::socket::wait_read, Exact([self = shared_from_this()](error_code ec) {
                       self->readWait_ = false;
                       if (ec) {
                         self->ReadFailed(ec);
                         return;
                       }
                       self->ConsumeFrames();
                     }));
}

// Takes frames out of the buffer, receiving more as needed, until the reader (a read, or
// our close) is answered or has to wait.
void WsConn::ConsumeFrames() {
  unsigned reads = 0;
  for (;;) {
    if (Stopped()) {
      ReadEnded(Aborted());
      return;
    }
    if (!closeReads_ && (!(pending_ & kReading) || readerBlocked_)) return;
    Frame f = dec_.Next(rbuf_.get(), rsize_);
    switch (f.kind) {
      case Frame::NeedMore:
        if (++reads > kReadsPerTurn) {
          ConsumeLater();
          return;
        }
        if (!ReceiveMore()) return;
        break;
      case Frame::Message: {
        pending_ &= ~kReading;
        auto done = std::move(readDone_);
        readDone_ = nullptr;
        done(Message{f.type, f.payload, std::nullopt});
        return;
      }
      case Frame::Ping:
        // Ignored once a close frame is on its way, as the closing side does.
        if (closeReads_ || status_ != Status::Open) break;
        MakeEnding().reader = MakeFrame(PongMessage, f.payload);
        Queue(kReader);
        if (end_->reader) {
          readerBlocked_ = true;
          return;
        }
        break;
      case Frame::Pong:
        if (!closeReads_ && !wrClose_ && pong_) pong_(f.payload);
        break;
      case Frame::Close:
        AnswerPeerClose(f);
        return;
      case Frame::Error:
        RefuseFrame(f.error);
        return;
    }
  }
}

// Receives what the socket has into the buffer, grown as needed; false when the reading
// has to wait or ended.
bool WsConn::ReceiveMore() {
  if (!rbuf_) return ReceiveFirst();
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
      GrowBuffer(cap);
    }
  }
  size_t n = ReceiveSome(rbuf_.get() + rsize_, rcap_ - rsize_);
  rsize_ += n;
  return n > 0;
}

// The first read of a message goes to the stack, so the buffer taken for it is only as
// large as what came (or what its first frame needs).
bool WsConn::ReceiveFirst() {
  char stack[kStackRead];
  size_t n = ReceiveSome(stack, std::min(size_t(readChunk_), sizeof stack));
  if (n == 0) return false;
  GrowBuffer(n);
  std::memcpy(rbuf_.get(), stack, n);
  rsize_ = n;
  return true;
}

// One read without blocking: the bytes it got, or 0 when the reading ended (the reader is
// told) or has to wait for the socket (the wait is armed).
size_t WsConn::ReceiveSome(char* into, size_t room) {
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), into, room, MSG_DONTWAIT);
    if (n > 0) return size_t(n);
    if (n == 0) {
      ReadFailed(asio::error::eof);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (rbuf_ && rsize_ == dec_.Done()) ReleaseDeliveredMessage();
      ArmDeadline();
      WaitReadable();
      return 0;
    }
    ReadFailed(LastError());
    return 0;
  }
}

void WsConn::GrowBuffer(size_t cap) {
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  if (rsize_ > 0) std::memcpy(bigger.get(), rbuf_.get(), rsize_);
  rbuf_ = std::move(bigger);
  rcap_ = cap;
}

// The socket failed under the reader: the first error goes to it, and the stream stops.
void WsConn::ReadFailed(error_code ec) {
  ReadEnded(Stop(ec));
}

void WsConn::ReadEnded(error_code ec) {
  if (closeReads_) {
    CloseDone(ec);
  } else if ((pending_ & kReading) && !readerBlocked_) {
    ReadEnd end;
    end.kind = ec == asio::error::eof                 ? ReadEnd::Eof
               : ec == asio::error::operation_aborted ? ReadEnd::Aborted
                                                      : ReadEnd::Socket;
    end.ec = ec;
    TellReader(end);
  }
}

void WsConn::TellReader(const ReadEnd& end) {
  if (!(pending_ & kReading)) return;
  pending_ &= ~kReading;
  readerBlocked_ = false;
  auto done = std::move(readDone_);
  readDone_ = nullptr;
  done(Message{0, {}, ReadError(end)});
}

// The peer's close frame: answered (see AnswerClose), then the teardown, then the read fails
// with the close.
void WsConn::AnswerPeerClose(const Frame& f) {
  if (closeReads_) {
    StartLinger(true);
    return;
  }
  rdClose_ = true;
  Ending& e = MakeEnding();
  e.peerCode = f.closeCode;
  e.peerReason = std::string(f.payload);
  CloseAnswer answer = AnswerClose(f.closeCode);
  badCloseCode_ = answer.error != FrameError::None;
  e.readEnd = ReadEnd{ReadEnd::PeerClose, FrameError::None, {}};
  // Our close is on its way: it ends the handshake, and this read with it.
  if (status_ != Status::Open) {
    readerBlocked_ = true;
    return;
  }
  QueueAnswerClose(answer.code);
}

// A frame the peer should not have sent: our close frame with the error's code, the
// teardown, then the read fails with the error.
void WsConn::RefuseFrame(FrameError error) {
  if (closeReads_) {
    MakeEnding().closeError = error;
    StartLinger(true);
    return;
  }
  MakeEnding().readEnd = ReadEnd{ReadEnd::Protocol, error, {}};
  if (status_ != Status::Open) {
    readerBlocked_ = true;
    return;
  }
  QueueAnswerClose(AnswerClose(0, error).code);
}

void WsConn::QueueAnswerClose(int code) {
  BoundClose();
  readerCloses_ = true;
  status_ = Status::Closing;
  wrClose_ = true;
  readerBlocked_ = true;
  MakeEnding().reader = MakeFrame(CloseMessage, FormatCloseMessage(code, ""));
  Queue(kReader);
}

}  // namespace tavrin::net::detail
