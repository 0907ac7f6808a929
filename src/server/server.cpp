// The WebSocket server: the upgrade endpoint, the client registry, the protocol table.

#include "server/server.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/cidr/cidr.h"
#include "commons/json/json.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "server/origins.h"
#include "tracing/tracing.h"

namespace tavrin::server {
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

// What a client address counts under for MaxConnectionsPerAddress: one key per address
// however it is written ("::ffff:192.0.2.1" is "192.0.2.1"; IPv6 in any spelling), the text
// itself for what is no address.
std::string AddressKey(const std::string& host) {
  std::optional<std::array<uint8_t, 16>> bytes = cidr::ParseAddress(host);
  if (!bytes) return host;
  // Texts from a request hold no NUL, so no text is taken for an address's key.
  std::string key(1, '\0');
  key.append(bytes->begin(), bytes->end());
  return key;
}

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t DecodeRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  char32_t r = c & (0x3f >> (len - 1));
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return r;
}

void EncodeRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

class server final : public Server, public std::enable_shared_from_this<server> {
  class SlotGuard;

 public:
  explicit server(std::shared_ptr<Options> options) : options_(std::move(options)) {
    clients_.reserve(100);
  }

  Err Disconnect(const std::string& id) override {
    std::shared_ptr<Client> client;
    std::function<void()> empty;
    {
      std::lock_guard lock(clientMTX_);
      auto it = clients_.find(id);
      if (it == clients_.end()) return std::nullopt;
      client = std::move(it->second);
      clients_.erase(it);
      if (clients_.empty() && upgrading_ == 0) empty = std::move(onEmpty_);
    }
    metrics::Websocket().clients.Dec();
    if (options_->MaxConnectionsPerAddress > 0) {
      releaseAddress(AddressKey(ClientAddress(client->HTTPRequest(), *options_)));
    }
    Err err = client->destroy();
    if (empty) empty();
    return err;
  }

  std::shared_ptr<Client> GetClient(const std::string& id) override {
    std::lock_guard lock(clientMTX_);
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
  }

  const std::shared_ptr<Options>& GetOptions() const override { return options_; }

