#pragma once

// The client side of the backend API server: its messages (generated from
// server_grpc.proto), the status error of a failed call, and the client stub.

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/cancel.h"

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

// Receives the outcome of Exec, once, on one of the stub's completion threads.
using ExecDone = std::function<void(ExecResult)>;

// What one call carries besides its input.
struct CallSettings {
  // The call's deadline, counted from its start; zero for none.
  std::chrono::milliseconds timeout{0};
  // Sent as the call's metadata: lower-case keys, values valid as metadata text.
  std::vector<std::pair<std::string, std::string>> metadata;
};

class TavrinApiServerClient {
 public:
  virtual ~TavrinApiServerClient() = default;
  // Calls "/TavrinApiServer/exec" once: fail-fast, uncompressed, no retry, with the
  // deadline and metadata of `settings`. Returns at once; `done` runs when the call ends
  // (DeadlineExceeded past the deadline, Canceled once cancelled). The returned handle
  // cancels the call. The call keeps what it needs alive, so the stub may be dropped while
  // a call is in flight.
  virtual std::shared_ptr<Cancelable> Exec(ServerInput input, const CallSettings& settings,
                                           ExecDone done) = 0;
  // The same without a deadline or metadata.
  void Exec(ServerInput input, ExecDone done) { Exec(std::move(input), {}, std::move(done)); }
};

// Threads that run the completions of the calls of the stubs made with them; they end once
// these, those stubs and their calls are gone.
class CompletionThreads {
 public:
  virtual ~CompletionThreads() = default;
};

// `count` threads; 0 for as many as gRPC would start for itself (half the machine's CPUs,
// 2 to 16), the count the process's own have.
std::shared_ptr<CompletionThreads> NewCompletionThreads(int count);

// Wraps a connection; no check, no network activity. The stub keeps a reference to the
// channel; the channel's owner decides when it closes. Completions run on `threads`, or on
// the process's own when null.
std::unique_ptr<TavrinApiServerClient> NewTavrinApiServerClient(
    std::shared_ptr<::grpc::ChannelInterface> cc, std::shared_ptr<CompletionThreads> threads = {});

// How a backend channel is made besides its target; the defaults dial in clear text with
// gRPC's default policy (pick_first) and no health checking.
struct DialOptions {
  // "round_robin" spreads calls over every resolved address; empty or "pick_first" uses one.
  std::string loadBalancing;
  // Watches grpc.health.v1 for this service name ("" is the server as a whole) on each
  // connection; a server that is not SERVING gets no calls (round_robin only).
  std::optional<std::string> healthCheckService;
  // PEM texts: TLS when rootCerts is not empty, with a client certificate when certChain is.
  std::string rootCerts, certChain, privateKey;
  // Name checked in the server's certificate instead of the target's host.
  std::string serverName;
};

// Dials `target` (a gRPC target: "host:port", "ipv4:a:p,b:p", "dns:///name:port") on a
// channel of its own (it never shares a TCP connection with another channel). Returns at
// once and connects in the background.
std::shared_ptr<::grpc::Channel> Dial(const std::string& target, const DialOptions& options = {});

// Like Dial, for a channel that lives as long as the process and carries many calls at once:
// it never goes idle, reconnects within a second once the server is back, and sets up none
// of the process-wide measures that channels made and released per call need.
std::shared_ptr<::grpc::Channel> DialLongLived(const std::string& target,
                                               const DialOptions& options = {});

// Sends the gRPC library's own diagnostics to the process logger, one line each.
void RouteLibraryLogs();

}  // namespace tavrin::server_grpc
