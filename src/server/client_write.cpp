// A client's writes: the pushes its inbox hands over and the answers queued, one message on
// its way at a time, each write started from the completion of the last.

#include <optional>

#include "client_record.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "server/giveback.h"

namespace tavrin::server::detail {

using net::Clock;

void client::takePushes() {
  for (PushInbox::Entry& push : inbox_.load(std::memory_order_acquire)->Take()) {
    queuePush(std::move(push.body), push.accepted, push.frame);
  }
}

void client::queuePush(PushBody body, net::TimePoint accepted, bool frame) {
  if (stopped_ || close_.Started()) {
    inbox_.load(std::memory_order_relaxed)->Done(body->size());
    metrics::Push().droppedGone.Inc();
    return;
  }
  bool now =
      frame ? queue_.Frame(std::move(body), accepted) : queue_.Push(std::move(body), accepted);
  if (now) startWrite();
}

void client::startWrite() {
  if (options_.WriteTimeout.count() > 0) {
    if (Err err = conn_->SetWriteDeadline(Clock::now() + options_.WriteTimeout)) {
      log::WriteWith(*err, {{"client", id_}, {"error", *err}});
    }
  }
  // A write on its way holds its client.
  hold();
  auto done = [this](std::optional<net::ConnError> err) {
    std::shared_ptr<client> self = letGo();
    onWritten(std::move(err));
  };
  if (queue_.Shared()) {
    // A shared body goes out as it is, gathered behind this client's envelope head.
    conn_->WriteMessagePieces(messageType_, queue_.Pieces(), std::move(done));
  } else {
    conn_->WriteMessage(messageType_, queue_.Current(), std::move(done));
  }
}

void client::onWritten(std::optional<net::ConnError> err) {
  const WriteQueue::Written written = queue_.Finish();
  // A push or a frame came through the inbox; an answer held a call's slot.
  const bool pushed = written.push || written.frame;
  if (stopped_) {
    release(written.push ? 1 : 0);
    return;
  }
  if (pushed) {
    inbox_.load(std::memory_order_relaxed)->Done(written.bytes);
  } else {
    --busy_;
  }
  if (err) {
    if (written.push) metrics::Push().droppedGone.Inc();
    Disconnect();
    return;
  }
  if (written.push) {
    metrics::Push().messages.Inc();
    metrics::Push().latency.Observe(Clock::now() - written.accepted);
  } else if (!written.frame) {
    metrics::Websocket().responsesSent.Inc();
  }
  size_t freed = 0;
  const bool next = queue_.Next(freed);
  // The buffer of a large message: a broadcast leaves one in every client it reached.
  if (freed > 0) GiveBack(conn_->GetExecutor(), freed);
  if (next) {
    startWrite();
  } else {
    maybeClose();
  }
  if (!pushed) resumeReading();
}

}  // namespace tavrin::server::detail
