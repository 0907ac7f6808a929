// A client's answers: a call's result or the gateway's own error encoded as one envelope,
// the call's span filled and ended as its write begins, and handed to the write queue.

#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "client_record.h"
#include "commons/metrics/metrics.h"
#include "tracing/tracing.h"

namespace tavrin::server::detail {
namespace {

// Ends a call's span as its answer's write begins.
class SpanEnd final : public WriteBegins {
 public:
  SpanEnd(std::unique_ptr<CallTrace> trace, tracing::Tracer& tracer)
      : trace_(std::move(trace)), tracer_(tracer) {}
  // Runs once per answer: the span is moved out to the tracer, so nothing may read it from trace_
  // afterwards. The end is wall-clock time like the start, while the queued time is taken between
  // two steady-clock readings, which a clock adjustment cannot skew.
  void Begun() override {
    tracing::Span& span = trace_->span;
    span.end = std::chrono::system_clock::now();
    span.attributes.emplace_back(
        "tavrin.queued_ms", tracing::Fraction(std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - trace_->ready)
                                                  .count()));
    tracer_.Finish(std::move(span));
  }

 private:
  std::unique_ptr<CallTrace> trace_;
  tracing::Tracer& tracer_;
};

}  // namespace

// Can run on any thread, so it touches nothing but the connection's executor and posts the rest
// there. `owner` must be the client itself, because the cast back from void is unchecked.
void client::answeredLate(std::shared_ptr<void> owner, std::shared_ptr<CallState> call) {
  auto self = std::static_pointer_cast<client>(std::move(owner));
  // Fetched before the post, because the lambda's capture empties `self`.
  boost::asio::any_io_executor ex = self->conn_->GetExecutor();
  boost::asio::post(ex,
                    [self = std::move(self), call = std::move(call)] { self->callAnswered(call); });
}

void client::callAnswered(const std::shared_ptr<CallState>& call) {
  // Order in the list does not matter, so the last call fills the gap: answering A in [A, B, C]
  // leaves [C, B]. A call that is not listed is still answered.
  auto it = std::find(inFlight_.begin(), inFlight_.end(), call);
  if (it != inFlight_.end()) {
    *it = std::move(inFlight_.back());
    inFlight_.pop_back();
  }
  answer(*call);
  if (inFlight_.empty()) timeClose();
}

void client::answer(CallState& call) {
  // Nothing is written after the stop, and the slot stays taken, so no further read is started
  // from here.
  if (stopped_) return;
  // Nothing may follow our close frame.
  if (close_.Started()) {
    // No write will follow to give back the slot that takeMessage counted, so it is given back
    // here.
    freeSlot();
    return;
  }
  // Moves waiting pushes into the write queue first, so that this answer lands behind them. The
  // inbox is null until the first push.
  if (call.Result().afterPushes && inbox_.load(std::memory_order_acquire)) takePushes();
  std::unique_ptr<WriteBegins> spanEnd;
  // A trace exists only when there is a tracer, so the dereference below holds. An unrecorded
  // trace is dropped here and its answer goes out without a span.
  if (std::unique_ptr<CallTrace> trace = call.TakeTrace(); trace && trace->recorded) {
    fillSpan(*trace, call);
    spanEnd = std::make_unique<SpanEnd>(std::move(trace), *options_.Tracer);
  }
  send([&](std::string& out) { encodeAnswer(call.Protocol(), call.ID(), call.Result(), out); },
       std::move(spanEnd));
}

