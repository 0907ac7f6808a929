// The backend connections: pooled ones, dialled on demand and closed by the pool, or N
// long-lived channels shared by every call; both dialled with the options of the time.

#include <grpcpp/completion_queue.h>

#include <functional>
#include <thread>

#include "backend.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "commons/trace/trace.h"

namespace tavrin::jsonrpc::detail {
namespace {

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

}  // namespace

sharedChannels::sharedChannels(const std::string& addr, const server_grpc::DialOptions& options,
                               int count,
                               const std::shared_ptr<server_grpc::CompletionThreads>& threads,
                               int ioThreads)
    : ioThreads_(ioThreads > 0 ? size_t(ioThreads) : 0) {
  for (int i = 0; i < count; ++i) {
    stubs_.push_back(
        server_grpc::NewTavrinApiServerClient(server_grpc::DialLongLived(addr, options), threads));
    log::Println("Client of GRPC is created");
    trace::RecordEvent("connection created");
    metrics::Backend().connections.Inc();
    metrics::Backend().connectionsCreated.Inc();
  }
}

sharedChannels::~sharedChannels() {
  for (size_t i = 0; i < stubs_.size(); ++i) metrics::Backend().connections.Dec();
}

sharedChannels::Seat sharedChannels::Take() {
  size_t n = stubs_.size();
  if (ioThreads_ > 0) {
    size_t k = seated_.fetch_add(1, std::memory_order_relaxed);
    if (k < ioThreads_ && ioThreads_ >= n) return {this, k % n, 1, 1, 0};
    if (k < ioThreads_) return {this, k, ioThreads_, (n - k + ioThreads_ - 1) / ioThreads_, 0};
  }
  return {this, 0, 1, n, std::hash<std::thread::id>{}(std::this_thread::get_id())};
}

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

}  // namespace tavrin::jsonrpc::detail
