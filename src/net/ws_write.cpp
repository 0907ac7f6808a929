// Writing: one data message in place (one buffer, or the caller's pieces gathered), control
// frames and answers as frames of their own, the write side handed to one writer at a time,
// each written as far as the kernel takes.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "net/wsconn.h"

namespace tavrin::net::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

void WsConn::WriteControl(int type, std::string_view payload, TimePoint deadline, WriteDone done) {
  if (type == CloseMessage) {
    QueueClose(payload, std::move(done));
    return;
  }
  std::optional<ConnError> refused;
  if (type != PingMessage && type != PongMessage) {
    refused = Failure("websocket: bad write message type");
  } else if (payload.size() > 125) {
    refused = Failure("websocket: invalid control frame");
  } else {
    ctlAt_ = deadline;
    refused = Refused(kControlling, ctlAt_);
  }
  if (refused) {
    Post([done = std::move(done), err = std::move(*refused)]() { done(err); });
    return;
  }
  pending_ |= kControlling;
  ctl_ = MakeFrame(type, payload, std::move(done));
  Queue(kControl);
}

void WsConn::WriteMessage(int type, std::string_view payload, WriteDone done) {
  if (!StartMessage(type, payload.size(), done)) return;
  msgPieceCount_ = 0;
  msgData_ = payload.data();
  Queue(kMessage);
}

void WsConn::WriteMessagePieces(int type, std::span<const std::string_view> pieces,
                                WriteDone done) {
  if (pieces.size() > kMaxMessagePieces) {
    Post([done = std::move(done)]() { done(Failure("websocket: too many message pieces")); });
    return;
  }
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  if (!StartMessage(type, size, done)) return;
  msgPieceCount_ = uint8_t(pieces.size());
  msgPieces_ = pieces.data();
  Queue(kMessage);
}

// The message's gate and header; false (the caller told later) when it may not start.
bool WsConn::StartMessage(int type, size_t size, WriteDone& done) {
  std::optional<ConnError> refused;
  if (type != TextMessage && type != BinaryMessage) {
    refused = Failure("websocket: bad write message type");
  } else {
    refused = Refused(kWriting, wrAt_);
  }
  if (refused) {
    Post([done = std::move(done), err = std::move(*refused)]() { done(err); });
    return false;
  }
  pending_ |= kWriting;
  msgHeadLen_ = uint8_t(EncodeHeader(msgHead_, type, size));
  msgSize_ = size;
  msgSent_ = 0;
  writeDone_ = std::move(done);
  return true;
}

// What of the message is still to be sent, in order: its header, then its buffer or pieces.
int WsConn::MessageIov(iovec* iov) const {
  size_t skip = msgSent_;
  int count = 0;
  auto add = [&](const void* data, size_t size) {
    if (skip >= size) {
      skip -= size;
      return;
    }
    iov[count++] = {const_cast<char*>(static_cast<const char*>(data)) + skip, size - skip};
    skip = 0;
  };
  add(msgHead_, msgHeadLen_);
  if (msgPieceCount_ == 0) {
    add(msgData_, msgSize_);
  } else {
    for (size_t i = 0; i < msgPieceCount_; ++i) add(msgPieces_[i].data(), msgPieces_[i].size());
  }
  return count;
}

void WsConn::Queue(Writer w) {
  waiting_ = uint8_t(waiting_ | w);
  HandOverWriteSide();
  // Waiting for another writer counts against the deadline too.
  if (waiting_ & w) ArmDeadline();
}

// Hands the write side to the next in line, writing as far as the kernel takes.
void WsConn::HandOverWriteSide() {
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
    if (Stopped()) {
      TellWriteFailed(w, asio::error::operation_aborted);
      continue;
    }
    if (w == kClose) {
      status_ = Status::Closing;
      wrClose_ = true;
    }
    writer_ = w;
    WriteOut();
  }
}

// Writes the current writer's bytes without blocking; waits for writability when the
// kernel took less than all.
void WsConn::WriteOut() {
  for (;;) {
    iovec iov[1 + kMaxMessagePieces];
    int count = 0;
    size_t left = 0;
    if (writer_ == kMessage) {
      left = msgHeadLen_ + msgSize_ - msgSent_;
      count = MessageIov(iov);
    } else {
      Pending& p = *CurrentFrame();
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
      TellWriteFailed(w, Stop(error_code(errno, asio::error::get_system_category())));
      return;
    }
    if (writer_ == kMessage) {
      msgSent_ += size_t(n);
    } else {
      CurrentFrame()->sent += size_t(n);
    }
    if (size_t(n) == left) {
      WrittenOut();
      return;
    }
  }
}

Pending* WsConn::CurrentFrame() {
  switch (writer_) {
    case kClose:
      return end_->close.get();
    case kReader:
      return end_->reader.get();
    default:
      return ctl_.get();
  }
}

void WsConn::WaitWritable() {
  ArmDeadline();
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
    if (!ec && !self->Stopped()) {
      self->WriteOut();
      self->HandOverWriteSide();
      return;
    }
    Writer w = self->writer_;
    self->writer_ = kNone;
    self->TellWriteFailed(w, self->Stop(ec ? ec : asio::error::operation_aborted));
    self->HandOverWriteSide();
  });
}

// The current writer's bytes are all on the wire.
void WsConn::WrittenOut() {
  switch (writer_) {
    case kMessage:
      writer_ = kNone;
      pending_ &= ~kWriting;
      Post([done = std::move(writeDone_)]() { done(std::nullopt); });
      writeDone_ = nullptr;
      return;
    case kControl: {
      writer_ = kNone;
      pending_ &= ~kControlling;
      auto p = std::move(ctl_);
      Post([done = std::move(p->done)]() { done(std::nullopt); });
      return;
    }
    case kReader:
      end_->reader.reset();
      if (readerCloses_) {
        // Our answer to the peer's close or violation: the write side stays ours until the
        // teardown ends.
        StartLinger(false);
        return;
      }
      writer_ = kNone;
      if (readerBlocked_) {
        readerBlocked_ = false;
        ReadWhenReady();
      }
      return;
    case kClose:
      CloseSent();
      return;
    case kNone:
      return;
  }
}

// A writer that could not finish: told later, with the error as callers see it.
void WsConn::TellWriteFailed(Writer w, error_code ec) {
  switch (w) {
    case kMessage: {
      pending_ &= ~kWriting;
      auto err = WriteError(ec, kWriting);
      Post([done = std::move(writeDone_), err]() { done(err); });
      writeDone_ = nullptr;
      return;
    }
    case kControl: {
      pending_ &= ~kControlling;
      auto err = WriteError(ec, kControlling);
      auto p = std::move(ctl_);
      Post([done = std::move(p->done), err]() { done(err); });
      return;
    }
    case kReader:
      end_->reader.reset();
      readerBlocked_ = false;
      if (pending_ & kReading) {
        ReadEnd end;
        end.kind = ec == asio::error::operation_aborted ? ReadEnd::Aborted : ReadEnd::Socket;
        end.ec = ec;
        Post([self = shared_from_this(), end] { self->TellReader(end); });
      }
      return;
    case kClose:
      Post([self = shared_from_this(), ec] { self->CloseDone(ec); });
      return;
    case kNone:
      return;
  }
}

}  // namespace tavrin::net::detail
