// One connected WebSocket peer: its ping task, read loop, handler calls and responses.

#include "server/client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "server/message.h"
#include "server/server.h"

namespace tavrin::server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using net::Clock;

constexpr std::string_view kNotFoundPrefix = "protocol not found: ";
// Largest response buffer a client keeps between messages.
constexpr size_t kKeptOutput = 4096;

// A lock for coroutines of one executor: waiting suspends the coroutine, never a thread.
class WriteLock {
 public:
  // Takes the lock when it is free, without suspending.
  bool TryLock() {
    if (held_) return false;
    held_ = true;
    return true;
  }
  // Waits until the lock is handed over.
  net::Task<void> Wait() {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &ex](auto handler) {
          waiters_.push_back(Waiter{ex, std::move(handler)});
        },
        asio::use_awaitable);
  }

  void Unlock() {
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    Waiter next = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    asio::post(next.ex, [resume = std::move(next.resume)]() mutable { std::move(resume)(); });
  }

 private:
  struct Waiter {
    Waiter(asio::any_io_executor e, asio::any_completion_handler<void()> r)
        : ex(std::move(e)), resume(std::move(r)) {}
    Waiter(Waiter&&) noexcept = default;
    // Boost 1.81's move assignment of any_completion_handler wraps its source as an lvalue,
    // which wraps itself again without end; erase() assigns, so the handler is swapped in.
    Waiter& operator=(Waiter&& other) noexcept {
      ex = std::move(other.ex);
      resume = nullptr;
      resume.swap(other.resume);
      return *this;
    }
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> resume;
  };
  bool held_ = false;
  // A vector, not a deque: an empty deque already allocates (docs/PERFORMANCE.md).
  std::vector<Waiter> waiters_;
};

// The state of one handler call: the answer may come before Handle returns (then the
// caller goes on without suspending) or later from any thread (then it is posted back to
// the caller's executor). It is the handler's view of the client while Handle runs.
struct CallState final : protocol::Call {
  using Completion = asio::any_completion_handler<void(std::exception_ptr, protocol::HandleResult)>;
  std::mutex mtx;
  bool answered = false;
  std::optional<protocol::HandleResult> result;
  std::exception_ptr failure;
  std::optional<Completion> completion;
  asio::any_io_executor ex;
  // What the response needs of the request while the answer is awaited.
  std::string protocol;
  std::optional<std::string> id;
  // The client's, for the handler; set before Handle and used only while it runs.
  const net::Request* request = nullptr;
  const std::string* clientID = nullptr;
  bool* warned = nullptr;
  // Touched only on the client's executor.
  std::shared_ptr<Cancelable> canceller;

  std::vector<std::string_view> HeaderValues(std::string_view name) const override {
    return request->Values(name);
  }
  std::string RemoteHost() const override { return request->RemoteHost(); }
  const std::string& ClientID() const override { return *clientID; }
  void OnCancel(std::shared_ptr<Cancelable> cancel) override { canceller = std::move(cancel); }
  bool FirstWarning() override { return !std::exchange(*warned, true); }

  // Cancels the call's work, once; its answer, when it comes, is not used.
  void Cancel() {
    if (std::shared_ptr<Cancelable> c = std::move(canceller)) c->Cancel();
  }

  void Answer(protocol::HandleResult answer, std::exception_ptr e) {
    std::unique_lock lock(mtx);
    // Exactly one answer counts.
    if (answered) return;
    answered = true;
    if (!completion) {
      result = std::move(answer);
      failure = e;
      return;
    }
    Completion c = std::move(*completion);
    lock.unlock();
    asio::post(ex, [c = std::move(c), e, answer = std::move(answer)]() mutable {
      std::move(c)(e, std::move(answer));
    });
  }
};

