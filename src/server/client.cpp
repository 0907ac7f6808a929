// One connected WebSocket peer: its life, its pings and its read loop, which hands each
// message to a handler call (server/call.h) and its answer to the write queue
// (server/writequeue.h), beside the pushes of its inbox (server/inbox.h), until the close
// its policy lets out (server/closing.h).

#include "server/client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "server/call.h"
#include "server/closing.h"
#include "server/giveback.h"
#include "server/inbox.h"
#include "server/message.h"
#include "server/pingwheel.h"
#include "server/ratelimit.h"
#include "server/server.h"
#include "server/writequeue.h"
#include "tracing/tracing.h"

namespace tavrin::server {
namespace {

namespace asio = boost::asio;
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

// The client's host when a trusted proxy named it, else empty.
std::string ProxiedAddress(const net::Request& request, const Options& options) {
  if (options.TrustedProxies.empty()) return {};
  std::string host = ClientAddress(request, options);
  return host == request.RemoteHost() ? std::string() : host;
}

// Everything but the constructor and the atomics runs on the connection's executor: the
// read loop, the answers (posted there), the pings and the one write queue, which starts
// each write from the completion of the last.
class client final : public Client, public PingWaiter, public std::enable_shared_from_this<client> {
 public:
  client(std::shared_ptr<Server> server, std::shared_ptr<const net::Request> request,
         std::shared_ptr<Connection> conn, std::string id, std::string userID)
      : id_(std::move(id)),
        server_(std::move(server)),
        options_(*server_->GetOptions()),
        httpRequest_(std::move(request)),
        conn_(std::move(conn)),
        connectedAt_(std::chrono::system_clock::now()),
        messageType_(options_.BinaryMessage ? net::BinaryMessage : net::TextMessage) {
    std::string proxied = ProxiedAddress(*httpRequest_, options_);
    if (!userID.empty()) more().userID = std::move(userID);
    if (!proxied.empty()) more().proxiedAddr = std::move(proxied);
    if (options_.CallsPerSecond > 0) {
      more().bucket.emplace(options_.CallsPerSecond, options_.CallBurst);
    }
  }

  Err Disconnect() override { return server_->Disconnect(id_); }
  const net::Request& HTTPRequest() const override { return *httpRequest_; }
  const std::string& ID() const override { return id_; }
  void OnDisconnect(OnDisconnectFunc listener) override {
    if (!onDisconnect_) {
      onDisconnect_ = std::move(listener);
    } else {
      listeners().onDisconnect.push_back(std::move(listener));
    }
  }
  void OnError(ErrorListenerFunc listener) override {
    listeners().onError.push_back(std::move(listener));
  }
  ClientStatus Status() const override { return status_.load(); }
  const std::string& UserID() const override { return more_ ? more_->userID : kNone; }
  const std::string& RemoteAddr() const override {
    return more_ && !more_->proxiedAddr.empty() ? more_->proxiedAddr : httpRequest_->RemoteAddr();
  }
  std::chrono::system_clock::time_point ConnectedAt() const override { return connectedAt_; }

  void Drain() override {
    drainRequested_ = true;
    asio::post(conn_->GetExecutor(), [self = shared_from_this()] {
      self->requestClose(net::CloseGoingAway, "going away", true);
    });
  }

  void CloseWith(int code, std::string reason) override {
    postClose(code, std::move(reason), false);
  }

  void CloseAfterCalls(int code, std::string reason) override {
    postClose(code, std::move(reason), true);
  }

  PushResult Push(PushBody body, const PushLimits& limits) override {
    if (stopped_ || closing_) return PushResult::Gone;
    // Into the inbox rather than posted one by one: Asio runs what a context's own thread
    // posts after what other threads post meanwhile, which would reorder a sender's pushes.
    bool post = false;
    PushResult result = inbox().Offer(std::move(body), limits, post);
    if (post) asio::post(conn_->GetExecutor(), [self = shared_from_this()] { self->takePushes(); });
    return result;
  }

  ~client() override { delete inbox_.load(std::memory_order_acquire); }

  Err destroy() override {
    status_ = ClientStatusDisconnected;
    stopped_ = true;
    // The wheel holds the client unowned, so the client is kept until it has left it.
    asio::post(conn_->GetExecutor(), [self = shared_from_this()] { self->stop(); });
    std::shared_ptr<Client> self = shared_from_this();
    if (onDisconnect_) onDisconnect_(self);
    if (listeners_) {
      for (const auto& listener : listeners_->onDisconnect) listener(self);
    }
    return conn_->Close();
  }

