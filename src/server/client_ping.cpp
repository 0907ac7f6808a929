// A client's pings: no timer of its own; the context's wheel (server/pingwheel.h) tells
// every client due at a tick at once, and the next tick is scheduled when a ping is done.

#include <optional>

#include "client_record.h"
#include "commons/log/log.h"

namespace tavrin::server::detail {

using net::Clock;

PingWheel& client::pings() const {
  return PingWheelOf(conn_->GetExecutor(), options_.PingPeriod);
}

void client::startPing() {
  pinging_ = true;
  pings().Schedule(*this, Clock::now() + options_.PingPeriod);
}

void client::sendPing(net::TimePoint next) {
  if (stopped_ || close_.Started()) return;
  auto timeout = options_.PingTimeout;
  net::TimePoint deadline = timeout.count() > 0 ? Clock::now() + timeout : net::TimePoint::max();
  // The next tick is scheduled when this ping is done: never two pings pending.
  conn_->WriteControl(net::PingMessage, {}, deadline,
                      [self = shared_from_this(), next](std::optional<net::ConnError> err) {
                        self->onPinged(err, next);
                      });
}

void client::onPinged(const std::optional<net::ConnError>& err, net::TimePoint next) {
  if (stopped_) return;
  if (err) {
    log::PrintlnWith({{"client", id_}, {"error", err->Message}}, "ping:", err->Message);
    // Nothing reads while a call is in flight, so only the ping finds a vanished peer:
    // let it go now rather than when the backend answers, if ever.
    if (err->Broken && !inFlight_.empty()) {
      Disconnect();
      return;
    }
  }
  next += options_.PingPeriod;
  // Ticks missed while a ping was stuck are dropped, as a ticker drops them.
  if (auto now = Clock::now(); next < now) next = now;
  pings().Schedule(*this, next);
}

}  // namespace tavrin::server::detail
