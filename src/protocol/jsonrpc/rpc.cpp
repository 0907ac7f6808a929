// The "jsonrpc" protocol: decoding a call, forwarding it to the backend, the answer.

#include "protocol/jsonrpc/rpc.h"

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "commons/json/json.h"
#include "commons/json/read.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "commons/text/text.h"
#include "commons/trace/trace.h"
#include "config/config.h"
#include "pool/grpc/service.h"
#include "pool/tls/tls.h"
#include "server_grpc/server_grpc.h"

namespace tavrin::jsonrpc {

namespace {

constexpr std::array<std::string_view, 2> requestKeys = {"method", "params"};

std::string text(const rapidjson::Value& value) {
  std::string_view view = json::View(value);
  return json::IsValidUTF8(view) ? std::string(view) : json::ToValidUTF8(view);
}

std::string wrongKind(const rapidjson::Value& value, std::string_view what, std::string_view want) {
  std::string err = "cannot decode ";
  err += json::KindName(value);
  err += " as ";
  err += what;
  err += ": want ";
  err += want;
  return err;
}

// Splits "target.method[.more]" into the input's target and method; false when the method
// has no full stop.
bool split(std::string_view method, ServerInput& input) {
  size_t dot = method.find('.');
  if (dot == std::string_view::npos) return false;
  input.set_target(std::string(method.substr(0, dot)));
  std::string_view rest = method.substr(dot + 1);
  input.set_method(std::string(rest.substr(0, rest.find('.'))));
  return true;
}

// Holds channels released while still connecting until they leave that state. This gRPC
// lets a connection attempt that was under way when its channel went (after a queued call
// was cancelled) finish and stay open, owned by nobody; a channel released once connected
// or failed closes its connection.
class connectingChannels {
 public:
  static void Release(std::shared_ptr<::grpc::Channel> channel) {
    static connectingChannels* held = new connectingChannels();
    held->hold(std::move(channel));
  }

 private:
  struct watch {
    std::shared_ptr<::grpc::Channel> channel;
  };

  connectingChannels() {
    std::thread([cq = &cq_] {
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) delete static_cast<watch*>(tag);
    }).detach();
  }

  void hold(std::shared_ptr<::grpc::Channel> channel) {
    auto* w = new watch{std::move(channel)};
    // Bounded: a connection attempt ends by then.
    w->channel->NotifyOnStateChange(GRPC_CHANNEL_CONNECTING,
                                    std::chrono::system_clock::now() + std::chrono::seconds(30),
                                    &cq_, w);
  }

  // Lives as long as the process, as does the thread that drains it.
  ::grpc::CompletionQueue cq_;
};

// The backend connection behind a pooled client: closing releases the channel.
class backendConnection final : public pool::grpc::Connection {
 public:
  explicit backendConnection(std::shared_ptr<::grpc::Channel> channel)
      : channel_(std::move(channel)) {
    metrics::Backend().connections.Inc();
    metrics::Backend().connectionsCreated.Inc();
  }
  ~backendConnection() override {
    if (channel_) metrics::Backend().connections.Dec();
  }

  Err Close() override {
    if (!channel_) return "grpc: the client connection is closing";
    if (channel_->GetState(false) == GRPC_CHANNEL_CONNECTING) {
      connectingChannels::Release(std::move(channel_));
    }
    channel_.reset();
    metrics::Backend().connections.Dec();
    return std::nullopt;
  }

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
};

// Whether a text can go as a metadata value: printable ASCII only.
constexpr std::string_view kForwardedFor = "x-forwarded-for";
constexpr std::string_view kClientID = "x-tavrin-client-id";
constexpr std::string_view kUserID = "x-tavrin-user-id";
constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";

// A header field as HTTP/2 counts it against the peer's header list limit, and gRPC servers
// against their metadata limit: name, value and 32 bytes.
size_t fieldSize(std::string_view key, std::string_view value) {
  return key.size() + value.size() + 32;
}

// Room kept for the fields gRPC sends with every call itself: method path, authority, user
// agent, content type, deadline (about 500 bytes).
constexpr size_t kLibraryFields = 1024;

// The metadata a call of `from` carries: the listed headers (keys lower case), then who
// the gateway saw calling, then the user it authenticated. The client's own
// x-forwarded-for, when listed, is extended as a proxy would (dropped when a trusted proxy
// named the client: the gateway then names it alone); it never names the client's
// identifier or user itself. A backend closes the whole connection, and with it other
// clients' calls, over metadata beyond its limit: what would exceed `maxBytes` is left out.
class headerForwarding {
 public:
  headerForwarding(const std::vector<std::string>& names, size_t maxBytes) : max_(maxBytes) {
    for (const std::string& name : names) {
      std::string key = text::ToLowerASCII(name);
      if (key == kClientID || key == kUserID) continue;
      if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
    }
    enabled_ = !names.empty();
  }

