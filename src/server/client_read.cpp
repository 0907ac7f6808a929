// A client's read loop: one message read at a time while a call slot is free, each handed
// to its handler (server/call.h) or answered at once, until reading is over.

#include <exception>
#include <optional>
#include <string>

#include "client_record.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"

namespace tavrin::server::detail {
namespace {

using net::Clock;

constexpr std::string_view kNotFoundPrefix = "protocol not found: ";

std::string BodyLogLine(const std::optional<std::string>& body) {
  std::string line = "&[";
  if (body) {
    for (size_t i = 0; i < body->size(); ++i) {
      if (i) line.push_back(' ');
      line += std::to_string(static_cast<unsigned char>((*body)[i]));
    }
  }
  line.push_back(']');
  return line;
}

}  // namespace

void client::startReading() {
  conn_->SetReadLimit(options_.MaxMessageSize);
  if (options_.ReadTimeout.count() <= 0) return;
  // Held by the connection, so it must not keep the client alive. A plain pointer fits
  // std::function's inline storage (a weak_ptr does not): pongs come only while a read
  // waits, and the read holds the client; stop() lets go of it.
  conn_->SetPongHandler(
      [this](std::string_view) { conn_->SetReadDeadline(Clock::now() + options_.PongTimeout); });
}

// One message whose answer is written or will never be: the read loop may go on.
void client::freeSlot() {
  --busy_;
  resumeReading();
}

// The next read, unless the client is gone or every slot is taken.
void client::readNext() {
  if (stopped_) {
    Disconnect();
    return;
  }
  if (busy_ >= slots()) {
    waitingForSlot_ = true;
    return;
  }
  if (options_.ReadTimeout.count() > 0) {
    conn_->SetReadDeadline(Clock::now() + options_.ReadTimeout);
  }
  reading_ = true;
  // A read on its way holds its client.
  hold();
  conn_->ReadMessage([this](net::Message message) {
    std::shared_ptr<client> self = letGo();
    onRead(std::move(message));
  });
}

// A read waiting for a slot goes on once one is free.
void client::resumeReading() {
  if (!waitingForSlot_ || busy_ >= slots()) return;
  waitingForSlot_ = false;
  readNext();
}

void client::onRead(net::Message message) {
  reading_ = false;
  try {
    if (!takeMessage(message)) {
      Disconnect();
      return;
    }
    readNext();
  } catch (...) {
    if (failed_) failed_(*this, std::current_exception());
  }
}

// Runs one message read; false when reading is over.
bool client::takeMessage(const net::Message& message) {
  try {
    if (readEnded(message)) return false;
    metrics::Websocket().messagesReceived.Inc();
    // Once a close is on its way a message is not run: a call left unanswered by our
    // close frame never ran.
    if (close_.Asked() || drainRequested_) return true;
    ++busy_;
    onMessageReceived(message.Payload);
    return true;
  } catch (const std::exception& e) {
    log::PrintlnWith({{"client", id_}, {"error", e.what()}}, "websocket: client", id_,
                     "failed:", e.what());
  } catch (...) {
    log::PrintlnWith({{"client", id_}}, "websocket: client", id_, "failed");
  }
  return false;
}

// Answers one message at once, or starts the call whose answer comes later. A handler
// that throws rethrows here.
void client::onMessageReceived(std::string_view payload) {
  Request request;
  if (Err err = DecodeRequest(payload, request, options_.Tracer != nullptr)) {
    log::WriteWith(*err, {{"client", id_}, {"code", protocol::ParseErrorCode}, {"error", *err}});
    protocol::Error error = protocol::NewError(protocol::ParseErrorCode, *err);
    respond(Response{request.Protocol, request.ID ? &*request.ID : nullptr, &error, nullptr});
    return;
  }
  if (options_.LogMessageBody) log::WriteWith(BodyLogLine(request.Body), {{"client", id_}});
  if (more_ && more_->bucket) {
    if (std::optional<int64_t> wait = more_->bucket->Take(Clock::now())) {
      metrics::Websocket().rateLimited.Inc();
      protocol::Error error = TooManyRequests(*wait);
      respond(Response{request.Protocol, request.ID ? &*request.ID : nullptr, &error, nullptr});
      return;
    }
  }
  protocol::Handler* handler = server_->ProtocolHandler(request.Protocol);
  if (handler == nullptr) {
    // Built in place rather than by NewError, which would copy the text once more.
    protocol::Error error;
    error.Code = protocol::MethodNotFoundCode;
    error.Message.reserve(kNotFoundPrefix.size() + request.Protocol.size());
    error.Message.append(kNotFoundPrefix).append(request.Protocol);
    respond(Response{request.Protocol, request.ID ? &*request.ID : nullptr, &error, nullptr});
    return;
  }
  std::string_view body = request.Body ? std::string_view(*request.Body) : "null";
  std::unique_ptr<CallTrace> trace = options_.Tracer ? startTrace(request) : nullptr;
  auto call = std::make_shared<CallState>(weak_from_this(), &client::answeredLate,
                                          std::move(request.Protocol), std::move(request.ID));
  call->SetTrace(std::move(trace));
  if (call->Run(*handler, body, Caller{&request_, &id_, &UserID(), &options_, &warned_})) {
    answer(*call);
    return;
  }
  inFlight_.push_back(std::move(call));
}

// Whether reading is over. The error listeners hear of the peer's close, unless it was
// "going away".
bool client::readEnded(const net::Message& message) {
  if (!message.Error) return false;
  const net::ConnError& failure = *message.Error;
  if (failure.IsCloseError() && failure.CloseCode != net::CloseGoingAway) fireError(failure);
  return true;
}

void client::fireError(const net::ConnError& err) {
  if (!listeners_) return;
  for (const auto& listener : listeners_->onError) listener(err);
}

}  // namespace tavrin::server::detail
