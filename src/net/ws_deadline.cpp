// Deadlines: one timer for the read, write and control deadlines, armed only while an
// operation with one waits. Moving a deadline later costs nothing: the timer re-arms
// itself when it fires early. A deadline that passes closes the connection; the operation
// it bounded is told "i/o timeout", the others that the connection is closed.

#include <algorithm>

#include "net/wsconn.h"

namespace tavrin::net::detail {

using boost::system::error_code;

Err WsConn::SetReadDeadline(TimePoint deadline) {
  rdAt_ = deadline;
  if (pending_ & kReading) ArmDeadline();
  return std::nullopt;
}

Err WsConn::SetWriteDeadline(TimePoint deadline) {
  wrAt_ = deadline;
  if (pending_ & kWriting) ArmDeadline();
  return std::nullopt;
}

void WsConn::ArmDeadline() {
  if (closed_) return;
  TimePoint at = TimePoint::max();
  if (pending_ & kReading) at = std::min(at, rdAt_);
  if (pending_ & kWriting) at = std::min(at, wrAt_);
  if (pending_ & kControlling) at = std::min(at, ctlAt_);
  if (at == TimePoint::max()) return;
  if (timerWaiting_ && armedAt_ <= at) return;
  if (!timer_) timer_ = std::make_unique<Timer>(socket_.get_executor());
  timer_->expires_at(at);
  armedAt_ = at;
  timerWaiting_ = true;
  unsigned gen = ++timerGen_;
  timer_->async_wait(Exact([weak = weak_from_this(), gen](error_code ec) {
    if (auto self = weak.lock()) self->DeadlineFired(gen, ec);
  }));
}

void WsConn::DeadlineFired(unsigned gen, error_code ec) {
  if (gen != timerGen_) return;
  timerWaiting_ = false;
  if (ec || closed_) return;
  TimePoint now = Clock::now();
  uint8_t expired = 0;
  if ((pending_ & kReading) && rdAt_ <= now) expired |= kReading;
  if ((pending_ & kWriting) && wrAt_ <= now) expired |= kWriting;
  if ((pending_ & kControlling) && ctlAt_ <= now) expired |= kControlling;
  if (expired) {
    expired_ |= expired;
    CloseNow();
    return;
  }
  ArmDeadline();
}

}  // namespace tavrin::net::detail