  void Fill(protocol::Call& from, server_grpc::CallSettings& settings) const {
    std::string_view traceParent = from.TraceParent();
    if (enabled_) fillHeaders(from, settings, !traceParent.empty());
    std::string_view user = from.UserID();
    if (!user.empty() && text::IsPrintableASCII(user))
      settings.metadata.emplace_back(kUserID, user);
    // The gateway's own hop of the trace, in place of what the client sent.
    if (!traceParent.empty()) {
      settings.metadata.emplace_back(kTraceParent, traceParent);
      std::string_view state = from.TraceState();
      if (!state.empty()) settings.metadata.emplace_back(kTraceState, state);
    }
  }

 private:
  void fillHeaders(protocol::Call& from, server_grpc::CallSettings& settings, bool traced) const {
    std::string host = from.RemoteHost();
    const std::string& id = from.ClientID();
    bool sendID = text::IsPrintableASCII(id);
    // The gateway's own fields first; the listed ones share what is left.
    size_t used = kLibraryFields + fieldSize(kForwardedFor, host);
    if (sendID) used += fieldSize(kClientID, id);
    std::string forwardedFor;
    size_t dropped = 0;
    std::vector<std::string_view> droppedKeys;
    for (const std::string& key : keys_) {
      if (key == kForwardedFor && host != from.PeerHost()) continue;
      if (traced && (key == kTraceParent || key == kTraceState)) continue;
      for (std::string_view value : from.HeaderValues(key)) {
        if (!text::IsPrintableASCII(value)) continue;
        bool appended = key == kForwardedFor;
        size_t size = appended ? value.size() + 2 : fieldSize(key, value);
        if (used + size > max_) {
          ++dropped;
          if (droppedKeys.empty() || droppedKeys.back() != key) droppedKeys.push_back(key);
          continue;
        }
        used += size;
        if (appended) {
          forwardedFor.append(value).append(", ");
        } else {
          settings.metadata.emplace_back(key, value);
        }
      }
    }
    forwardedFor += host;
    if (text::IsPrintableASCII(forwardedFor))
      settings.metadata.emplace_back(kForwardedFor, forwardedFor);
    if (sendID) settings.metadata.emplace_back(kClientID, id);
    if (dropped > 0) warn(from, dropped, droppedKeys);
  }

  // Names only: the values may be credentials.
  void warn(protocol::Call& from, size_t dropped, const std::vector<std::string_view>& keys) const {
    metrics::Backend().forwardedDropped.Inc(int64_t(dropped));
    if (!from.FirstWarning()) return;
    std::string names;
    for (std::string_view key : keys) names.append(names.empty() ? "" : ", ").append(key);
    log::PrintfWith(
        {{"client", from.ClientID()}},
        "Client[%s]: %d forwarded header values left out, over gRpc.MaxForwardedBytes %d: %s",
        from.ClientID(), dropped, max_, names);
  }

  bool enabled_ = false;
  size_t max_;
  std::vector<std::string> keys_;
};

// A pooled client: the stub and the channel it calls on, whose state tells a connection
// that could not be made (out of descriptors, refused) from a call that failed on its way.
struct pooledClient {
  pooledClient(std::shared_ptr<::grpc::Channel> c,
               std::shared_ptr<server_grpc::CompletionThreads> threads)
      : channel(std::move(c)),
        stub(server_grpc::NewTavrinApiServerClient(channel, std::move(threads))) {}

  bool dialFailed() const { return channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE; }

  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<server_grpc::TavrinApiServerClient> stub;
};

// A failure that comes in bursts, logged at most once a second with the count since the
// line before: at once for the first, then by a timer for those held back.
class burstLog : public std::enable_shared_from_this<burstLog> {
 public:
  explicit burstLog(std::string_view what) : what_(what) {}

