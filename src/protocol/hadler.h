#pragma once

// The contract between the WebSocket server and the protocols it carries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/cancel.h"

namespace tavrin::protocol {

using ErrorCode = int64_t;

// JSON-RPC 2.0 error codes: the envelope's own errors and the JSON-RPC handler's answers.
constexpr ErrorCode ParseErrorCode = -32700;
constexpr ErrorCode MethodNotFoundCode = -32601;
constexpr ErrorCode InternalErrorCode = -32603;
constexpr ErrorCode ServerErrorCode = -32000;
// A call over the client's rate, not run; "data" holds {"retryAfterMs":N}.
constexpr ErrorCode TooManyRequestsCode = -32029;

// A protocol error, sent to the peer as {"code":..,"message":..,"data":..}.
struct Error {
  ErrorCode Code = 0;
  std::string Message;
  // The JSON form of the extra detail, or none (then "data" is left out).
  std::optional<std::string> Data;

  // Appends the JSON form.
  void AppendJSON(std::string& out) const;
  std::string JSON() const;

  bool operator==(const Error&) const = default;
};

// Builds an Error from an error's text; `data` is the JSON form of the detail, if any.
Error NewError(ErrorCode code, std::string_view err,
               std::optional<std::string> data = std::nullopt);

// Declared for a handler whose call yields no result.
extern const std::string ErrNullResult;

// What a handler answers: result bytes (one JSON value), or an error.
struct HandleResult {
  std::string body;
  std::optional<Error> error;
  // For a traced call that went to a backend: its status code and how long it took there.
  int backendCode = -1;
  std::chrono::nanoseconds backendTime{0};
  // The answer goes out after whatever was pushed to the client before it was given (a
  // topic's recovered messages); otherwise it may overtake pushes not yet queued.
  bool afterPushes = false;
};

// Called once with the answer; may run on any thread, before or after Handle returns.
using HandleDone = std::function<void(HandleResult)>;

// The client a call comes from, as far as a handler may pass it on, and where the handler
// leaves the means to cancel the call. Valid only until Handle returns.
class Call {
 public:
  virtual ~Call() = default;
  // The values of every field of the client's upgrade request with that name (ASCII
  // case-insensitive), in arrival order.
  virtual std::vector<std::string_view> HeaderValues(std::string_view name) const = 0;
  // The client's host ("127.0.0.1", "::1"): the TCP peer, or the client a trusted proxy
  // named.
  virtual std::string RemoteHost() const = 0;
  // The host of the TCP peer itself; differs from RemoteHost when a trusted proxy named the
  // client.
  virtual std::string PeerHost() const { return RemoteHost(); }
  virtual const std::string& ClientID() const = 0;
  // The authenticated user of the client; empty when unknown.
  virtual std::string_view UserID() const { return {}; }
  // Takes what cancels the call's work once its client is gone (an answer may still come;
  // it is then dropped).
  virtual void OnCancel(std::shared_ptr<Cancelable> cancel) = 0;
  // True the first time it is asked for this client, false after: a fault of the client
  // that every call repeats is logged once per connection.
  virtual bool FirstWarning() { return true; }
  // The trace context the call carries on to the backend ("traceparent", "tracestate"
  // values); empty when the call is not traced.
  virtual std::string_view TraceParent() const { return {}; }
  virtual std::string_view TraceState() const { return {}; }
  // Whether the call's span is recorded: the handler then reports its backend's code and
  // time in the result, and names the operation.
  virtual bool Recorded() const { return false; }
  virtual void NameOperation(std::string_view name) { (void)name; }
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves one call. `body` is the raw JSON text of the envelope's "body"; it stays valid
  // only until Handle returns. Safe for concurrent calls.
  virtual void Handle(std::string_view body, HandleDone done) = 0;
  // Serves one call of a client; a handler that needs nothing of the client serves it as
  // Handle does.
  virtual void HandleCall(std::string_view body, Call& call, HandleDone done) {
    (void)call;
    Handle(body, std::move(done));
  }
  // The fields of the upgrade request HandleCall reads through Call::HeaderValues; null for
  // any field (a client then keeps every field of its request for its life).
  virtual const std::vector<std::string>* RequestFields() const { return nullptr; }
};

}  // namespace tavrin::protocol
