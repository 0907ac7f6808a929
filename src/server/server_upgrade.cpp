// The upgrade endpoint: the connection limits, authentication, the upgrade itself, then
// admission into the registry (server.cpp) and the client's start; a refusal is answered in
// HTTP or with a close frame, as configured.

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string_view>
#include <vector>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "server/origins.h"
#include "server_record.h"
#include "tracing/tracing.h"

namespace tavrin::server::detail {
namespace {

namespace asio = boost::asio;

// How long a refused client gets to answer our close frame.
constexpr auto kRefusedCloseWait = std::chrono::seconds(5);

// Asks the authenticator and resumes on the calling executor with its decision.
net::Task<auth::Decision> Authenticate(auth::Authenticator& authenticator,
                                       const auth::Attempt& attempt) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(auth::Decision)>(
      [&](auto handler) {
        // std::function wants a copyable callable; the handler is moved once, when told.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        authenticator.Authenticate(attempt, [ex, resume](auth::Decision d) {
          asio::post(ex,
                     [resume, d = std::move(d)]() mutable { std::move (*resume)(std::move(d)); });
        });
      },
      asio::use_awaitable);
}

// The close code and reason of a refusal once the connection is upgraded, and the status
// and text of one that is not.
struct Refusal {
  int code;
  std::string_view reason;
  int status;
};
Refusal RefusalOf(auth::Outcome outcome) {
  switch (outcome) {
    case auth::Outcome::Unauthenticated:
      return {4401, "unauthorized", 401};
    case auth::Outcome::Forbidden:
      return {4403, "forbidden", 403};
    default:
      return {1013, "try again later", 503};
  }
}

// Our close frame, then the peer's answer (or the wait runs out), then the end.
net::Task<void> CloseRefused(std::shared_ptr<Connection> conn, Refusal refusal) {
  conn->SetReadDeadline(net::Clock::now() + kRefusedCloseWait);
  std::string payload = net::FormatCloseMessage(refusal.code, refusal.reason);
  // The read below waits for the peer's answer; a failed write ends that read too.
  conn->WriteControl(net::CloseMessage, payload, net::TimePoint::max(),
                     [conn](std::optional<net::ConnError>) {});
  for (;;) {
    net::Message message = co_await conn->NextMessage();
    if (message.Error) break;
  }
  conn->Close();
}

// Closes the client with 4401 "token expired" when its token runs out, unless it is gone
// by then.
void WatchExpiry(const std::shared_ptr<Client>& client, const asio::any_io_executor& ex,
                 std::chrono::system_clock::time_point expires) {
  auto timer = std::make_shared<asio::steady_timer>(ex);
  timer->expires_after(expires - std::chrono::system_clock::now());
  std::weak_ptr<Client> weak = client;
  timer->async_wait([timer, weak](boost::system::error_code ec) {
    if (ec) return;
    if (std::shared_ptr<Client> c = weak.lock()) c->CloseAfterCalls(4401, "token expired");
  });
  // The timer goes with the client rather than waiting for a token that may last for days.
  client->OnDisconnect([timer, ex](const std::shared_ptr<Client>&) {
    asio::post(ex, [timer] { timer->cancel(); });
  });
}