  void Note(std::string_view err) {
    std::unique_lock lock(mtx_);
    ++pending_;
    last_ = err;
    auto now = std::chrono::system_clock::now();
    if (now >= next_) {
      report(lock, now);
    } else if (!armed_) {
      armed_ = true;
      // A new alarm each time: one is never set again, its callback may still be running.
      alarm_ = std::make_unique<::grpc::Alarm>();
      alarm_->Set(next_, [weak = weak_from_this()](bool) {
        if (auto self = weak.lock()) self->fire();
      });
    }
  }

 private:
  void fire() {
    std::unique_lock lock(mtx_);
    armed_ = false;
    report(lock, std::chrono::system_clock::now());
  }

  void report(std::unique_lock<std::mutex>& lock, std::chrono::system_clock::time_point now) {
    if (pending_ == 0) return;
    next_ = now + std::chrono::seconds(1);
    int64_t count = std::exchange(pending_, 0);
    std::string err = std::move(last_);
    lock.unlock();
    log::PrintfWith({{"error", err}}, "%s (%d since the last such line): %s", what_, count, err);
  }

  std::string_view what_;
  std::mutex mtx_;
  int64_t pending_ = 0;
  std::string last_;
  std::chrono::system_clock::time_point next_;
  bool armed_ = false;
  // Runs its callback on a gRPC thread; cancelled with this object.
  std::unique_ptr<::grpc::Alarm> alarm_;
};

// N long-lived channels with a stub each. Told how many I/O threads start calls, each of the
// first that many threads to call owns channels of its own: with T threads and more channels
// than threads, thread k has channels k, k + T, k + 2T, ...; otherwise channel k mod N. A call
// then seldom meets another thread's in the channel it starts on, where gRPC would hand one
// of them to whichever thread holds the connection. A thread takes its channels in turn;
// threads past the count, or all when none was told, take every channel in turn, starting
// at a place of their own. No counter is shared but the one that seats a thread, once.
class sharedChannels {
 public:
  sharedChannels(const std::string& addr, const server_grpc::DialOptions& options, int count,
                 const std::shared_ptr<server_grpc::CompletionThreads>& threads, int ioThreads = 0)
      : ioThreads_(ioThreads > 0 ? size_t(ioThreads) : 0) {
    for (int i = 0; i < count; ++i) {
      stubs_.push_back(server_grpc::NewTavrinApiServerClient(
          server_grpc::DialLongLived(addr, options), threads));
      log::Println("Client of GRPC is created");
      trace::RecordEvent("connection created");
      metrics::Backend().connections.Inc();
      metrics::Backend().connectionsCreated.Inc();
    }
  }
  ~sharedChannels() {
    for (size_t i = 0; i < stubs_.size(); ++i) metrics::Backend().connections.Dec();
  }

  server_grpc::TavrinApiServerClient& Next() {
    thread_local Seat seat;
    if (seat.of != this) seat = Take();
    return *stubs_[seat.first + seat.step * (seat.turn++ % seat.count)];
  }

 private:
  // The channels a thread takes: `count` of them from `first`, `step` apart.
  struct Seat {
    const sharedChannels* of = nullptr;
    size_t first = 0, step = 1, count = 1, turn = 0;
  };

  Seat Take() {
    size_t n = stubs_.size();
    if (ioThreads_ > 0) {
      size_t k = seated_.fetch_add(1, std::memory_order_relaxed);
      if (k < ioThreads_ && ioThreads_ >= n) return {this, k % n, 1, 1, 0};
      if (k < ioThreads_) return {this, k, ioThreads_, (n - k + ioThreads_ - 1) / ioThreads_, 0};
    }
    return {this, 0, 1, n, std::hash<std::thread::id>{}(std::this_thread::get_id())};
  }