  net::UpgradeHandlerFunc HTTPHandler() override {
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

  net::Task<void> HandleConnection(std::shared_ptr<const net::Request> request,
                                   std::shared_ptr<Connection> conn) override {
    std::shared_ptr<server> self = shared_from_this();
    std::shared_ptr<Client> client = admit(std::move(request), std::move(conn));
    if (!client) co_return;
    // The client's life runs on callbacks of its own: the frames of this call, of the
    // upgrade and of the HTTP loop end here instead of staying suspended beneath it.
    auto executor = co_await boost::asio::this_coro::executor;
    Start(client, executor, logFailure);
  }

  bool IsConnected(const std::string& id) override {
    std::lock_guard lock(clientMTX_);
    return clients_.contains(id);
  }

  void OnConnection(OnConnectionFunc listener) override {
    onConnectionListeners_.push_back(std::move(listener));
  }

  protocol::Handler* ProtocolHandler(const std::string& name) const override {
    auto it = protocols_.find(name);
    return it == protocols_.end() ? nullptr : it->second.get();
  }

  void RegistProtocol(const std::string& name,
                      std::shared_ptr<protocol::Handler> handler) override {
    protocols_[ToLower(name)] = std::move(handler);
  }

  size_t Drain(std::function<void()> empty) override {
    std::vector<std::shared_ptr<Client>> clients;
    bool none = false;
    {
      std::lock_guard lock(clientMTX_);
      draining_ = true;
      clients.reserve(clients_.size());
      for (const auto& [id, client] : clients_) clients.push_back(client);
      none = clients_.empty() && upgrading_ == 0;
      if (!none) onEmpty_ = std::move(empty);
    }
    if (none && empty) empty();
    for (const auto& client : clients) client->Drain();
    return clients.size();
  }

  size_t ClientCount() override {
    std::lock_guard lock(clientMTX_);
    return clients_.size();
  }

  std::vector<std::shared_ptr<Client>> Clients() override {
    std::vector<std::shared_ptr<Client>> out;
    std::lock_guard lock(clientMTX_);
    out.reserve(clients_.size());
    for (const auto& [id, client] : clients_) out.push_back(client);
    return out;
  }

 private:
  static net::Task<void> Serve(std::shared_ptr<server> self,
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

  static void refuseHTTP(net::Exchange& exchange, const net::UpgradeOptions& settings,
                         Refusal refusal) {
    std::string reason(refusal.reason);
    settings.OnError(exchange.Writer(), *exchange.Req(), refusal.status, reason);
    net::Error(exchange.Writer(), "Websocket Error: " + reason, refusal.status);
    if (refusal.status == 401) exchange.Writer().SetHeader("WWW-Authenticate", "Bearer");
    if (refusal.status == 503) exchange.Writer().SetHeader("Retry-After", "1");
  }

  static void logFailure(const Client& failed, std::exception_ptr e) {
    const std::string& remote = failed.HTTPRequest().RemoteAddr();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::PrintfWith({{"client", failed.ID()}, {"address", remote}, {"error", ex.what()}},
                      "http: panic serving %s: %s", remote, ex.what());
    } catch (...) {
      log::PrintfWith(
          {{"client", failed.ID()}, {"address", remote}, {"error", "unknown exception"}},
          "http: panic serving %s: %s", remote, "unknown exception");
    }
  }

  // Identifier, client, registry and connection listeners; null when the connection was
  // refused (then it is closed).
  // An upgrade's `slot` goes into the registry with the client.
  std::shared_ptr<Client> admit(std::shared_ptr<const net::Request> request,
                                std::shared_ptr<Connection> conn, SlotGuard* slot = nullptr) {
    std::optional<std::string> id = options_->IDGenerator(*request);
    if (!id) {
      log::Println("websocket: no identifier could be made for the client; connection refused");
      conn->Close();
      return nullptr;
    }
    return admit(std::move(request), std::move(conn), std::move(*id), "", slot);
  }

  std::shared_ptr<Client> admit(std::shared_ptr<const net::Request> request,
                                std::shared_ptr<Connection> conn, std::string id,
                                std::string userID, SlotGuard* slot,
                                std::vector<std::string> topics = {}) {
    std::shared_ptr<Client> client = NewClient(shared_from_this(), std::move(request), conn,
                                               std::move(id), std::move(userID), std::move(topics));
    bool draining = false;
    if (Err err = addClient(client, draining, slot)) {
      log::WriteWith(*err, {{"client", client->ID()}, {"address", client->RemoteAddr()}});
      conn->Close();
      return nullptr;
    }
    metrics::Websocket().clients.Inc();
    for (const auto& listener : onConnectionListeners_) listener(client);
    if (draining) client->Drain();
    return client;
  }

  // `draining` tells whether the client came during a drain.
  Err addClient(const std::shared_ptr<Client>& client, bool& draining, SlotGuard* slot) {
    std::lock_guard lock(clientMTX_);
    // From here the registry counts the upgrade's slot.
    if (slot) {
      slot->taken_ = true;
      --upgrading_;
    }
    draining = draining_;
    if (!clients_.emplace(client->ID(), client).second) {
      return log::Format("ID of Client[%s] is exist already", {client->ID()});
    }
    return std::nullopt;
  }

  // Releases an upgrade's slot however the upgrade ends, unless its client took it into
  // the registry.
  class SlotGuard {
   public:
    explicit SlotGuard(server* owner) : owner_(owner) {}
    ~SlotGuard() {
      if (!taken_) owner_->releaseSlot();
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

   private:
    friend class server;
    server* owner_;
    // Set under the registry's lock.
    bool taken_ = false;
  };

  // Counts a client against its address's limit until the upgrade fails or the client,
  // once registered, disconnects.
  class AddressSlot {
   public:
    explicit AddressSlot(server* owner) : owner_(owner) {}
    ~AddressSlot() {
      if (held_) owner_->releaseAddress(address_);
    }
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;
    // False when the address has its limit of clients already.
    bool Take(std::string address) {
      address_ = std::move(address);
      held_ = owner_->takeAddress(address_);
      return held_;
    }
    // The registered client holds it from now on.
    void Hand() { held_ = false; }

   private:
    server* owner_;
    std::string address_;
    bool held_ = false;
  };

  bool takeAddress(const std::string& address) {
    std::lock_guard lock(clientMTX_);
    uint32_t& count = perAddress_[address];
    if (count >= options_->MaxConnectionsPerAddress) {
      if (count == 0) perAddress_.erase(address);
      return false;
    }
    ++count;
    return true;
  }

  void releaseAddress(const std::string& address) {
    std::lock_guard lock(clientMTX_);
    auto it = perAddress_.find(address);
    if (it == perAddress_.end()) return;
    if (--it->second == 0) perAddress_.erase(it);
  }

  // Counts an upgrade in progress against the limit; false when the limit is reached.
  bool reserveSlot() {
    std::lock_guard lock(clientMTX_);
    if (options_->MaxConnections > 0 &&
        clients_.size() + upgrading_ >= size_t{options_->MaxConnections}) {
      return false;
    }
    ++upgrading_;
    return true;
  }

  void releaseSlot() {
    std::function<void()> empty;
    {
      std::lock_guard lock(clientMTX_);
      --upgrading_;
      if (clients_.empty() && upgrading_ == 0) empty = std::move(onEmpty_);
    }
    if (empty) empty();
  }

  std::shared_ptr<Options> options_;
  // Keyed by a view of each client's own identifier, which lives as long as its entry.
  std::unordered_map<std::string_view, std::shared_ptr<Client>> clients_;
  std::mutex clientMTX_;
  // Upgrades between the limit check and the registry, counted against the limit.
  size_t upgrading_ = 0;
  // Clients and upgrades per client address, with MaxConnectionsPerAddress.
  std::unordered_map<std::string, uint32_t> perAddress_;
  bool draining_ = false;
  // Told once when a drain finds the registry empty.
  std::function<void()> onEmpty_;
  std::vector<OnConnectionFunc> onConnectionListeners_;
  std::unordered_map<std::string, std::shared_ptr<protocol::Handler>> protocols_;
};

}  // namespace

std::shared_ptr<Server> New(std::shared_ptr<Options> options) {
  if (!options) options = std::make_shared<Options>();
  options->Validate();
  return std::make_shared<server>(std::move(options));
}

const std::shared_ptr<Server>& DefaultServer() {
  // Made on first use rather than at load time, so it never sees an unconstructed
  // DefaultIDGenerator; nothing in the service uses it either way.
  static const std::shared_ptr<Server> defaultServer = New();
  return defaultServer;
}

std::string ClientAddress(const net::Request& request, const Options& options) {
  if (options.TrustedProxies.empty()) return request.RemoteHost();
  return cidr::ClientAddress(request.RemoteHost(), request.Values("X-Forwarded-For"),
                             options.TrustedProxies);
}

std::string ToLower(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string valid = json::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t r = DecodeRune(valid, i);
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    } else if (utf8 != nullptr) {
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    }
    EncodeRune(out, r);
  }
  return out;
}

}  // namespace tavrin::server