  // Starts the read loop, which lives on read callbacks: no frame is kept while it waits.
  // Every message takes a slot from its read until its answer is written; nothing is read
  // while every slot is taken (the freed slot starts the next read), so with one slot a
  // close frame, a FIN or a too large message sent during a call is seen after its answer.
  void initialize(void (*failed)(const Client&, std::exception_ptr)) override {
    failed_ = failed;
    // A listener may have disconnected the client already.
    if (stopped_) return;
    status_ = ClientStatusConnected;
    startReading();
    startPing();
    readNext();
  }

  // A call's answer that came after HandleCall returned, from any thread: to the client's.
  static void answeredLate(std::shared_ptr<void> owner, std::shared_ptr<CallState> call) {
    auto self = std::static_pointer_cast<client>(std::move(owner));
    asio::any_io_executor ex = self->conn_->GetExecutor();
    asio::post(ex, [self = std::move(self), call = std::move(call)] { self->callAnswered(call); });
  }

  void callAnswered(const std::shared_ptr<CallState>& call) {
    auto it = std::find(inFlight_.begin(), inFlight_.end(), call);
    if (it != inFlight_.end()) {
      *it = std::move(inFlight_.back());
      inFlight_.pop_back();
    }
    answer(*call);
    if (inFlight_.empty()) timeClose();
  }

 private:
  // One message whose answer is written or will never be: the read loop may go on.
  void freeSlot() {
    --busy_;
    resumeReading();
  }

  size_t slots() const { return size_t(std::max(1, options_.ConcurrentCalls)); }

  // The next read, unless the client is gone or every slot is taken.
  void readNext() {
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
    conn_->ReadMessage(
        [self = shared_from_this()](net::Message message) { self->onRead(std::move(message)); });
  }

  // A read waiting for a slot goes on once one is free.
  void resumeReading() {
    if (!waitingForSlot_ || busy_ >= slots()) return;
    waitingForSlot_ = false;
    readNext();
  }