// The span of one upgrade, recorded when its trace is sampled and ended when the upgrade
// is over (the client admitted or refused). Its parent is the request's traceparent.
struct UpgradeSpan {
  UpgradeSpan(const Options& options, net::Exchange& exchange) : exchange_(exchange) {
    if (!options.Tracer || !options.Tracer->Exporting()) return;
    std::optional<tracing::Context> parent;
    std::vector<std::string_view> values = exchange.Req()->Values("traceparent");
    if (values.size() == 1) parent = tracing::ParseTraceParent(values[0]);
    tracing::Context context = options.Tracer->Start(parent);
    if (!context.sampled) return;
    tracer_ = options.Tracer.get();
    span_.context = context;
    if (parent) span_.parentSpanID = parent->spanID;
    span_.start = std::chrono::system_clock::now();
  }
  UpgradeSpan(const UpgradeSpan&) = delete;
  UpgradeSpan& operator=(const UpgradeSpan&) = delete;
  ~UpgradeSpan() {
    if (!tracer_) return;
    const net::Request& req = *exchange_.Req();
    span_.end = std::chrono::system_clock::now();
    span_.name = "GET " + std::string(req.Path());
    tracing::Attributes& a = span_.attributes;
    a.emplace_back("http.request.method", tracing::Text(std::string(req.Method())));
    a.emplace_back("url.path", tracing::Text(std::string(req.Path())));
    a.emplace_back("client.address", tracing::Text(req.RemoteAddr()));
    int status = upgraded ? 101 : exchange_.Writer().Status();
    a.emplace_back("http.response.status_code", tracing::Integer(status));
    if (!clientID.empty()) a.emplace_back("tavrin.client_id", tracing::Text(clientID));
    if (!userID.empty()) a.emplace_back("enduser.id", tracing::Text(userID));
    if (!error.empty() || status >= 400) {
      span_.failed = true;
      span_.statusMessage = error;
    }
    tracer_->Finish(std::move(span_));
  }

  bool upgraded = false;
  std::string clientID, userID, error;

 private:
  net::Exchange& exchange_;
  tracing::Tracer* tracer_ = nullptr;
  tracing::Span span_;
};

void refuseHTTP(net::Exchange& exchange, const net::UpgradeOptions& settings, Refusal refusal) {
  std::string reason(refusal.reason);
  settings.OnError(exchange.Writer(), *exchange.Req(), refusal.status, reason);
  net::Error(exchange.Writer(), "Websocket Error: " + reason, refusal.status);
  if (refusal.status == 401) exchange.Writer().SetHeader("WWW-Authenticate", "Bearer");
  if (refusal.status == 503) exchange.Writer().SetHeader("Retry-After", "1");
}

void logFailure(const Client& failed, std::exception_ptr e) {
  const std::string& remote = failed.HTTPRequest().RemoteAddr();
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log::PrintfWith({{"client", failed.ID()}, {"address", remote}, {"error", ex.what()}},
                    "http: panic serving %s: %s", remote, ex.what());
  } catch (...) {
    log::PrintfWith({{"client", failed.ID()}, {"address", remote}, {"error", "unknown exception"}},
                    "http: panic serving %s: %s", remote, "unknown exception");
  }
}

}  // namespace

net::UpgradeHandlerFunc server::HTTPHandler() {
  auto settings = std::make_shared<net::UpgradeOptions>();
  settings->ReadBufferSize = options_->ReadBufferSize;
  settings->WriteBufferSize = options_->WriteBufferSize;
  settings->OnError = [onError = options_->OnError](net::ResponseWriter& w, const net::Request& r,
                                                    int status, const std::string& reason) {
    metrics::Websocket().handshakesRefused.Inc(status);
    onError(w, r, status, reason);
  };
  settings->CheckOrigin = options_->OnCheckOrigin;
  if (!options_->AllowedOrigins.empty()) {
    // Requests without an Origin do not come from a browser page: nothing to check.
    settings->CheckOrigin = [allowed = options_->AllowedOrigins](const net::Request& r) {
      return !r.Has("Origin") || OriginAllowed(r.Get("Origin"), allowed);
    };
  }
  std::shared_ptr<server> self = shared_from_this();
  return [self, settings](net::Exchange& exchange) { return Serve(self, settings, exchange); };
}

net::Task<void> server::HandleConnection(std::shared_ptr<const net::Request> request,
                                         std::shared_ptr<Connection> conn) {
  std::shared_ptr<server> self = shared_from_this();
  std::shared_ptr<Client> client = admit(std::move(request), std::move(conn));
  if (!client) co_return;
  // The client's life runs on callbacks of its own: the frames of this call, of the
  // upgrade and of the HTTP loop end here instead of staying suspended beneath it.
  auto executor = co_await boost::asio::this_coro::executor;
  Start(client, executor, logFailure);
}

