// One connected WebSocket peer: its ping timer, read loop, handler calls and write queue.

#include "server/client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "server/message.h"
#include "server/pingwheel.h"
#include "server/ratelimit.h"
#include "server/server.h"

namespace tavrin::server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using net::Clock;

constexpr std::string_view kNotFoundPrefix = "protocol not found: ";
// Largest write buffer a client keeps between messages.
constexpr size_t kKeptOutput = 4096;

class client;

// One handler call: the handler's view of the client while Handle runs, and the hand-over
// of its answer. An answer given before Handle returns is taken by the caller without a
// post; a later one, from any thread, is posted to the client's executor.
struct CallState final : protocol::Call, std::enable_shared_from_this<CallState> {
  enum Phase : int { InHandle, Waiting, Answered };

  // Exactly one answer counts.
  std::atomic<bool> answered{false};
  std::atomic<int> phase{InHandle};
  // Written by the one answer before it moves `phase` on.
  protocol::HandleResult result;
  // Posted to, if it still exists; a call never keeps its client.
  std::weak_ptr<client> owner;
  // What the response needs of the request while the answer is awaited.
  std::string protocol;
  std::optional<std::string> id;
  // The client's, for the handler; used only while Handle runs.
  const net::Request* request = nullptr;
  const std::string* clientID = nullptr;
  const std::string* userID = nullptr;
  const Options* options = nullptr;
  bool* warned = nullptr;
  // Touched only on the client's executor.
  std::shared_ptr<Cancelable> canceller;

  std::vector<std::string_view> HeaderValues(std::string_view name) const override {
    return request->Values(name);
  }
  std::string RemoteHost() const override { return ClientAddress(*request, *options); }
  std::string PeerHost() const override { return request->RemoteHost(); }
  const std::string& ClientID() const override { return *clientID; }
  std::string_view UserID() const override { return *userID; }
  void OnCancel(std::shared_ptr<Cancelable> cancel) override { canceller = std::move(cancel); }
  bool FirstWarning() override { return !std::exchange(*warned, true); }

  // Cancels the call's work, once; its answer, when it comes, is not used.
  void Cancel() {
    if (std::shared_ptr<Cancelable> c = std::move(canceller)) c->Cancel();
  }

