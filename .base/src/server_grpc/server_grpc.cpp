// The backend client stub: channels, the exec call on the callback API, library logs.

#include "server_grpc/server_grpc.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "commons/json/json.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "commons/trace/trace.h"
#include "server_grpc/server_grpc.grpc.pb.h"

namespace tavrin::server_grpc {

namespace {

// Everything one call needs until its completion runs. It holds itself until then; a
// cancel handle may keep it (and its context) a little longer.
struct execCall final : Cancelable {
  std::shared_ptr<::grpc::ChannelInterface> cc;
  ::grpc::ClientContext context;
  // In the call's arena: goes before the context.
  std::unique_ptr<::grpc::ClientAsyncResponseReader<ServerOutput>> reader;
  ServerInput input;
  ServerOutput output;
  ::grpc::Status status;
  ExecDone done;
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<execCall> self;

  void Cancel() override { context.TryCancel(); }
  void Finish();
};

// A completion queue and the threads that wait on it and run the calls' completions. The
// thread that reads an answer off the connection usually takes its completion itself, so
// there is no hand-off between them. Once the last stub lets go, the queue is shut down;
// the calls still in flight complete all the same, then the threads end.
class completionThreads final : public CompletionThreads {
 public:
  explicit completionThreads(int count) : cq_(std::make_shared<::grpc::CompletionQueue>()) {
    for (int i = 0; i < count; ++i) {
      std::thread([cq = cq_] {
        // Told apart from the I/O threads in top -H and /proc/PID/task.
        pthread_setname_np(pthread_self(), "backend-calls");
        void* tag = nullptr;
        bool ok = false;
        while (cq->Next(&tag, &ok)) static_cast<execCall*>(tag)->Finish();
      }).detach();
    }
  }
  ~completionThreads() override { cq_->Shutdown(); }

  ::grpc::CompletionQueue* Queue() const { return cq_.get(); }

 private:
  std::shared_ptr<::grpc::CompletionQueue> cq_;
};

// As many as gRPC starts for its callback API: half the machine's CPUs, 2 to 16.
int defaultCompletionThreads() {
  return std::clamp(int(std::thread::hardware_concurrency()) / 2, 2, 16);
}

const std::shared_ptr<completionThreads>& sharedCompletionThreads() {
  static auto* threads = new std::shared_ptr<completionThreads>(
      std::make_shared<completionThreads>(defaultCompletionThreads()));
  return *threads;
}

void execCall::Finish() {
  std::shared_ptr<execCall> owned = std::move(self);
  auto elapsed = std::chrono::steady_clock::now() - start;
  trace::RecordCall(input.target(), input.method(), elapsed, CodeName(int(status.error_code())));
  metrics::BackendMetrics& m = metrics::Backend();
  m.callsInFlight.Dec();
  m.calls.Inc(int(status.error_code()));
  m.callDuration.Observe(elapsed);
  ExecResult result;
  if (status.ok()) {
    result.output.Swap(&output);
  } else {
    result.error.emplace(status);
  }
  ExecDone then = std::move(done);
  // The call's state goes before `then`, which may drop the last reference to the channel.
  owned.reset();
  then(std::move(result));
}

class tavrinApiServerClient final : public TavrinApiServerClient {
 public:
  tavrinApiServerClient(std::shared_ptr<::grpc::ChannelInterface> cc,
                        std::shared_ptr<completionThreads> threads)
      : cc_(std::move(cc)), threads_(std::move(threads)), stub_(cc_) {}

  std::shared_ptr<Cancelable> Exec(ServerInput input, const CallSettings& settings,
                                   ExecDone done) override {
    auto call = std::make_shared<execCall>();
    call->cc = cc_;
    call->input = std::move(input);
    call->done = std::move(done);
    call->start = std::chrono::steady_clock::now();
    call->context.set_wait_for_ready(false);
    if (settings.timeout.count() > 0) {
      call->context.set_deadline(std::chrono::system_clock::now() + settings.timeout);
    }
    for (const auto& [key, value] : settings.metadata) call->context.AddMetadata(key, value);
    metrics::Backend().callsInFlight.Inc();
    execCall* raw = call.get();
    raw->self = call;
    raw->reader = stub_.PrepareAsyncexec(&raw->context, raw->input, threads_->Queue());
    raw->reader->StartCall();
    raw->reader->Finish(&raw->output, &raw->status, raw);
    return call;
  }

