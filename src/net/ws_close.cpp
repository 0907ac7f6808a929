// Closing: our close frame, the wait for the peer's, the teardown that lingers for the
// peer's end, and the bounds on both whatever the peer does. The close handshake ends
// within the close time-out; the teardown half-closes and reads what still comes for at
// most a second, so our close frame is not lost to a reset, then closes the socket.

#include "net/wsconn.h"

namespace tavrin::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A close has no deadline of its own (BoundClose bounds it) and may run beside a ping.
void WsConn::QueueClose(std::string_view payload, WriteDone done) {
  std::optional<ConnError> refused;
  if (payload.size() > 125 || payload.size() == 1) {
    refused = Failure("websocket: invalid control frame");
  } else if (closed_) {
    refused = Failure("use of closed network connection");
  } else if (closing_) {
    refused = Failure("websocket: concurrent operation of one kind");
  }
  if (refused) {
    Post([done = std::move(done), err = std::move(*refused)]() { done(err); });
    return;
  }
  closing_ = true;
  BoundClose();
  // A code of 0 is no code: the frame goes out empty.
  if (payload.size() >= 2 && payload[0] == 0 && payload[1] == 0) payload = {};
  MakeEnding().close = MakeFrame(CloseMessage, payload, std::move(done));
  Queue(kClose);
}

// A close frame will follow what is being written: its time runs from now.
void WsConn::StartCloseTimeout() {
  if (Stopped()) return;
  BoundClose();
}

// Our close frame is out: the peer's close ends the handshake. Until it comes every data
// frame is read and dropped, pings go unanswered.
void WsConn::CloseSent() {
  if (rdClose_) {
    StartLinger(true);
    return;
  }
  closeReads_ = true;
  readerBlocked_ = false;
  dec_.SetDiscard(true);
  ReadWhenReady();
}

// Our close is done (`ec` tells how); so is the stream. The read waiting meanwhile is
// aborted, and so is every write still waiting; the callers are told once the record says
// so, ours first.
void WsConn::CloseDone(error_code ec) {
  StopEndTimer();
  status_ = Status::Done;
  closeReads_ = false;
  writer_ = kNone;
  closing_ = false;
  readerBlocked_ = false;
  WriteDone closeDone;
  std::optional<ConnError> closeError;
  if (end_) {
    if (end_->close) {
      closeDone = std::move(end_->close->done);
      end_->close.reset();
      if (ec) {
        std::string text =
            ec == asio::error::operation_aborted && end_->closeError != FrameError::None
                ? std::string(FrameErrorText(end_->closeError))
                : ec.message();
        closeError = Failure(closed_ ? "use of closed network connection" : text);
      }
    }
    end_->reader.reset();
  }
  HandOverWriteSide();
  if (closeDone) closeDone(closeError);
  TellReader(ReadEnd{});
}

// The close handshake starts, or is on its way behind a write: it ends by the close time-out
// whatever the peer does.
void WsConn::BoundClose() {
  if (MakeEnding().bounded) return;
  end_->bounded = true;
  EndBy(Clock::now() + closeTimeout_);
}

// When `at` comes, the socket is closed: during the handshake the connection is closed as
// Close() does; during the linger its reading ends, as when the peer closes.
void WsConn::EndBy(TimePoint at) {
  Ending& e = MakeEnding();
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

void WsConn::StopEndTimer() {
  if (!end_ || !end_->timer) return;
  ++end_->timerGen;
  end_->timer->cancel();
}

// Half-closes, then reads and drops what the peer still sends until it closes or the
// linger's second is up; then ends whoever closed.
void WsConn::StartLinger(bool forClose) {
  MakeEnding().lingerForClose = forClose;
  end_->linger = std::make_unique<Linger>();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  EndBy(Clock::now() + kLinger);
  ReadAndDropLinger();
}

void WsConn::ReadAndDropLinger() {
  socket_.async_read_some(asio::buffer(end_->linger->buf),
                          [self = shared_from_this()](error_code ec, size_t) {
                            if (!ec) {
                              self->ReadAndDropLinger();
                              return;
                            }
                            self->LingerDone();
                          });
}

void WsConn::LingerDone() {
  error_code ec;
  StopEndTimer();
  socket_.close(ec);
  end_->linger.reset();
  status_ = Status::Done;
  if (end_->lingerForClose) {
    CloseDone(end_->closeError == FrameError::None ? error_code{}
                                                   : error_code(asio::error::operation_aborted));
    return;
  }
  ReadEnd end = end_->readEnd;
  writer_ = kNone;
  HandOverWriteSide();
  TellReader(end);
}

// Closes the socket at once: Close(), a deadline, a close handshake past its time.
void WsConn::CloseNow() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.close(ec);
  DisarmDeadline();
  StopEndTimer();
}

}  // namespace tavrin::net::detail
