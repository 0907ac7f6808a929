#pragma once

// The "jsonrpc" protocol: a call {"method":"target.method","params":[...]} forwarded as one
// exec call to the backend API server, answered with {"result":...} or a coded error.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/err.h"
#include "protocol/hadler.h"

namespace tavrin::jsonrpc {

// The body of a call.
struct Request {
  std::string Method;               // "target.method"
  std::vector<std::string> Params;  // texts, in order
};

// The body of a successful answer.
struct Response {
  std::string Result;  // left out when empty
};

// Decodes a call body: an object (or null) with "method" a string and "params" an array of
// strings; null leaves a field empty and a null element is an empty text. Keys match exactly,
// or else ignoring case; unknown keys are ignored; the last repeated key wins.
Err DecodeRequest(std::string_view body, Request& request);

// Appends {"result":"..."}, or {} for an empty result.
void EncodeResponse(const Response& response, std::string& out);

// "ip:port", the address form the backend is dialled with.
std::string BackendAddress(std::string_view ip, int port);

// How the handler calls the backend.
struct BackendSettings {
  // 0: a pool of clients, each on a connection of its own; N: N long-lived channels made at
  // once and shared by every call in turn.
  int Channels = 0;
  // Deadline of each call; zero for none.
  std::chrono::milliseconds CallTimeout{0};
  // Header names of a client's upgrade request sent as metadata with its calls; when there
  // are any, x-forwarded-for and x-tavrin-client-id go along.
  std::vector<std::string> ForwardHeaders;
  // "round_robin" spreads calls over every address the target resolves to; empty: one.
  std::string LoadBalancing;
  // Client-side health checking of this service name ("" is the whole server).
  bool HealthCheck = false;
  std::string HealthCheckService;
  // PEM texts: TLS when TlsCa is set, a client certificate when TlsCert is.
  std::string TlsCa, TlsCert, TlsKey;
  std::string TlsServerName;
  // The largest metadata a call may carry, counted as HTTP/2 counts header fields (name,
  // value and 32 bytes each) with 1 KiB kept for gRPC's own; forwarded values that would
  // exceed it are left out. 8192 is what gRPC servers accept by default.
  size_t MaxForwardedBytes = 8192;
  // Threads of its own that run the calls' completions; 0 shares the process's (gRPC's
  // count).
  int CompletionThreads = 0;
  // The I/O threads that start calls, when known: with shared channels each of them owns
  // channels of its own. 0: every thread takes every channel in turn.
  int IoThreads = 0;
};

// The handler for the configured backend (GRpc section), its calls completed on
// `completionThreads` threads (0: gRPC's own count) and started by `ioThreads` I/O threads
// (0: not known). Ends the process when its client pool cannot be made or a TLS file cannot
// be used.
std::unique_ptr<protocol::Handler> NewHandler(int completionThreads = 0, int ioThreads = 0);

// Told the gRPC status code of an exec call and its result text (code 0) or status message.
using ExecDone = std::function<void(int code, std::string text)>;

// One exec call of "target.method" on one long-lived backend connection (a shared channel,
// made at the first such call unless gRpc.Channels made some), with the metadata the calls of
// `from` carry and `timeout` (zero for none); `done` is told once, on any thread (Unimplemented
// when `handler` was not made here).
void Exec(protocol::Handler& handler, std::string_view method, std::vector<std::string> params,
          protocol::Call& from, std::chrono::milliseconds timeout, ExecDone done);

// New backend connections of `handler` use these PEM texts (CA, client certificate and key)
// from now on; the connections already made keep theirs, their calls go on. The error when
// `handler` was not made here or `ca` is empty.
Err ReloadTls(protocol::Handler& handler, std::string ca, std::string cert, std::string key);

// The handler for the backend at `addr` (a gRPC target), or the pool's error.
std::pair<std::unique_ptr<protocol::Handler>, Err> NewHandlerWithAddress(
    std::string addr, BackendSettings settings = {});

}  // namespace tavrin::jsonrpc