  std::vector<std::unique_ptr<server_grpc::TavrinApiServerClient>> stubs_;
  size_t ioThreads_;
  std::atomic<size_t> seated_{0};
};

// `started` is set for a recorded call: the answer then tells its backend code and time.
void answer(protocol::HandleDone& done, server_grpc::ExecResult result,
            pool::tls::FailureLog* tlsFailures, std::chrono::steady_clock::time_point started) {
  protocol::HandleResult answer;
  if (started != std::chrono::steady_clock::time_point{}) {
    answer.backendCode = result.error ? result.error->Code() : 0;
    answer.backendTime = std::chrono::steady_clock::now() - started;
  }
  if (result.error) {
    if (tlsFailures && result.error->Code() == int(::grpc::StatusCode::UNAVAILABLE)) {
      tlsFailures->Failed(result.error->Message());
    }
    answer.error =
        protocol::NewError(protocol::ServerErrorCode, result.error->Error(), result.error->JSON());
    done(std::move(answer));
    return;
  }
  Response response{std::move(*result.output.mutable_result())};
  EncodeResponse(response, answer.body);
  done(std::move(answer));
}

// Answers a call from its backend outcome.
struct answering {
  protocol::HandleDone done;
  std::shared_ptr<pool::tls::FailureLog> tls;
  std::chrono::steady_clock::time_point started{};
  void operator()(server_grpc::ExecResult result) {
    answer(done, std::move(result), tls.get(), started);
  }
};

// Hands a backend outcome on as a status code and a text.
struct replying {
  ExecDone done;
  std::shared_ptr<pool::tls::FailureLog> tls;
  void operator()(server_grpc::ExecResult result) {
    if (!result.error) return done(0, std::move(*result.output.mutable_result()));
    if (tls && result.error->Code() == int(::grpc::StatusCode::UNAVAILABLE)) {
      tls->Failed(result.error->Message());
    }
    done(result.error->Code(), result.error->Message());
  }
};

// How new backend connections are dialled; the TLS files may be read again meanwhile.
class dialing {
 public:
  explicit dialing(server_grpc::DialOptions options) : options_(std::move(options)) {}

  server_grpc::DialOptions get() const {
    std::lock_guard lock(mtx_);
    return options_;
  }

  void setTls(std::string ca, std::string cert, std::string key) {
    std::lock_guard lock(mtx_);
    options_.rootCerts = std::move(ca);
    options_.certChain = std::move(cert);
    options_.privateKey = std::move(key);
  }

 private:
  mutable std::mutex mtx_;
  server_grpc::DialOptions options_;
};

class handler final : public protocol::Handler {
 public:
  handler(std::shared_ptr<pool::Pool> pool, std::unique_ptr<sharedChannels> shared,
          const BackendSettings& settings, std::shared_ptr<pool::tls::FailureLog> tlsFailures,
          std::string addr, std::shared_ptr<dialing> dial,
          std::shared_ptr<server_grpc::CompletionThreads> threads)
      : pool_(std::move(pool)),
        shared_(std::move(shared)),
        addr_(std::move(addr)),
        dial_(std::move(dial)),
        threads_(std::move(threads)),
        createFailures_(std::make_shared<burstLog>("Client of GRPC could not be created")),
        dialFailures_(std::make_shared<burstLog>("Client of GRPC could not connect")),
        timeout_(settings.CallTimeout),
        forwarding_(settings.ForwardHeaders, settings.MaxForwardedBytes),
        tlsFailures_(std::move(tlsFailures)) {}

  void Handle(std::string_view body, protocol::HandleDone done) override {
    call(body, nullptr, std::move(done));
  }

  void HandleCall(std::string_view body, protocol::Call& from, protocol::HandleDone done) override {
    call(body, &from, std::move(done));
  }