// What the span of an answered call says, but for its end and the time it was queued.
void client::fillSpan(CallTrace& trace, const CallState& call) {
  tracing::Span& span = trace.span;
  span.name = trace.operation.empty() ? call.Protocol() : call.Protocol() + " " + trace.operation;
  span.context = trace.context;
  span.traceState = trace.traceState;
  tracing::Attributes& a = span.attributes;
  a.emplace_back("rpc.system", tracing::Text(call.Protocol()));
  if (!trace.operation.empty()) a.emplace_back("rpc.method", tracing::Text(trace.operation));
  a.emplace_back("tavrin.client_id", tracing::Text(id_));
  if (!UserID().empty()) a.emplace_back("enduser.id", tracing::Text(UserID()));
  const protocol::HandleResult& result = call.Result();
  // A negative code means there is no backend status to report; 0 is still recorded, along with
  // the backend's time.
  if (result.backendCode >= 0) {
    a.emplace_back("rpc.grpc.status_code", tracing::Integer(result.backendCode));
    a.emplace_back(
        "tavrin.backend_ms",
        tracing::Fraction(std::chrono::duration<double, std::milli>(result.backendTime).count()));
  }
  if (result.error) {
    a.emplace_back("rpc.jsonrpc.error_code", tracing::Integer(result.error->Code));
    span.failed = true;
    span.statusMessage = result.error->Message;
  }
  // Taken last: the queued time that Begun() reports counts from here.
  trace.ready = std::chrono::steady_clock::now();
}

// The trace a call goes on with: the envelope's context, else the upgrade's, else a new
// trace. A context that does not parse is no context.
std::unique_ptr<CallTrace> client::startTrace(const Request& request) {
  std::optional<tracing::Context> parent;
  std::string state;
  if (!request.TraceParent.empty()) {
    parent = tracing::ParseTraceParent(request.TraceParent);
    // The envelope's state is used only with a parent that parsed, so it never gets paired with
    // the upgrade's context.
    if (parent) state = request.TraceState;
  }
  if (!parent) {
    std::vector<std::string_view> values = request_.Values("traceparent");
    // Exactly one header value counts; with two or more there is no telling which is the parent,
    // so a new trace starts.
    if (values.size() == 1) parent = tracing::ParseTraceParent(values[0]);
    if (parent) {
      for (std::string_view part : request_.Values("tracestate")) {
        // Repeated headers join in order: "a=1" and "b=2" give "a=1,b=2", with no leading comma.
        state.append(state.empty() ? "" : ",").append(part);
      }
    }
  }
  auto trace = std::make_unique<CallTrace>();
  trace->context = options_.Tracer->Start(parent);
  trace->traceParent = tracing::FormatTraceParent(trace->context);
  trace->traceState = tracing::CleanTraceState(state);
  // An unrecorded trace is still returned, since its context goes on with the call.
  trace->recorded = trace->context.sampled && options_.Tracer->Exporting();
  if (trace->recorded) {
    if (parent) trace->span.parentSpanID = parent->spanID;
    trace->span.start = std::chrono::system_clock::now();
  }
  return trace;
}

void client::respond(const Response& response) {
  send([&](std::string& out) { encode(response, out); });
}

// The response only borrows the id, error and body, so they must outlive the encoding. An error
// wins over any body.
void client::encodeAnswer(std::string_view protocol, const std::optional<std::string>& id,
                          const protocol::HandleResult& result, std::string& out) {
  const std::string* idText = id ? &*id : nullptr;
  if (result.error) {
    encode(Response{protocol, idText, &*result.error, nullptr}, out);
  } else {
    encode(Response{protocol, idText, nullptr, &result.body}, out);
  }
}

void client::encode(const Response& response, std::string& out) {
  out.clear();
  if (Err err = EncodeResponse(response, out)) {
    // The handler's body is not one JSON value: say so instead.
    protocol::Error error = protocol::NewError(protocol::InternalErrorCode, *err);
    Response fallback{response.Protocol, response.ID, &error, nullptr};
    // Drops whatever the failed attempt left in the buffer.
    out.clear();
    if (EncodeResponse(fallback, out)) {
      // Last resort: if even the error cannot be encoded with this id, it goes out without one.
      fallback.ID = nullptr;
      out.clear();
      EncodeResponse(fallback, out);
    }
    // Counted as an internal error whatever the response held; the return keeps it from being
    // counted twice.
    metrics::Websocket().errorResponses.Inc(int(protocol::InternalErrorCode));
    return;
  }
  if (response.Error) metrics::Websocket().errorResponses.Inc(int(response.Error->Code));
}

}  // namespace tavrin::server::detail
