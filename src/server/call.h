#pragma once

// One handler call's hand-over: what the handler sees of its client while HandleCall runs,
// and the way back of its answer, which may come from any thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "protocol/hadler.h"
#include "server/options.h"
#include "tracing/tracing.h"

namespace tavrin::server {

class CallState;

// The trace of one call: the gateway's hop, what goes on to the backend, and, when the span
// is recorded, the span being filled.
struct CallTrace {
  tracing::Context context;
  std::string traceParent, traceState;
  bool recorded = false;
  std::string operation;
  tracing::Span span;
  // When the answer was ready to be written.
  std::chrono::steady_clock::time_point ready;
};

// Told of an answer that came after HandleCall returned, on the thread that gave it, with the
// call's owner (still alive): it hands the call over to the owner's thread. A function, not
// an interface, so that an idle owner carries no pointer more for it.
using LateAnswerFunc = void (*)(std::shared_ptr<void> owner, std::shared_ptr<CallState> call);

// The client's own fields a handler may read while HandleCall runs, on the client's thread.
struct Caller {
  const net::Request* request = nullptr;
  const std::string* clientID = nullptr;
  const std::string* userID = nullptr;
  const Options* options = nullptr;
  // Set once a fault that every call of the client repeats has been logged.
  bool* warned = nullptr;
};

// Exactly one answer counts. The call never keeps its owner alive.
class CallState final : public protocol::Call, public std::enable_shared_from_this<CallState> {
 public:
  CallState(std::weak_ptr<void> owner, LateAnswerFunc late, std::string protocol,
            std::optional<std::string> id)
      : owner_(std::move(owner)), late_(late), protocol_(std::move(protocol)), id_(std::move(id)) {}

  // Hands the call to `handler` with `caller` as its view of the client, which is forgotten
  // once HandleCall returns: a handler that uses the Call later fails at once on a null
  // pointer rather than reading a client that may be gone. True when the answer came before
  // HandleCall returned (it is in Result() then; the owner is not told).
  bool Run(protocol::Handler& handler, std::string_view body, const Caller& caller);

  // Cancels the call's work, once; its answer, when it comes, is not used. On the owner's
  // thread.
  void Cancel() {
    if (std::shared_ptr<Cancelable> c = std::move(canceller_)) c->Cancel();
  }

  // What the response needs of the request, and the answer once it came.
  const std::string& Protocol() const { return protocol_; }
  const std::optional<std::string>& ID() const { return id_; }
  const protocol::HandleResult& Result() const { return result_; }

  std::vector<std::string_view> HeaderValues(std::string_view name) const override;
  std::string RemoteHost() const override;
  std::string PeerHost() const override;
  const std::string& ClientID() const override { return *caller_.clientID; }
  std::string_view UserID() const override { return *caller_.userID; }
  void OnCancel(std::shared_ptr<Cancelable> cancel) override { canceller_ = std::move(cancel); }
  bool FirstWarning() override { return !std::exchange(*caller_.warned, true); }

  // With tracing on: set before Run, taken once the answer is there.
  void SetTrace(std::unique_ptr<CallTrace> trace) { trace_ = std::move(trace); }
  std::unique_ptr<CallTrace> TakeTrace() { return std::move(trace_); }
  std::string_view TraceParent() const override {
    return trace_ ? std::string_view(trace_->traceParent) : std::string_view();
  }
  std::string_view TraceState() const override {
    return trace_ ? std::string_view(trace_->traceState) : std::string_view();
  }
  bool Recorded() const override { return trace_ && trace_->recorded; }
  void NameOperation(std::string_view name) override {
    if (trace_) trace_->operation = name;
  }

 private:
  enum Phase : int { InHandle, Waiting, Answered };

  void answer(protocol::HandleResult result);

  std::atomic<bool> answered_{false};
  std::atomic<int> phase_{InHandle};
  // Written by the one answer before it moves `phase_` on.
  protocol::HandleResult result_;
  std::weak_ptr<void> owner_;
  const LateAnswerFunc late_;
  const std::string protocol_;
  const std::optional<std::string> id_;
  // Only while Run's HandleCall runs.
  Caller caller_;
  // Touched only on the owner's thread.
  std::shared_ptr<Cancelable> canceller_;
  std::unique_ptr<CallTrace> trace_;
};

}  // namespace tavrin::server