  // One exec call with the metadata of `from`; `then` (moved from only when the call goes
  // out) gets its outcome on a gRPC thread. The error when no backend client could be had.
  // With `shared`, the call goes on a long-lived connection whatever the pool would do: the
  // authorizer's calls, which a burst of upgrades makes many at once, never dial one each.
  template <typename Then>
  std::pair<std::shared_ptr<Cancelable>, Err> exec(ServerInput input, protocol::Call* from,
                                                   std::chrono::milliseconds timeout, Then& then,
                                                   bool shared = false) {
    server_grpc::CallSettings settings;
    settings.timeout = timeout;
    if (from) forwarding_.Fill(*from, settings);
    if (shared_) return {shared_->Next().Exec(std::move(input), settings, std::move(then)), {}};
    if (shared) return {sharedOne().Exec(std::move(input), settings, std::move(then)), {}};
    auto [client, err] = pool_->Get();
    if (err) {
      createFailures_->Note(*err);
      return {nullptr, err};
    }
    auto* pooled = static_cast<pooledClient*>(client.get());
    // The call owns the pool reference, the client and `then`: it may end after the peer
    // that asked for it is gone.
    auto cancel = pooled->stub->Exec(
        std::move(input), settings,
        [pool = pool_, client = std::move(client), failures = dialFailures_,
         then = std::move(then)](server_grpc::ExecResult result) mutable {
          if (result.error && result.error->Code() == int(::grpc::StatusCode::UNAVAILABLE) &&
              static_cast<pooledClient*>(client.get())->dialFailed()) {
            failures->Note(result.error->Message());
          }
          // Back to the pool before answering, so the caller's next call finds it idle.
          pool->Put(std::move(client));
          then(std::move(result));
        });
    return {std::move(cancel), std::nullopt};
  }

  const std::shared_ptr<pool::tls::FailureLog>& tlsFailures() const { return tlsFailures_; }
  dialing& dial() { return *dial_; }

 private:
  // Made at the first call that needs it: a gateway whose calls all go through the pool
  // keeps the connections it always had.
  server_grpc::TavrinApiServerClient& sharedOne() {
    std::call_once(sharedOnce_, [this] {
      sharedOne_ = std::make_unique<sharedChannels>(addr_, dial_->get(), 1, threads_);
    });
    return sharedOne_->Next();
  }

  // Body, backend call, answer: the answer comes through `done`, on a gRPC thread unless
  // the call failed before it went out.
  void call(std::string_view body, protocol::Call* from, protocol::HandleDone done) {
    Request request;
    if (Err err = DecodeRequest(body, request)) {
      done({{}, protocol::NewError(protocol::ParseErrorCode, *err)});
      return;
    }
    ServerInput input;
    if (!split(request.Method, input)) {
      done({{},
            protocol::NewError(protocol::MethodNotFoundCode, "method must be \"target.method\"")});
      return;
    }
    auto* params = input.mutable_params();
    params->Reserve(int(request.Params.size()));
    for (std::string& param : request.Params) params->Add(std::move(param));

    answering then{std::move(done), tlsFailures_};
    if (from && from->Recorded()) {
      from->NameOperation(input.target() + "." + input.method());
      then.started = std::chrono::steady_clock::now();
    }
    auto [cancel, err] = exec(std::move(input), from, timeout_, then);
    if (err) {
      then.done({{}, protocol::NewError(protocol::InternalErrorCode, *err)});
      return;
    }
    if (from) from->OnCancel(std::move(cancel));
  }