  void onRead(net::Message message) {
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
  bool takeMessage(const net::Message& message) {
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
  void onMessageReceived(std::string_view payload) {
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
    if (call->Run(*handler, body,
                  Caller{httpRequest_.get(), &id_, &UserID(), &options_, &warned_})) {
      answer(*call);
      return;
    }
    inFlight_.push_back(std::move(call));
  }

  void answer(CallState& call) {
    if (stopped_) return;
    // Nothing may follow our close frame.
    if (close_.Started()) {
      freeSlot();
      return;
    }
    std::unique_ptr<WriteBegins> spanEnd;
    if (std::unique_ptr<CallTrace> trace = call.TakeTrace(); trace && trace->recorded) {
      fillSpan(*trace, call);
      spanEnd = std::make_unique<SpanEnd>(std::move(trace), *options_.Tracer);
    }
    send([&](std::string& out) { encodeAnswer(call.Protocol(), call.ID(), call.Result(), out); },
         std::move(spanEnd));
  }

  // Ends a call's span as its answer's write begins.
  class SpanEnd final : public WriteBegins {
   public:
    SpanEnd(std::unique_ptr<CallTrace> trace, tracing::Tracer& tracer)
        : trace_(std::move(trace)), tracer_(tracer) {}
    void Begun() override {
      tracing::Span& span = trace_->span;
      span.end = std::chrono::system_clock::now();
      span.attributes.emplace_back(
          "tavrin.queued_ms",
          tracing::Fraction(std::chrono::duration<double, std::milli>(
                                std::chrono::steady_clock::now() - trace_->ready)
                                .count()));
      tracer_.Finish(std::move(span));
    }

   private:
    std::unique_ptr<CallTrace> trace_;
    tracing::Tracer& tracer_;
  };

  // What the span of an answered call says, but for its end and the time it was queued.
  void fillSpan(CallTrace& trace, const CallState& call) {
    tracing::Span& span = trace.span;
    span.name = trace.operation.empty() ? call.Protocol() : call.Protocol() + " " + trace.operation;
    span.context = trace.context;
    span.traceState = trace.traceState;
    tracing::Attributes& a = span.attributes;
    a.emplace_back("rpc.system", tracing::Text(call.Protocol()));
    if (!trace.operation.empty()) a.emplace_back("rpc.method", tracing::Text(trace.operation));
    a.emplace_back("tavrin.client_id", tracing::Text(id_));
    if (!UserID().empty()) a.emplace_back("enduser.id", tracing::Text(UserID()));
    const protocol::HandleResult& result = call.Result();
    if (result.backendCode >= 0) {
      a.emplace_back("rpc.grpc.status_code", tracing::Integer(result.backendCode));
      a.emplace_back(
          "tavrin.backend_ms",
          tracing::Fraction(std::chrono::duration<double, std::milli>(result.backendTime).count()));
    }
    if (result.error) {
      a.emplace_back("rpc.jsonrpc.error_code", tracing::Integer(result.error->Code));
      span.failed = true;
      span.statusMessage = result.error->Message;
    }
    trace.ready = std::chrono::steady_clock::now();
  }

  // The trace a call goes on with: the envelope's context, else the upgrade's, else a new
  // trace. A context that does not parse is no context.
  std::unique_ptr<CallTrace> startTrace(const Request& request) {
    std::optional<tracing::Context> parent;
    std::string state;
    if (!request.TraceParent.empty()) {
      parent = tracing::ParseTraceParent(request.TraceParent);
      if (parent) state = request.TraceState;
    }
    if (!parent) {
      std::vector<std::string_view> values = httpRequest_->Values("traceparent");
      if (values.size() == 1) parent = tracing::ParseTraceParent(values[0]);
      if (parent) {
        for (std::string_view part : httpRequest_->Values("tracestate")) {
          state.append(state.empty() ? "" : ",").append(part);
        }
      }
    }
    auto trace = std::make_unique<CallTrace>();
    trace->context = options_.Tracer->Start(parent);
    trace->traceParent = tracing::FormatTraceParent(trace->context);
    trace->traceState = tracing::CleanTraceState(state);
    trace->recorded = trace->context.sampled && options_.Tracer->Exporting();
    if (trace->recorded) {
      if (parent) trace->span.parentSpanID = parent->spanID;
      trace->span.start = std::chrono::system_clock::now();
    }
    return trace;
  }

  void respond(const Response& response) {
    send([&](std::string& out) { encode(response, out); });
  }

  void encodeAnswer(std::string_view protocol, const std::optional<std::string>& id,
                    const protocol::HandleResult& result, std::string& out) {
    const std::string* idText = id ? &*id : nullptr;
    if (result.error) {
      encode(Response{protocol, idText, &*result.error, nullptr}, out);
    } else {
      encode(Response{protocol, idText, nullptr, &result.body}, out);
    }
  }

  void encode(const Response& response, std::string& out) {
    out.clear();
    if (Err err = EncodeResponse(response, out)) {
      // The handler's body is not one JSON value: say so instead.
      protocol::Error error = protocol::NewError(protocol::InternalErrorCode, *err);
      Response fallback{response.Protocol, response.ID, &error, nullptr};
      out.clear();
      if (EncodeResponse(fallback, out)) {
        fallback.ID = nullptr;
        out.clear();
        EncodeResponse(fallback, out);
      }
      metrics::Websocket().errorResponses.Inc(int(protocol::InternalErrorCode));
      return;
    }
    if (response.Error) metrics::Websocket().errorResponses.Inc(int(response.Error->Code));
  }

  // Whether reading is over. The error listeners hear of the peer's close, unless it was
  // "going away".
  bool readEnded(const net::Message& message) {
    if (!message.Error) return false;
    const net::ConnError& failure = *message.Error;
    if (failure.IsCloseError() && failure.CloseCode != net::CloseGoingAway) fireError(failure);
    return true;
  }

  void fireError(const net::ConnError& err) {
    if (!listeners_) return;
    for (const auto& listener : listeners_->onError) listener(err);
  }

  // Writing.

  void takePushes() {
    for (PushInbox::Entry& push : inbox_.load(std::memory_order_acquire)->Take()) {
      queuePush(std::move(push.body), push.accepted);
    }
  }

  void queuePush(PushBody body, net::TimePoint accepted) {
    if (stopped_ || close_.Started()) {
      inbox_.load(std::memory_order_relaxed)->Done(body->size());
      metrics::Push().droppedGone.Inc();
      return;
    }
    if (queue_.Push(std::move(body), accepted)) startWrite();
  }

  // Builds an answer with `build` and queues it; it goes out at once, from the reused write
  // buffer, when nothing else is on its way.
  template <typename Build>
  void send(Build build, std::unique_ptr<WriteBegins> begins = nullptr) {
    if (queue_.Answer(build, std::move(begins))) startWrite();
  }

  void startWrite() {
    if (options_.WriteTimeout.count() > 0) {
      if (Err err = conn_->SetWriteDeadline(Clock::now() + options_.WriteTimeout)) {
        log::WriteWith(*err, {{"client", id_}, {"error", *err}});
      }
    }
    // A write on its way holds its client.
    auto done = [self = shared_from_this()](std::optional<net::ConnError> err) {
      self->onWritten(std::move(err));
    };
    if (queue_.Shared()) {
      // A shared body goes out as it is, gathered behind this client's envelope head.
      conn_->WriteMessagePieces(messageType_, queue_.Pieces(), std::move(done));
    } else {
      conn_->WriteMessage(messageType_, queue_.Current(), std::move(done));
    }
  }

  void onWritten(std::optional<net::ConnError> err) {
    const WriteQueue::Written written = queue_.Finish();
    if (stopped_) {
      release(written.push ? 1 : 0);
      return;
    }
    if (written.push) {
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
    } else {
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
    if (!written.push) resumeReading();
  }

  // Closing.

  void postClose(int code, std::string reason, bool afterCalls) {
    asio::post(conn_->GetExecutor(),
               [self = shared_from_this(), code, reason = std::move(reason), afterCalls]() mutable {
                 self->requestClose(code, std::move(reason), afterCalls);
               });
  }

  // The first close asked for wins. A drain waits for every call already run; CloseWith
  // only for what is queued.
  void requestClose(int code, std::string reason, bool afterCalls) {
    if (stopped_ || !close_.Ask(code, std::move(reason), afterCalls)) return;
    closing_ = true;
    maybeClose();
  }

  void maybeClose() {
    if (stopped_) return;
    std::optional<std::string> payload = close_.Due(queue_.Writing(), busy_);
    if (!payload) {
      timeClose();
      return;
    }
    // The peer's answer ends the pending read, and with it the client; when nothing reads
    // (a call in flight), the end of the close handshake does.
    conn_->WriteControl(net::CloseMessage, *payload, net::TimePoint::max(),
                        [self = shared_from_this()](std::optional<net::ConnError>) {
                          if (!self->reading_) self->Disconnect();
                        });
  }

  // Once only writes stand before the close frame, the close handshake's time runs: a peer
  // that never reads holds the connection no longer than a peer that never answers the frame.
  void timeClose() {
    if (stopped_ || !close_.OnlyWritesAhead(inFlight_.size())) return;
    conn_->StartCloseTimeout();
  }

  // The end.

  // On the executor once the client is destroyed: its pings stop, its calls in flight are
  // not needed any more, and nothing queued for it stays.
  void stop() {
    if (pings_) pings_->Cancel(*this);
    if (options_.ReadTimeout.count() > 0) conn_->SetPongHandler([](std::string_view) {});
    for (const std::shared_ptr<CallState>& call : inFlight_) call->Cancel();
    inFlight_ = {};
    if (!queue_.Writing()) release(0);
  }

  // `written` pushes were on their way when the client stopped.
  void release(int64_t written) {
    WriteQueue::Dropped dropped = queue_.Release();
    // Pushes accepted and never written: at most once means these are lost.
    if (int64_t lost = dropped.pushes + written; lost > 0) metrics::Push().droppedGone.Inc(lost);
    GiveBack(conn_->GetExecutor(), dropped.bytes);
  }

  // Pinging.

  // No timer of its own: the context's wheel tells every client due at a tick at once.
  void startPing() {
    pings_ = &PingWheelOf(conn_->GetExecutor(), options_.PingPeriod);
    pings_->Schedule(*this, Clock::now() + options_.PingPeriod);
  }

  void PingDue(net::TimePoint next) override { sendPing(next); }

  void sendPing(net::TimePoint next) {
    if (stopped_ || close_.Started()) return;
    auto timeout = options_.PingTimeout;
    net::TimePoint deadline = timeout.count() > 0 ? Clock::now() + timeout : net::TimePoint::max();
    // The next tick is scheduled when this ping is done: never two pings pending.
    conn_->WriteControl(net::PingMessage, {}, deadline,
                        [self = shared_from_this(), next](std::optional<net::ConnError> err) {
                          self->onPinged(err, next);
                        });
  }

  void onPinged(const std::optional<net::ConnError>& err, net::TimePoint next) {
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
    pings_->Schedule(*this, next);
  }

  void startReading() {
    conn_->SetReadLimit(options_.MaxMessageSize);
    if (options_.ReadTimeout.count() <= 0) return;
    // Held by the connection, so it must not keep the client alive. A plain pointer fits
    // std::function's inline storage (a weak_ptr does not): pongs come only while a read
    // waits, and the read holds the client; stop() lets go of it.
    conn_->SetPongHandler(
        [this](std::string_view) { conn_->SetReadDeadline(Clock::now() + options_.PongTimeout); });
  }

  // What few clients have, apart: a user, a proxy's word, a rate limit. Made by the
  // constructor only, so other threads may read it.
  struct More {
    std::string userID;
    // The client a trusted proxy named; empty for the peer itself.
    std::string proxiedAddr;
    // With CallsPerSecond: the calls this client may still make.
    std::optional<CallBucket> bucket;
  };
  More& more() {
    if (!more_) more_ = std::make_unique<More>();
    return *more_;
  }
  // Disconnect listeners after the first, and error listeners; added as the listeners are.
  struct Listeners {
    std::vector<OnDisconnectFunc> onDisconnect;
    std::vector<ErrorListenerFunc> onError;
  };
  Listeners& listeners() {
    if (!listeners_) listeners_ = std::make_unique<Listeners>();
    return *listeners_;
  }
  static inline const std::string kNone;

  // Made by the first push.
  PushInbox& inbox() {
    PushInbox* in = inbox_.load(std::memory_order_acquire);
    if (in) return *in;
    auto made = std::make_unique<PushInbox>();
    if (inbox_.compare_exchange_strong(in, made.get(), std::memory_order_acq_rel)) {
      return *made.release();
    }
    return *in;
  }

  std::string id_;
  std::shared_ptr<Server> server_;
  const Options& options_;
  std::shared_ptr<const net::Request> httpRequest_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<More> more_;
  OnDisconnectFunc onDisconnect_;
  std::unique_ptr<Listeners> listeners_;
  // The wheel that tells the client when its next ping is due.
  PingWheel* pings_ = nullptr;
  void (*failed_)(const Client&, std::exception_ptr) = nullptr;
  std::chrono::system_clock::time_point connectedAt_;
  // Owned; deleted with the client.
  std::atomic<PushInbox*> inbox_{nullptr};
  std::atomic<ClientStatus> status_{ClientStatusConnected};
  // Set from any thread.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> drainRequested_{false};
  std::atomic<bool> closing_{false};
  // The rest only on the executor. Messages read whose answers are not written yet.
  uint32_t busy_ = 0;
  // May overlap: the few bytes below sit in the queue's tail padding, so that an idle client
  // is no larger than one that held the queue's fields itself.
  [[no_unique_address]] WriteQueue queue_;
  // A fault that every call of this client repeats has been logged. The flags share bytes,
  // so no other thread may touch them.
  bool warned_ = false;
  uint8_t messageType_;
  bool waitingForSlot_ : 1 = false;
  bool reading_ : 1 = false;
  [[no_unique_address]] ClosePolicy close_;
  // The calls awaiting their answers.
  std::vector<std::shared_ptr<CallState>> inFlight_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<Server> server,
                                  std::shared_ptr<const net::Request> request,
                                  std::shared_ptr<Connection> conn, std::string id,
                                  std::string userID) {
  return std::make_shared<client>(std::move(server), std::move(request), std::move(conn),
                                  std::move(id), std::move(userID));
}

void Start(const std::shared_ptr<Client>& client, const boost::asio::any_io_executor& executor,
           void (*failed)(const Client&, std::exception_ptr)) {
  asio::dispatch(executor, [client, failed] {
    try {
      client->initialize(failed);
    } catch (...) {
      if (failed) failed(*client, std::current_exception());
    }
  });
}

}  // namespace tavrin::server
