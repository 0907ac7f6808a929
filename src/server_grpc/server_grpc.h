#pragma once

// The client side of the backend API server: its messages (generated from
// server_grpc.proto), the status error of a failed call, and the client stub.

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server_grpc/server_grpc.pb.h"

namespace tavrin::server_grpc {

// The error of a failed call: a gRPC status from the API server or from the RPC client.
class StatusError {
 public:
  explicit StatusError(const ::grpc::Status& status);
  StatusError(int code, std::string message, std::string details = {});

  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

  // "rpc error: code = <Name> desc = <description>".
  std::string Error() const;
  // {"code":..,"message":..,"details":[{"type_url":..,"value":<Base64>}]}, each member left
  // out when zero or empty.
  std::string JSON() const;

 private:
  int code_;
  std::string message_;
  std::string details_;
};

// The gRPC name of a status code ("OK", "Canceled", "Unavailable", ...); "Code(N)" for a
// number outside the known set.
std::string CodeName(int code);

// The outcome of one Exec: the decoded output, or the status error and an empty output.
struct ExecResult {
  std::optional<StatusError> error;
  ServerOutput output;
};

// Receives the outcome of Exec, once, on a gRPC thread.
using ExecDone = std::function<void(ExecResult)>;

class TavrinApiServerClient {
 public:
  virtual ~TavrinApiServerClient() = default;
  // Calls "/TavrinApiServer/exec" once: no deadline, fail-fast, uncompressed, no retry.
  // Returns at once; `done` runs when the call ends. The call keeps what it needs alive, so
  // the stub may be dropped while a call is in flight.
  virtual void Exec(ServerInput input, ExecDone done) = 0;
};

// Wraps a connection; no check, no network activity. The stub keeps a reference to the
// channel; the channel's owner decides when it closes.
std::unique_ptr<TavrinApiServerClient> NewTavrinApiServerClient(
    std::shared_ptr<::grpc::ChannelInterface> cc);

// Dials `target` ("host:port") without transport security on a channel of its own (it never
// shares a TCP connection with another channel). Returns at once and connects in the
// background.
std::shared_ptr<::grpc::Channel> Dial(const std::string& target);

// Sends the gRPC library's own diagnostics to the process logger, one line each.
void RouteLibraryLogs();

}  // namespace tavrin::server_grpc