// Calls the handler. When it answered before returning, `result` holds the answer and
// true comes back: no suspension, no frame. A handler that throws rethrows here.
bool StartCall(protocol::Handler& handler, std::string_view body,
               const std::shared_ptr<CallState>& state, protocol::HandleResult& result) {
  try {
    handler.HandleCall(body, *state,
                       [state](protocol::HandleResult r) { state->Answer(std::move(r), nullptr); });
  } catch (...) {
    state->Answer({}, std::current_exception());
  }
  std::lock_guard lock(state->mtx);
  if (state->failure) std::rethrow_exception(state->failure);
  if (!state->result) return false;
  result = std::move(*state->result);
  return true;
}

// Waits for an answer that comes later, from any thread, and leaves it in `state.result`.
// The caller keeps `state` alive (no owning temporaries inside an await expression: this
// compiler destroys them twice).
net::Task<void> AwaitAnswer(CallState& state) {
  state.ex = co_await asio::this_coro::executor;
  CallState* raw = &state;
  auto initiation = [raw](auto completion) {
    std::unique_lock lock(raw->mtx);
    if (!raw->answered) {
      raw->completion.emplace(std::move(completion));
      return;
    }
    // Answered between StartCall and now.
    lock.unlock();
    asio::post(raw->ex, [completion = std::move(completion), raw]() mutable {
      std::move(completion)(raw->failure, std::move(*raw->result));
    });
  };
  protocol::HandleResult result =
      co_await asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::exception_ptr, protocol::HandleResult)>(
          initiation, asio::use_awaitable);
  state.result = std::move(result);
}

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

class client final : public Client, public std::enable_shared_from_this<client> {
 public:
  client(std::shared_ptr<Server> server, std::shared_ptr<const net::Request> request,
         std::shared_ptr<Connection> conn, std::string id)
      : id_(std::move(id)),
        server_(std::move(server)),
        options_(*server_->GetOptions()),
        messageType_(options_.BinaryMessage ? net::BinaryMessage : net::TextMessage),
        httpRequest_(std::move(request)),
        conn_(std::move(conn)) {}

  std::shared_ptr<Connection> Conn() const override { return conn_; }
  Err Disconnect() override { return server_->Disconnect(id_); }
  const net::Request& HTTPRequest() const override { return *httpRequest_; }
  const std::string& ID() const override { return id_; }
  void OnDisconnect(OnDisconnectFunc listener) override {
    onDisconnectListeners_.push_back(std::move(listener));
  }
  void OnError(ErrorListenerFunc listener) override {
    onErrorListeners_.push_back(std::move(listener));
  }
  ClientStatus Status() const override { return status_.load(); }

  void Drain() override {
    drainRequested_ = true;
    std::optional<asio::any_io_executor> ex;
    {
      std::lock_guard lock(pingMTX_);
      if (pingTicker_) ex = pingTicker_->get_executor();
    }
    // Not reading yet: initialize sees the flag.
    if (!ex) return;
    asio::post(*ex, [self = shared_from_this()] { self->maybeGoAway(); });
  }

  Err destroy() override {
    status_ = ClientStatusDisconnected;
    stopPing();
    std::shared_ptr<Client> self = shared_from_this();
    for (const auto& listener : onDisconnectListeners_) listener(self);
    return conn_->Close();
  }