  std::shared_ptr<pool::Pool> pool_;
  std::unique_ptr<sharedChannels> shared_;
  std::string addr_;
  std::shared_ptr<dialing> dial_;
  std::shared_ptr<server_grpc::CompletionThreads> threads_;
  std::once_flag sharedOnce_;
  std::unique_ptr<sharedChannels> sharedOne_;
  std::shared_ptr<burstLog> createFailures_;
  std::shared_ptr<burstLog> dialFailures_;
  std::chrono::milliseconds timeout_;
  headerForwarding forwarding_;
  // Set with TLS: tells the log why handshakes fail.
  std::shared_ptr<pool::tls::FailureLog> tlsFailures_;
};

// The host a target names ("dns:///api.internal:50051", "api.internal:50051"); empty for
// address lists.
std::string targetHost(std::string_view target) {
  if (target.starts_with("ipv4:") || target.starts_with("ipv6:") || target.starts_with("unix:")) {
    return {};
  }
  if (size_t scheme = target.find(":///"); scheme != std::string_view::npos) {
    target = target.substr(scheme + 4);
  }
  if (target.starts_with('[')) return std::string(target.substr(1, target.find(']') - 1));
  return std::string(target.substr(0, target.rfind(':')));
}

server_grpc::DialOptions dialOptions(const BackendSettings& settings) {
  server_grpc::DialOptions options;
  options.loadBalancing = settings.LoadBalancing;
  if (settings.HealthCheck) options.healthCheckService = settings.HealthCheckService;
  options.rootCerts = settings.TlsCa;
  options.certChain = settings.TlsCert;
  options.privateKey = settings.TlsKey;
  options.serverName = settings.TlsServerName;
  return options;
}

std::pair<std::shared_ptr<pool::Pool>, Err> newPool(
    std::string addr, std::shared_ptr<dialing> dial,
    std::shared_ptr<server_grpc::CompletionThreads> threads) {
  pool::grpc::ConnectionCreator connectionCreator =
      [addr = std::move(addr),
       dial = std::move(dial)]() -> std::pair<std::shared_ptr<pool::grpc::Connection>, Err> {
    return {std::make_shared<backendConnection>(server_grpc::Dial(addr, dial->get())),
            std::nullopt};
  };
  pool::grpc::ClientCreator clientCreator =
      [threads = std::move(threads)](const std::shared_ptr<pool::grpc::Connection>& connection)
      -> std::pair<pool::Client, Err> {
    auto& channel = static_cast<backendConnection&>(*connection).channel();
    return {std::make_shared<pooledClient>(channel, threads), std::nullopt};
  };
  return pool::grpc::New(1, 5, std::move(clientCreator), std::move(connectionCreator));
}

// The pool, or the shared channels, chosen by the settings.
std::pair<std::unique_ptr<protocol::Handler>, Err> newHandler(std::string addr,
                                                              const BackendSettings& settings) {
  server_grpc::DialOptions options = dialOptions(settings);
  std::shared_ptr<pool::tls::FailureLog> tlsFailures;
  if (!settings.TlsCa.empty()) {
    std::string name = settings.TlsServerName.empty() ? targetHost(addr) : settings.TlsServerName;
    tlsFailures = pool::tls::NewFailureLog({settings.TlsCa, {}, {}}, std::move(name));
  }
  std::shared_ptr<server_grpc::CompletionThreads> threads;
  if (settings.CompletionThreads > 0) {
    threads = server_grpc::NewCompletionThreads(settings.CompletionThreads);
  }
  auto dial = std::make_shared<dialing>(options);
  if (settings.Channels > 0) {
    auto shared = std::make_unique<sharedChannels>(addr, options, settings.Channels, threads,
                                                   settings.IoThreads);
    return {std::make_unique<handler>(nullptr, std::move(shared), settings, tlsFailures,
                                      std::move(addr), std::move(dial), std::move(threads)),
            std::nullopt};
  }
  auto [pool, err] = newPool(addr, dial, threads);
  if (err) return {nullptr, std::move(err)};
  return {std::make_unique<handler>(std::move(pool), nullptr, settings, tlsFailures,
                                    std::move(addr), std::move(dial), std::move(threads)),
          std::nullopt};
}

// What is dialled, for the start-up log; empty with every backend setting at its default,
// which keeps the start-up lines as they always were.
std::string dialledLine(const std::string& target, const config::GRpcConfig& grpc) {
  bool tls = !grpc.TlsCaFile.empty();
  if (grpc.Target.empty() && grpc.LoadBalancing.empty() && !grpc.HealthCheck && !tls) return {};
  std::string line = "Backend: " + target;
  line += grpc.LoadBalancing.empty() ? ", pick_first" : ", " + grpc.LoadBalancing;
  if (grpc.HealthCheck) {
    line += grpc.HealthCheckService.empty() ? ", health checked"
                                            : ", health checked (" + grpc.HealthCheckService + ")";
  }
  if (!tls) return line + ", clear text";
  line += ", TLS (CA " + grpc.TlsCaFile;
  if (!grpc.TlsCertFile.empty()) line += ", client certificate " + grpc.TlsCertFile;
  if (!grpc.TlsServerName.empty()) line += ", server name " + grpc.TlsServerName;
  return line + ")";
}

}  // namespace