 private:
  std::shared_ptr<::grpc::ChannelInterface> cc_;
  std::shared_ptr<completionThreads> threads_;
  TavrinApiServer::Stub stub_;
};

// Debian's Abseil checks every mutex acquisition for lock-order cycles, under one global
// spin lock: thousands of instructions per call, and every gRPC thread of the process
// queued on that lock. Off before the first channel.
void skipDeadlockDetection() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

// The arguments every backend channel shares.
::grpc::ChannelArguments channelArguments(const DialOptions& options) {
  ::grpc::ChannelArguments args;
  // A subchannel pool of its own: two channels never share a TCP connection, so closing a
  // channel ends exactly its own connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Calls are never retried, not even transparently.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  std::string config;
  if (!options.loadBalancing.empty()) {
    config += "\"loadBalancingConfig\":[{";
    json::AppendString(config, options.loadBalancing);
    config += ":{}}]";
  }
  if (options.healthCheckService) {
    if (!config.empty()) config += ',';
    config += "\"healthCheckConfig\":{\"serviceName\":";
    json::AppendString(config, *options.healthCheckService);
    config += '}';
  }
  if (!config.empty()) args.SetServiceConfigJSON("{" + config + "}");
  if (!options.serverName.empty()) args.SetSslTargetNameOverride(options.serverName);
  return args;
}

std::shared_ptr<::grpc::ChannelCredentials> credentials(const DialOptions& options) {
  if (options.rootCerts.empty()) return ::grpc::InsecureChannelCredentials();
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = options.rootCerts;
  ssl.pem_cert_chain = options.certChain;
  ssl.pem_private_key = options.privateKey;
  return ::grpc::SslCredentials(ssl);
}

const char* severityName(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return "DEBUG";
    case GPR_LOG_SEVERITY_INFO:
      return "INFO";
    case GPR_LOG_SEVERITY_ERROR:
      return "ERROR";
  }
  return "?";
}

// Whether a TLS handshake line is new. Every connection attempt repeats it (with the pool,
// about every call); the cause is told once, by the handler's failure log. The hook is
// process-wide, so is this memory.
bool firstHandshakeLine(std::string_view file, const char* message) {
  if (file != "ssl_transport_security.cc") return true;
  static std::mutex mtx;
  static std::unordered_set<std::string>* seen = new std::unordered_set<std::string>();
  std::lock_guard lock(mtx);
  if (seen->size() >= 256) seen->clear();
  return seen->insert(message).second;
}

void logFromLibrary(gpr_log_func_args* args) {
  const char* file = args->file ? args->file : "";
  if (const char* slash = std::strrchr(file, '/')) file = slash + 1;
  if (!firstHandshakeLine(file, args->message ? args->message : "")) return;
  std::string where = std::string(file) + ":" + std::to_string(args->line);
  log::Println("grpc", severityName(args->severity), where, args->message ? args->message : "");
}

}  // namespace

std::shared_ptr<CompletionThreads> NewCompletionThreads(int count) {
  return std::make_shared<completionThreads>(count > 0 ? count : defaultCompletionThreads());
}

std::unique_ptr<TavrinApiServerClient> NewTavrinApiServerClient(
    std::shared_ptr<::grpc::ChannelInterface> cc, std::shared_ptr<CompletionThreads> threads) {
  auto ours = threads ? std::static_pointer_cast<completionThreads>(std::move(threads))
                      : sharedCompletionThreads();
  return std::make_unique<tavrinApiServerClient>(std::move(cc), std::move(ours));
}

std::shared_ptr<::grpc::Channel> Dial(const std::string& target, const DialOptions& options) {
  skipDeadlockDetection();
  ::grpc::ChannelArguments args = channelArguments(options);
  auto channel = ::grpc::CreateCustomChannel(target, credentials(options), args);
  // Start connecting now rather than on the first call.
  channel->GetState(true);
  return channel;
}

std::shared_ptr<::grpc::Channel> DialLongLived(const std::string& target,
                                               const DialOptions& options) {
  skipDeadlockDetection();
  ::grpc::ChannelArguments args = channelArguments(options);
  // Kept connected while calls are quiet, so the first call after a pause dials nothing.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // A backend that comes back is used again within a second, not after minutes of backoff.
  // (The minimum is left alone: it is also the time a connection attempt may take.)
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  auto channel = ::grpc::CreateCustomChannel(target, credentials(options), args);
  channel->GetState(true);
  return channel;
}

void RouteLibraryLogs() {
  gpr_set_log_function(&logFromLibrary);
}

}  // namespace tavrin::server_grpc
