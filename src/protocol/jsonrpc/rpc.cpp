#include "protocol/jsonrpc/rpc.h"

#include <array>

#include "commons/json/json.h"
#include "commons/json/read.h"
#include "commons/log/log.h"
#include "config/config.h"
#include "pool/grpc/service.h"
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

// The backend connection behind a pooled client: closing releases the channel.
class backendConnection final : public pool::grpc::Connection {
 public:
  explicit backendConnection(std::shared_ptr<::grpc::Channel> channel)
      : channel_(std::move(channel)) {}

  Err Close() override {
    if (!channel_) return "grpc: the client connection is closing";
    channel_.reset();
    return std::nullopt;
  }

  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
};

class handler final : public protocol::Handler {
 public:
  explicit handler(std::shared_ptr<pool::Pool> pool) : pool_(std::move(pool)) {}

  void Handle(std::string_view body, protocol::HandleDone done) override {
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

    auto [client, err] = pool_->Get();
    if (err) {
      done({{}, protocol::NewError(protocol::InternalErrorCode, *err)});
      return;
    }
    auto* stub = static_cast<server_grpc::TavrinApiServerClient*>(client.get());
    // The call owns the pool reference, the client and `done`: it may end after the peer
    // that asked for it is gone.
    stub->Exec(std::move(input), [pool = pool_, client = std::move(client),
                                  done = std::move(done)](server_grpc::ExecResult result) mutable {
      // Back to the pool before answering, so the caller's next call finds it idle.
      pool->Put(std::move(client));
      if (result.error) {
        done({{},
              protocol::NewError(protocol::ServerErrorCode, result.error->Error(),
                                 result.error->JSON())});
        return;
      }
      Response response{std::move(*result.output.mutable_result())};
      protocol::HandleResult answer;
      EncodeResponse(response, answer.body);
      done(std::move(answer));
    });
  }

 private:
  std::shared_ptr<pool::Pool> pool_;
};

std::pair<std::shared_ptr<pool::Pool>, Err> newPool(std::string addr) {
  pool::grpc::ConnectionCreator connectionCreator =
      [addr = std::move(addr)]() -> std::pair<std::shared_ptr<pool::grpc::Connection>, Err> {
    return {std::make_shared<backendConnection>(server_grpc::Dial(addr)), std::nullopt};
  };
  pool::grpc::ClientCreator clientCreator =
      [](const std::shared_ptr<pool::grpc::Connection>& connection)
      -> std::pair<pool::Client, Err> {
    auto& channel = static_cast<backendConnection&>(*connection).channel();
    return {server_grpc::NewTavrinApiServerClient(channel), std::nullopt};
  };
  return pool::grpc::New(1, 5, std::move(clientCreator), std::move(connectionCreator));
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

std::unique_ptr<protocol::Handler> NewHandler() {
  const auto& grpc = config::GetConfig()->GRpc;
  auto [pool, err] = newPool(BackendAddress(grpc.Ip, grpc.Port));
  if (err) log::Fatal(*err);
  return std::make_unique<handler>(std::move(pool));
}

std::pair<std::unique_ptr<protocol::Handler>, Err> NewHandlerWithAddress(std::string addr) {
  auto [pool, err] = newPool(std::move(addr));
  if (err) return {nullptr, std::move(err)};
  return {std::make_unique<handler>(std::move(pool)), std::nullopt};
}

}  // namespace tavrin::jsonrpc
