// The "jsonrpc" protocol: decoding a call, forwarding it to the backend, the answer. The
// backend side's parts are in the files backend.h names.

#include "protocol/jsonrpc/rpc.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "backend.h"
#include "commons/json/json.h"
#include "commons/json/read.h"
#include "commons/log/log.h"
#include "config/config.h"
#include "pool/grpc/service.h"
#include "pool/tls/tls.h"
#include "server_grpc/server_grpc.h"

namespace tavrin::jsonrpc {

namespace {

using detail::burstLog;
using detail::dialing;
using detail::headerForwarding;
using detail::pooledClient;
using detail::sharedChannels;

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

  const std::vector<std::string>* RequestFields() const override { return &forwarding_.Keys(); }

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

// The pool, or the shared channels, chosen by the settings.
std::pair<std::unique_ptr<protocol::Handler>, Err> newHandler(std::string addr,
                                                              const BackendSettings& settings) {
  server_grpc::DialOptions options = detail::dialOptions(settings);
  std::shared_ptr<pool::tls::FailureLog> tlsFailures;
  if (!settings.TlsCa.empty()) {
    std::string name =
        settings.TlsServerName.empty() ? detail::targetHost(addr) : settings.TlsServerName;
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
  auto [pool, err] = detail::newPool(addr, dial, threads);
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
