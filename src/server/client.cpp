// One connected WebSocket peer: its life, from the registry's admission to the end its
// close policy (server/closing.h) lets out. Its read loop, answers, writes and pings have
// files of their own beside this one (client_record.h names them).

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "client_record.h"
#include "commons/metrics/metrics.h"
#include "server/giveback.h"

namespace tavrin::server {
namespace detail {
namespace {

namespace asio = boost::asio;

// The client's host when a trusted proxy named it, else empty.
std::string ProxiedAddress(const net::Request& request, const Options& options) {
  if (options.TrustedProxies.empty()) return {};
  std::string host = ClientAddress(request, options);
  return host == request.RemoteHost() ? std::string() : host;
}

}  // namespace

client::client(std::shared_ptr<Server> server, std::shared_ptr<const net::Request> request,
               std::shared_ptr<Connection> conn, std::string id, std::string userID,
               std::vector<std::string> grantedTopics)
    : id_(std::move(id)),
      server_(std::move(server)),
      options_(*server_->GetOptions()),
      request_(*request),
      conn_(std::move(conn)),
      connectedAt_(std::chrono::system_clock::now()),
      messageType_(options_.BinaryMessage ? net::BinaryMessage : net::TextMessage) {
  std::string proxied = ProxiedAddress(request_, options_);
  if (!userID.empty()) more().userID = std::move(userID);
  if (!grantedTopics.empty()) more().grantedTopics = std::move(grantedTopics);
  if (!proxied.empty()) more().proxiedAddr = std::move(proxied);
  if (options_.CallsPerSecond > 0) {
    more().bucket.emplace(options_.CallsPerSecond, options_.CallBurst);
  }
}

void client::OnDisconnect(OnDisconnectFunc listener) {
  if (!onDisconnect_) {
    onDisconnect_ = std::move(listener);
  } else {
    listeners().onDisconnect.push_back(std::move(listener));
  }
}

void client::OnError(ErrorListenerFunc listener) {
  listeners().onError.push_back(std::move(listener));
}

void client::Drain() {
  drainRequested_ = true;
  asio::post(conn_->GetExecutor(), [self = shared_from_this()] {
    self->requestClose(net::CloseGoingAway, "going away", true);
  });
}

void client::CloseWith(int code, std::string reason) {
  postClose(code, std::move(reason), false);
}

void client::CloseAfterCalls(int code, std::string reason) {
  postClose(code, std::move(reason), true);
}

PushResult client::Push(PushBody body, const PushLimits& limits) {
  return offer(std::move(body), limits, false);
}

PushResult client::PushFrame(PushBody frame, const PushLimits& limits) {
  return offer(std::move(frame), limits, true);
}

PushResult client::offer(PushBody body, const PushLimits& limits, bool frame) {
  if (stopped_ || closing_) return PushResult::Gone;
  // Into the inbox rather than posted one by one: Asio runs what a context's own thread
  // posts after what other threads post meanwhile, which would reorder a sender's pushes.
  bool post = false;
  PushResult result = inbox().Offer(std::move(body), limits, post, frame);
  if (post) asio::post(conn_->GetExecutor(), [self = shared_from_this()] { self->takePushes(); });
  return result;
}

PushInbox& client::inbox() {
  PushInbox* in = inbox_.load(std::memory_order_acquire);
  if (in) return *in;
  auto made = std::make_unique<PushInbox>();
  if (inbox_.compare_exchange_strong(in, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *in;
}

client::~client() {
  delete inbox_.load(std::memory_order_acquire);
}

Err client::destroy() {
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
void client::initialize(void (*failed)(const Client&, std::exception_ptr)) {
  failed_ = failed;
  // A listener may have disconnected the client already.
  if (stopped_) return;
  status_ = ClientStatusConnected;
  startReading();
  startPing();
  readNext();
}

// Closing.

void client::postClose(int code, std::string reason, bool afterCalls) {
  asio::post(conn_->GetExecutor(),
             [self = shared_from_this(), code, reason = std::move(reason), afterCalls]() mutable {
               self->requestClose(code, std::move(reason), afterCalls);
             });
}

// The first close asked for wins. A drain waits for every call already run; CloseWith
// only for what is queued.
void client::requestClose(int code, std::string reason, bool afterCalls) {
  if (stopped_ || !close_.Ask(code, std::move(reason), afterCalls)) return;
  closing_ = true;
  maybeClose();
}

void client::maybeClose() {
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
void client::timeClose() {
  if (stopped_ || !close_.OnlyWritesAhead(inFlight_.size())) return;
  conn_->StartCloseTimeout();
}

// The end.

// On the executor once the client is destroyed: its pings stop, its calls in flight are
// not needed any more, and nothing queued for it stays.
void client::stop() {
  if (pinging_) pings().Cancel(*this);
  if (options_.ReadTimeout.count() > 0) conn_->SetPongHandler([](std::string_view) {});
  for (const std::shared_ptr<CallState>& call : inFlight_) call->Cancel();
  inFlight_ = {};
  if (!queue_.Writing()) release(0);
}

// `written` pushes were on their way when the client stopped.
void client::release(int64_t written) {
  WriteQueue::Dropped dropped = queue_.Release();
  // Pushes accepted and never written: at most once means these are lost.
  if (int64_t lost = dropped.pushes + written; lost > 0) metrics::Push().droppedGone.Inc(lost);
  GiveBack(conn_->GetExecutor(), dropped.bytes);
}

}  // namespace detail

std::shared_ptr<Client> NewClient(std::shared_ptr<Server> server,
                                  std::shared_ptr<const net::Request> request,
                                  std::shared_ptr<Connection> conn, std::string id,
                                  std::string userID, std::vector<std::string> grantedTopics) {
  return std::make_shared<detail::client>(std::move(server), std::move(request), std::move(conn),
                                          std::move(id), std::move(userID),
                                          std::move(grantedTopics));
}

void Start(const std::shared_ptr<Client>& client, const boost::asio::any_io_executor& executor,
           void (*failed)(const Client&, std::exception_ptr)) {
  boost::asio::dispatch(executor, [client, failed] {
    try {
      client->initialize(failed);
    } catch (...) {
      if (failed) failed(*client, std::current_exception());
    }
  });
}

}  // namespace tavrin::server