net::Task<void> server::Serve(std::shared_ptr<server> self,
                              std::shared_ptr<net::UpgradeOptions> settings,
                              net::Exchange& exchange) {
  const Options& options = *self->options_;
  UpgradeSpan span(options, exchange);
  if (!self->reserveSlot()) {
    metrics::Websocket().connectionLimitRefused.Inc();
    settings->OnError(exchange.Writer(), *exchange.Req(), 503, "too many connections");
    net::Error(exchange.Writer(), "Websocket Error: too many connections", 503);
    exchange.Writer().SetHeader("Retry-After", "1");
    co_return;
  }
  // The slot counts until the upgrade fails or the client enters the registry.
  SlotGuard slot{self.get()};
  AddressSlot perAddress{self.get()};
  if (options.MaxConnectionsPerAddress > 0 &&
      !perAddress.Take(AddressKey(ClientAddress(*exchange.Req(), options)))) {
    settings->OnError(exchange.Writer(), *exchange.Req(), 429, "too many connections");
    net::Error(exchange.Writer(), "Websocket Error: too many connections from this address", 429);
    exchange.Writer().SetHeader("Retry-After", "1");
    co_return;
  }
  std::optional<std::string> id;
  auth::Decision decision;
  // A request that is no handshake gets the handshake's own refusal, not the token's.
  if (options.Authenticator && !net::CheckHandshake(*exchange.Req(), *settings)) {
    id = options.IDGenerator(*exchange.Req());
    if (!id) {
      log::Println("websocket: no identifier could be made for the client; connection refused");
      net::Error(exchange.Writer(), "Websocket Error: no identifier", 500);
      co_return;
    }
    auth::Attempt attempt{exchange.Req(), *id, ClientAddress(*exchange.Req(), options)};
    decision = co_await Authenticate(*options.Authenticator, attempt);
    if (decision.Outcome != auth::Outcome::Allow && options.RejectWithHTTP) {
      refuseHTTP(exchange, *settings, RefusalOf(decision.Outcome));
      co_return;
    }
  }
  if (id) span.clientID = *id;
  net::UpgradeResult upgraded = co_await net::Upgrade(exchange, *settings);
  if (upgraded.Error) {
    span.error = *upgraded.Error;
    if (!exchange.Hijacked()) {
      net::Error(exchange.Writer(), "Websocket Error: " + *upgraded.Error, 503);
    }
    co_return;
  }
  metrics::Websocket().upgrades.Inc();
  span.upgraded = true;
  if (decision.Outcome != auth::Outcome::Allow) {
    span.error = std::string(RefusalOf(decision.Outcome).reason);
    // Named first: an owning temporary inside a co_await is destroyed twice by this compiler.
    net::Task<void> refused = CloseRefused(std::move(upgraded.Conn), RefusalOf(decision.Outcome));
    co_await std::move(refused);
    co_return;
  }
  std::shared_ptr<Client> client =
      id ? self->admit(exchange.Req(), std::move(upgraded.Conn), std::move(*id), decision.UserID,
                       &slot, std::move(decision.Topics))
         : self->admit(exchange.Req(), std::move(upgraded.Conn), &slot);
  if (!client) co_return;
  span.clientID = client->ID();
  span.userID = client->UserID();
  perAddress.Hand();
  // The client's life runs on callbacks of its own: the frames of the upgrade and of the
  // HTTP loop end here instead of staying suspended beneath it.
  auto executor = co_await asio::this_coro::executor;
  if (decision.Expires) WatchExpiry(client, executor, *decision.Expires);
  Start(client, executor, logFailure);
}

}  // namespace tavrin::server::detail