  // The client's whole life in one frame: every message is read, answered and written
  // from here, so a message adds as few coroutine frames as it can (docs/PERFORMANCE.md).
  net::Task<Err> initialize() override {
    std::shared_ptr<client> self = shared_from_this();
    auto ex = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(pingMTX_);
      // A listener may have disconnected the client already.
      if (stopped_) co_return std::nullopt;
      status_ = ClientStatusConnected;
      pingTicker_.emplace(ex);
    }
    startPing();
    maybeGoAway();
    try {
      const bool readTimeout = options_.ReadTimeout.count() > 0;
      startReading(readTimeout);
      if (options_.ConcurrentCalls > 1) {
        co_await readConcurrently(readTimeout);
        Disconnect();
        co_return std::nullopt;
      }
      // Every local here stays in the frame for the client's whole life: few and small.
      for (;;) {
        net::Message message = co_await nextMessage(readTimeout);
        if (readEnded(message)) break;
        if (!admitMessage()) continue;
        std::shared_ptr<CallState> pending = onMessageReceived(message.Payload);
        if (pending) {
          inFlight_.push_back(pending);
          co_await AwaitAnswer(*pending);
          inFlight_.pop_back();
          // Disconnected meanwhile: the call was cancelled and its answer goes nowhere.
          if (stopped_) break;
          encodeAnswer(pending->protocol, pending->id, *pending->result, out_);
        }
        if (!writeMTX_.TryLock()) co_await writeMTX_.Wait();
        setWriteDeadline();
        std::optional<net::ConnError> err = co_await conn_->WriteMessage(messageType_, out_);
        writeMTX_.Unlock();
        --busy_;
        // The buffer is kept for the next response unless this one made it large.
        if (out_.capacity() > kKeptOutput) out_ = std::string();
        if (err) break;
        metrics::Websocket().responsesSent.Inc();
        if (drainRequested_) maybeGoAway();
      }
      Disconnect();
    } catch (const std::exception& e) {
      log::Println("websocket: client", id_, "failed:", e.what());
      Disconnect();
    } catch (...) {
      log::Println("websocket: client", id_, "failed");
      Disconnect();
    }
    co_return std::nullopt;
  }

 private:
  // Arms the read deadline and starts the wait for the next message; not a coroutine, so
  // it adds no frame.
  net::Task<net::Message> nextMessage(bool readTimeout) {
    if (readTimeout) conn_->SetReadDeadline(Clock::now() + options_.ReadTimeout);
    return conn_->NextMessage();
  }

  // The read loop with up to ConcurrentCalls calls in flight: each answer is written as
  // soon as it comes, by a coroutine of its own; reading pauses while every slot is taken.
  net::Task<void> readConcurrently(bool readTimeout) {
    std::shared_ptr<client> self = shared_from_this();
    const size_t slots = size_t(options_.ConcurrentCalls);
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      net::Message message = co_await nextMessage(readTimeout);
      if (readEnded(message)) co_return;
      if (!admitMessage()) continue;
      std::shared_ptr<CallState> pending = onMessageReceived(message.Payload);
      if (!pending) {
        bool written = co_await writeLocked(out_);
        responseDone(written);
        if (!written) co_return;
        if (out_.capacity() > kKeptOutput) out_ = std::string();
        continue;
      }
      inFlight_.push_back(pending);
      net::Task<void> answering = answerWhenReady(self, std::move(pending));
      asio::co_spawn(ex, std::move(answering), [](std::exception_ptr e) {
        if (e) log::Println("websocket: an answer could not be written");
      });
      if (inFlight_.size() >= slots) co_await waitForSlot();
      if (stopped_) co_return;
    }
  }

  static net::Task<void> answerWhenReady(std::shared_ptr<client> self,
                                         std::shared_ptr<CallState> call) {
    bool answered = true;
    try {
      co_await AwaitAnswer(*call);
    } catch (...) {
      answered = false;
    }
    auto& inFlight = self->inFlight_;
    inFlight.erase(std::find(inFlight.begin(), inFlight.end(), call));
    if (!answered) {
      log::Println("websocket: client", self->id_, "failed: the handler threw");
      self->Disconnect();
    } else if (!self->stopped_) {
      std::string out;
      self->encodeAnswer(call->protocol, call->id, *call->result, out);
      bool written = co_await self->writeLocked(out);
      self->responseDone(written);
      if (!written) self->Disconnect();
      self->freeSlot();
      co_return;
    }
    self->responseDone(false);
    self->freeSlot();
  }

  // Writes one message under the write lock; false when the write failed.
  net::Task<bool> writeLocked(const std::string& out) {
    if (!writeMTX_.TryLock()) co_await writeMTX_.Wait();
    setWriteDeadline();
    std::optional<net::ConnError> err = co_await conn_->WriteMessage(messageType_, out);
    writeMTX_.Unlock();
    co_return !err;
  }

  net::Task<void> waitForSlot() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) { slotWaiter_.emplace(std::move(handler)); }, asio::use_awaitable);
  }

  // Resumes the read loop if it waits for a slot.
  void freeSlot() {
    if (!slotWaiter_) return;
    auto resume = std::move(*slotWaiter_);
    slotWaiter_.reset();
    asio::post(pingTicker_->get_executor(),
               [resume = std::move(resume)]() mutable { std::move(resume)(); });
  }

  // A timer callback while idle, a coroutine only while a ping is on its way: an idle
  // client keeps no frame for its ping task.
  void startPing() { armPing(Clock::now() + options_.PingPeriod); }

  void armPing(net::TimePoint next) {
    pingTicker_->expires_at(next);
    pingTicker_->async_wait(
        [self = shared_from_this(), next](error_code ec) { self->onPingTick(ec, next); });
  }

  void onPingTick(error_code ec, net::TimePoint next) {
    if (ec || stopped_ || goingAway_) return;
    auto tick = Clock::now();
    auto timeout = options_.PingTimeout;
    net::TimePoint deadline = timeout.count() > 0 ? tick + timeout : net::TimePoint::max();
    auto ping = sendPing(shared_from_this(), deadline, next);
    asio::co_spawn(pingTicker_->get_executor(), std::move(ping), [](std::exception_ptr e) {
      if (e) log::Println("ping: task failed");
    });
  }

  static net::Task<void> sendPing(std::shared_ptr<client> self, net::TimePoint deadline,
                                  net::TimePoint next) {
    // Awaited before the next tick: never two pings pending.
    auto err = co_await self->conn_->WriteControl(net::PingMessage, {}, deadline);
    if (self->stopped_) co_return;
    if (err) {
      log::Println("ping:", err->Message);
      // Nothing reads while a call is in flight, so only the ping finds a vanished peer:
      // let it go now rather than when the backend answers, if ever.
      if (err->Broken && !self->inFlight_.empty()) {
        self->Disconnect();
        co_return;
      }
    }
    next += self->options_.PingPeriod;
    // Ticks missed while a ping was stuck are dropped, as a ticker drops them.
    if (auto now = Clock::now(); next < now) next = now;
    self->armPing(next);
  }

  // One received message is done with: its response written, or not.
  void responseDone(bool written) {
    --busy_;
    if (written) metrics::Websocket().responsesSent.Inc();
    if (drainRequested_) maybeGoAway();
  }

  // On the client's executor: the close frame goes out once every message received has
  // its response written, and only once.
  void maybeGoAway() {
    if (!drainRequested_ || goingAway_ || busy_ > 0 || stopped_) return;
    goingAway_ = true;
    auto close = sendGoingAway(shared_from_this());
    asio::co_spawn(pingTicker_->get_executor(), std::move(close), asio::detached);
  }

  // The peer's answer to the close ends the pending read, and with it the client.
  static net::Task<void> sendGoingAway(std::shared_ptr<client> self) {
    std::string payload = net::FormatCloseMessage(net::CloseGoingAway, "going away");
    co_await self->conn_->WriteControl(net::CloseMessage, payload, net::TimePoint::max());
  }

  void stopPing() {
    std::optional<asio::any_io_executor> ex;
    {
      std::lock_guard lock(pingMTX_);
      stopped_ = true;
      if (pingTicker_) ex = pingTicker_->get_executor();
    }
    if (!ex) return;
    // The timer is the client's own, so the client is kept until the cancel has run.
    asio::post(*ex, [self = shared_from_this()] {
      self->pingTicker_->cancel();
      self->cancelCalls();
    });
  }

  // Runs on the client's executor once it is disconnected: its calls in flight are not
  // needed any more.
  void cancelCalls() {
    for (const std::shared_ptr<CallState>& call : inFlight_) call->Cancel();
  }

  void startReading(bool readTimeout) {
    conn_->SetReadLimit(options_.MaxMessageSize);
    if (!readTimeout) return;
    // Held by the connection, so it must not keep the client alive; small enough for
    // std::function's inline storage.
    std::weak_ptr<client> weak = weak_from_this();
    conn_->SetPongHandler([weak](std::string_view) {
      if (auto self = weak.lock()) {
        self->conn_->SetReadDeadline(Clock::now() + self->options_.PongTimeout);
      }
    });
  }

  // Answers one message into out_, or returns the call whose answer comes later. A
  // handler that throws rethrows here.
  std::shared_ptr<CallState> onMessageReceived(std::string_view payload) {
    Request request;
    if (Err err = DecodeRequest(payload, request)) {
      log::Println(*err);
      protocol::Error error = protocol::NewError(protocol::ParseErrorCode, *err);
      encode(Response{request.Protocol, request.ID ? &*request.ID : nullptr, &error, nullptr},
             out_);
      return nullptr;
    }
    if (options_.LogMessageBody) log::Println(BodyLogLine(request.Body));
    protocol::Handler* handler = server_->ProtocolHandler(request.Protocol);
    if (handler == nullptr) {
      // Built in place rather than by NewError, which would copy the text once more.
      protocol::Error error;
      error.Code = protocol::MethodNotFoundCode;
      error.Message.reserve(kNotFoundPrefix.size() + request.Protocol.size());
      error.Message.append(kNotFoundPrefix).append(request.Protocol);
      encode(Response{request.Protocol, request.ID ? &*request.ID : nullptr, &error, nullptr},
             out_);
      return nullptr;
    }
    std::string_view body = request.Body ? std::string_view(*request.Body) : "null";
    auto call = std::make_shared<CallState>();
    call->request = httpRequest_.get();
    call->clientID = &id_;
    call->warned = &warned_;
    protocol::HandleResult result;
    if (StartCall(*handler, body, call, result)) {
      encodeAnswer(request.Protocol, request.ID, result, out_);
      return nullptr;
    }
    call->protocol = std::move(request.Protocol);
    call->id = std::move(request.ID);
    return call;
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

  // Counts a message in; false when it came after our close frame: never run, so never
  // half-answered.
  bool admitMessage() {
    metrics::Websocket().messagesReceived.Inc();
    if (goingAway_) return false;
    ++busy_;
    return true;
  }

  void fireError(const net::ConnError& err) {
    for (const auto& listener : onErrorListeners_) listener(err);
  }

  std::string id_;
  std::atomic<ClientStatus> status_{ClientStatusConnected};
  std::shared_ptr<Server> server_;
  const Options& options_;
  int messageType_;
  std::shared_ptr<const net::Request> httpRequest_;
  std::shared_ptr<Connection> conn_;
  std::mutex pingMTX_;
  // Set by destroy, which may run on another thread than the ping task that reads it.
  std::atomic<bool> stopped_{false};
  // Made once on the client's executor; never replaced, so the cancel can reach it.
  std::optional<asio::steady_timer> pingTicker_;
  WriteLock writeMTX_;
  // Set by Drain from any thread; the rest only on the client's executor.
  std::atomic<bool> drainRequested_{false};
  // Messages received whose responses are not written yet.
  size_t busy_ = 0;
  bool goingAway_ = false;
  // A fault that every call of this client repeats has been logged.
  bool warned_ = false;
  std::string out_;
  // The calls awaiting their answers; on the client's executor only.
  std::vector<std::shared_ptr<CallState>> inFlight_;
  // The read loop, while it waits for one of them to end (ConcurrentCalls > 1).
  std::optional<asio::any_completion_handler<void()>> slotWaiter_;
  std::vector<OnDisconnectFunc> onDisconnectListeners_;
  std::vector<ErrorListenerFunc> onErrorListeners_;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<Server> server,
                                  std::shared_ptr<const net::Request> request,
                                  std::shared_ptr<Connection> conn, std::string id) {
  return std::make_shared<client>(std::move(server), std::move(request), std::move(conn),
                                  std::move(id));
}

void Start(const std::shared_ptr<Client>& client, const boost::asio::any_io_executor& executor,
           void (*failed)(const Client&, std::exception_ptr)) {
  net::Task<Err> life = client->initialize();
  // The completion is kept for the client's life: small on purpose.
  asio::co_spawn(executor, std::move(life), [client, failed](std::exception_ptr e, Err) {
    if (e && failed) failed(*client, e);
  });
}

}  // namespace tavrin::server