  void Answer(protocol::HandleResult answer);
};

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

  std::shared_ptr<Connection> Conn() const override { return conn_; }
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

  PushResult Push(std::string_view body, size_t limit) override {
    if (stopped_ || closing_) return PushResult::Gone;
    size_t waiting = pushesWaiting_.load(std::memory_order_relaxed);
    do {
      if (waiting >= limit) return PushResult::QueueFull;
    } while (
        !pushesWaiting_.compare_exchange_weak(waiting, waiting + 1, std::memory_order_relaxed));
    // Into the inbox rather than posted one by one: Asio runs what a context's own thread
    // posts after what other threads post meanwhile, which would reorder a sender's pushes.
    Inbox& in = inbox();
    bool post = false;
    {
      std::lock_guard lock(in.mtx);
      in.pushes.push_back({std::string(body), Clock::now()});
      post = !std::exchange(in.posted, true);
    }
    if (post) asio::post(conn_->GetExecutor(), [self = shared_from_this()] { self->takePushes(); });
    return PushResult::Queued;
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

  asio::any_io_executor executor() const { return conn_->GetExecutor(); }

  // A call's answer that came after Handle returned.
  void onAnswer(const std::shared_ptr<CallState>& call) {
    auto it = std::find(inFlight_.begin(), inFlight_.end(), call);
    if (it != inFlight_.end()) {
      *it = std::move(inFlight_.back());
      inFlight_.pop_back();
    }
    answer(*call);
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
      if (closeWanted_ || drainRequested_) return true;
      ++busy_;
      onMessageReceived(message.Payload);
      return true;
    } catch (const std::exception& e) {
      log::Println("websocket: client", id_, "failed:", e.what());
    } catch (...) {
      log::Println("websocket: client", id_, "failed");
    }
    return false;
  }

  void answer(CallState& call) {
    if (stopped_) return;
    // Nothing may follow our close frame.
    if (closeStarted_) {
      freeSlot();
      return;
    }
    send(false, [&](std::string& out) { encodeAnswer(call.protocol, call.id, call.result, out); });
  }

  void takePushes() {
    Inbox& in = *inbox_.load(std::memory_order_acquire);
    std::vector<Inbox::Push> taken;
    {
      std::lock_guard lock(in.mtx);
      taken.swap(in.pushes);
      in.posted = false;
    }
    for (const Inbox::Push& push : taken) queuePush(push.body, push.accepted);
  }

  void queuePush(const std::string& body, net::TimePoint accepted) {
    if (stopped_ || closeStarted_) {
      pushesWaiting_.fetch_sub(1, std::memory_order_relaxed);
      metrics::Push().droppedGone.Inc();
      return;
    }
    // Numbered when queued, so the numbers go out in order.
    std::string number = std::to_string(++backlog().pushes);
    send(
        true,
        [&](std::string& out) {
          out.clear();
          out.append(R"({"protocol":"push","id":)").append(number).append(R"(,"body":)");
          out.append(body).push_back('}');
        },
        accepted);
  }

  // Builds the next message with `build` and queues it; it goes out at once, from the
  // reused write buffer, when nothing else is on its way.
  template <typename Build>
  void send(bool push, Build build, net::TimePoint accepted = {}) {
    if (!writing_ && !queued()) {
      build(current_);
      currentPush_ = push;
      if (push) backlog().currentAccepted = accepted;
      startWrite();
      return;
    }
    Outgoing& next = backlog().queue.emplace_back();
    next.push = push;
    next.accepted = accepted;
    build(next.bytes);
  }

  void startWrite() {
    writing_ = true;
    setWriteDeadline();
    // A write on its way holds its client.
    conn_->WriteMessage(messageType_, current_,
                        [self = shared_from_this()](std::optional<net::ConnError> err) {
                          self->onWritten(std::move(err));
                        });
  }

  void onWritten(std::optional<net::ConnError> err) {
    writing_ = false;
    if (stopped_) {
      release();
      return;
    }
    const bool push = currentPush_;
    if (push) {
      pushesWaiting_.fetch_sub(1, std::memory_order_relaxed);
      currentPush_ = false;
    } else {
      --busy_;
    }
    if (err) {
      if (push) metrics::Push().droppedGone.Inc();
      Disconnect();
      return;
    }
    if (push) {
      metrics::Push().messages.Inc();
      metrics::Push().latency.Observe(Clock::now() - backlog_->currentAccepted);
    } else {
      metrics::Websocket().responsesSent.Inc();
    }
    // The buffer is kept for the next message unless this one made it large.
    if (current_.capacity() > kKeptOutput) current_ = std::string();
    if (queued()) {
      Backlog& b = *backlog_;
      current_.swap(b.queue[b.head].bytes);
      currentPush_ = b.queue[b.head].push;
      b.currentAccepted = b.queue[b.head].accepted;
      if (++b.head == b.queue.size()) {
        b.queue.clear();
        b.head = 0;
      }
      startWrite();
    } else {
      maybeClose();
    }
    if (!push) resumeReading();
  }

  void postClose(int code, std::string reason, bool afterCalls) {
    asio::post(conn_->GetExecutor(),
               [self = shared_from_this(), code, reason = std::move(reason), afterCalls]() mutable {
                 self->requestClose(code, std::move(reason), afterCalls);
               });
  }

  // The first close asked for wins. A drain waits for every call already run; CloseWith
  // only for what is queued.
  void requestClose(int code, std::string reason, bool afterCalls) {
    if (stopped_ || closeWanted_) return;
    closeWanted_ = true;
    closing_ = true;
    close_ = std::make_unique<CloseAsked>(CloseAsked{code, std::move(reason)});
    closeAfterCalls_ = afterCalls;
    maybeClose();
  }

  void maybeClose() {
    if (!closeWanted_ || closeStarted_ || stopped_ || writing_) return;
    if (closeAfterCalls_ && busy_ > 0) return;
    closeStarted_ = true;
    std::string payload = net::FormatCloseMessage(close_->code, close_->reason);
    close_.reset();
    // The peer's answer ends the pending read, and with it the client; when nothing reads
    // (a call in flight), the end of the close handshake does.
    conn_->WriteControl(net::CloseMessage, payload, net::TimePoint::max(),
                        [self = shared_from_this()](std::optional<net::ConnError>) {
                          if (!self->reading_) self->Disconnect();
                        });
  }

  // On the executor once the client is destroyed: its pings stop, its calls in flight are
  // not needed any more, and nothing queued for it stays.
  void stop() {
    if (pings_) pings_->Cancel(*this);
    if (options_.ReadTimeout.count() > 0) conn_->SetPongHandler([](std::string_view) {});
    for (const std::shared_ptr<CallState>& call : inFlight_) call->Cancel();
    inFlight_ = {};
    if (!writing_) release();
  }

  void release() {
    // Pushes accepted and never written: at most once means these are lost.
    int64_t lost = currentPush_ ? 1 : 0;
    if (backlog_) {
      for (size_t i = backlog_->head; i < backlog_->queue.size(); ++i) {
        lost += backlog_->queue[i].push ? 1 : 0;
      }
      backlog_->queue = {};
      backlog_->head = 0;
    }
    if (lost > 0) metrics::Push().droppedGone.Inc(lost);
    currentPush_ = false;
    current_ = std::string();
  }

  // No timer of its own: the context's wheel tells every client due at a tick at once.
  void startPing() {
    pings_ = &PingWheelOf(conn_->GetExecutor(), options_.PingPeriod);
    pings_->Schedule(*this, Clock::now() + options_.PingPeriod);
  }

  void PingDue(net::TimePoint next) override { sendPing(next); }

  void sendPing(net::TimePoint next) {
    if (stopped_ || closeStarted_) return;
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
      log::Println("ping:", err->Message);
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

  // Answers one message at once, or starts the call whose answer comes later. A handler
  // that throws rethrows here.
  void onMessageReceived(std::string_view payload) {
    Request request;
    if (Err err = DecodeRequest(payload, request)) {
      log::Println(*err);
      protocol::Error error = protocol::NewError(protocol::ParseErrorCode, *err);
      respond(Response{request.Protocol, request.ID ? &*request.ID : nullptr, &error, nullptr});
      return;
    }
    if (options_.LogMessageBody) log::Println(BodyLogLine(request.Body));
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
    auto call = std::make_shared<CallState>();
    call->owner = weak_from_this();
    call->request = httpRequest_.get();
    call->clientID = &id_;
    call->userID = &UserID();
    call->options = &options_;
    call->warned = &warned_;
    call->protocol = std::move(request.Protocol);
    call->id = std::move(request.ID);
    handler->HandleCall(body, *call,
                        [call](protocol::HandleResult r) { call->Answer(std::move(r)); });
    if (call->phase.exchange(CallState::Waiting) == CallState::Answered) {
      answer(*call);
      return;
    }
    inFlight_.push_back(std::move(call));
  }

  void respond(const Response& response) {
    send(false, [&](std::string& out) { encode(response, out); });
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

  void setWriteDeadline() {
    if (options_.WriteTimeout.count() > 0) {
      if (Err err = conn_->SetWriteDeadline(Clock::now() + options_.WriteTimeout)) {
        log::Println(*err);
      }
    }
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

  struct Outgoing {
    std::string bytes;
    bool push = false;
    net::TimePoint accepted;  // of a push
  };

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

  // Messages queued behind the one on its way, and what pushes need; made by the first
  // message that must wait, or the first push.
  struct Backlog {
    std::vector<Outgoing> queue;
    uint32_t head = 0;
    uint64_t pushes = 0;
    // When the push on its way was accepted.
    net::TimePoint currentAccepted;
  };
  Backlog& backlog() {
    if (!backlog_) backlog_ = std::make_unique<Backlog>();
    return *backlog_;
  }
  bool queued() const { return backlog_ && backlog_->head < backlog_->queue.size(); }
  // Pushes handed over from any thread, in the order they were made; the client's thread
  // takes them all at once. Made by the first push.
  struct Inbox {
    struct Push {
      std::string body;
      net::TimePoint accepted;
    };
    std::mutex mtx;
    std::vector<Push> pushes;
    // A takePushes is on its way.
    bool posted = false;
  };
  Inbox& inbox() {
    Inbox* in = inbox_.load(std::memory_order_acquire);
    if (in) return *in;
    auto made = std::make_unique<Inbox>();
    if (inbox_.compare_exchange_strong(in, made.get(), std::memory_order_acq_rel)) {
      return *made.release();
    }
    return *in;
  }
  struct CloseAsked {
    int code;
    std::string reason;
  };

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
  // Pushes handed over and not yet written or dropped.
  std::atomic<size_t> pushesWaiting_{0};
  // Owned; deleted with the client.
  std::atomic<Inbox*> inbox_{nullptr};
  std::atomic<ClientStatus> status_{ClientStatusConnected};
  // Set from any thread.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> drainRequested_{false};
  std::atomic<bool> closing_{false};
  // The rest only on the executor (the flags share bytes, so no other thread may touch
  // them). A fault that every call of this client repeats has been logged.
  bool warned_ = false;
  uint8_t messageType_;
  bool waitingForSlot_ : 1 = false;
  bool reading_ : 1 = false;
  bool currentPush_ : 1 = false;
  bool writing_ : 1 = false;
  bool closeWanted_ : 1 = false;
  bool closeAfterCalls_ : 1 = false;
  bool closeStarted_ : 1 = false;
  // Messages read whose answers are not written yet.
  uint32_t busy_ = 0;
  // The message on its way, its buffer reused; those queued behind it.
  std::string current_;
  std::unique_ptr<Backlog> backlog_;
  // The close asked for, until its frame goes out.
  std::unique_ptr<CloseAsked> close_;
  // The calls awaiting their answers.
  std::vector<std::shared_ptr<CallState>> inFlight_;
};

void CallState::Answer(protocol::HandleResult answer) {
  if (answered.exchange(true)) return;
  result = std::move(answer);
  // Still inside Handle: the caller takes the answer when Handle returns.
  if (phase.exchange(Answered) == InHandle) return;
  std::shared_ptr<client> c = owner.lock();
  if (!c) return;
  asio::post(c->executor(), [c, call = shared_from_this()] { c->onAnswer(call); });
}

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
