#pragma once

// The JSON message envelope of the WebSocket connection.

#include <optional>
#include <string>
#include <string_view>

#include "commons/err.h"
#include "protocol/hadler.h"

namespace tavrin::server {

struct Request {
  std::string Protocol;
  // Exact JSON text of "id" and "body"; none when missing or null.
  std::optional<std::string> ID;
  std::optional<std::string> Body;
  // With trace context read: the text of "traceparent" and "tracestate" when they are
  // strings, else empty.
  std::string TraceParent{}, TraceState{};
};

// Decodes the first JSON value of `payload` into `request`. On failure the error text is
// returned; a wrong kind of "protocol" is reported after the other fields are filled.
// `traceContext` also reads "traceparent" and "tracestate"; without it they are unknown
// keys like any other.
Err DecodeRequest(std::string_view payload, Request& request, bool traceContext = false);

// DecodeRequest without its fast path for compact envelopes; the two agree on every payload.
Err DecodeRequestGeneral(std::string_view payload, Request& request, bool traceContext = false);

// A response envelope; views into the request and the handler's answer.
struct Response {
  std::string_view Protocol;
  const std::string* ID = nullptr;
  const protocol::Error* Error = nullptr;
  const std::string* Body = nullptr;
};

// Appends the JSON form of `response` to `out`. Fails, appending nothing, when the body or
// id is not one valid JSON value.
Err EncodeResponse(const Response& response, std::string& out);

}  // namespace tavrin::server