Err DecodeRequest(std::string_view body, Request& request) {
  // Small bodies decode without touching the heap.
  char buffer[4096];
  rapidjson::MemoryPoolAllocator<> allocator(buffer, sizeof buffer);
  rapidjson::Document doc(&allocator);
  if (Err err = json::Parse(body, doc)) return err;
  if (doc.IsNull()) return std::nullopt;
  if (!doc.IsObject()) return wrongKind(doc, "the request", "an object");
  for (const auto& member : doc.GetObject()) {
    const rapidjson::Value& value = member.value;
    switch (json::MatchKey(json::View(member.name), requestKeys)) {
      case 0:
        if (value.IsNull()) break;
        if (!value.IsString()) return wrongKind(value, "\"method\"", "a string");
        request.Method = text(value);
        break;
      case 1:
        request.Params.clear();
        if (value.IsNull()) break;
        if (!value.IsArray()) return wrongKind(value, "\"params\"", "an array of strings");
        request.Params.reserve(value.Size());
        for (const auto& element : value.GetArray()) {
          if (element.IsNull()) {
            request.Params.emplace_back();
          } else if (element.IsString()) {
            request.Params.push_back(text(element));
          } else {
            return wrongKind(element, "an element of \"params\"", "a string");
          }
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

void EncodeResponse(const Response& response, std::string& out) {
  if (response.Result.empty()) {
    out += "{}";
    return;
  }
  out.reserve(out.size() + response.Result.size() + 16);
  out += "{\"result\":";
  json::AppendString(out, response.Result);
  out += '}';
}

std::string BackendAddress(std::string_view ip, int port) {
  return std::string(ip) + ":" + std::to_string(port);
}

std::unique_ptr<protocol::Handler> NewHandler(int completionThreads, int ioThreads) {
  const auto& grpc = config::GetConfig()->GRpc;
  BackendSettings settings;
  settings.CompletionThreads = completionThreads;
  settings.IoThreads = ioThreads;
  settings.Channels = grpc.Channels;
  settings.CallTimeout = std::chrono::milliseconds(grpc.CallTimeoutMs);
  settings.ForwardHeaders = grpc.ForwardHeaders;
  settings.LoadBalancing = grpc.LoadBalancing;
  settings.HealthCheck = grpc.HealthCheck;
  settings.HealthCheckService = grpc.HealthCheckService;
  settings.TlsServerName = grpc.TlsServerName;
  settings.MaxForwardedBytes = grpc.MaxForwardedBytes;
  auto [pem, tlsErr] = pool::tls::Load({grpc.TlsCaFile, grpc.TlsCertFile, grpc.TlsKeyFile});
  if (tlsErr) log::Fatal(*tlsErr);
  settings.TlsCa = std::move(pem.Ca);
  settings.TlsCert = std::move(pem.Cert);
  settings.TlsKey = std::move(pem.Key);
  std::string target = grpc.Target.empty() ? BackendAddress(grpc.Ip, grpc.Port) : grpc.Target;
  if (std::string line = dialledLine(target, grpc); !line.empty()) {
    log::WriteWith(line, {{"target", target}});
  }
  auto [handler, err] = newHandler(std::move(target), settings);
  if (err) log::Fatal(*err);
  return std::move(handler);
}

void Exec(protocol::Handler& h, std::string_view method, std::vector<std::string> params,
          protocol::Call& from, std::chrono::milliseconds timeout, ExecDone done) {
  auto* ours = dynamic_cast<handler*>(&h);
  if (!ours) return done(int(::grpc::StatusCode::UNIMPLEMENTED), "not a jsonrpc handler");
  ServerInput input;
  if (!split(method, input)) input.set_target(std::string(method));
  for (std::string& param : params) input.add_params(std::move(param));
  replying then{std::move(done), ours->tlsFailures()};
  auto [cancel, err] = ours->exec(std::move(input), &from, timeout, then, true);
  // No backend client: as a backend that cannot be reached.
  if (err) then.done(int(::grpc::StatusCode::UNAVAILABLE), *err);
}

Err ReloadTls(protocol::Handler& h, std::string ca, std::string cert, std::string key) {
  auto* ours = dynamic_cast<handler*>(&h);
  if (!ours) return "not a jsonrpc handler";
  // Turning TLS off by a reload would send the calls in clear text without a restart.
  if (ca.empty()) return "gRpc.TlsCaFile: a reload cannot turn TLS off";
  if (ours->tlsFailures()) ours->tlsFailures()->Trust(ca);
  ours->dial().setTls(std::move(ca), std::move(cert), std::move(key));
  return std::nullopt;
}

std::pair<std::unique_ptr<protocol::Handler>, Err> NewHandlerWithAddress(std::string addr,
                                                                         BackendSettings settings) {
  return newHandler(std::move(addr), settings);
}

}  // namespace tavrin::jsonrpc
