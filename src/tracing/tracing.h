#pragma once

// Distributed tracing: W3C trace context carried with each call, and the spans of calls and
// upgrades exported over OTLP/HTTP (JSON) by a thread of its own.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/err.h"

namespace tavrin::tracing {

// One hop of a trace: the trace, this span, whether the trace is sampled.
struct Context {
  std::array<uint8_t, 16> traceID{};
  std::array<uint8_t, 8> spanID{};
  bool sampled = false;
};

// The context a "traceparent" value names (version 00, or a later version read as 00);
// none for anything malformed, an all-zero trace or span id, or version ff.
std::optional<Context> ParseTraceParent(std::string_view value);
// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceParent(const Context& context);
// A "tracestate" value worth passing on: printable ASCII, at most 512 bytes; else empty.
std::string_view CleanTraceState(std::string_view value);

// An attribute value: text, a whole number or a fraction.
struct Value {
  enum class Kind { text, integer, fraction } kind = Kind::text;
  std::string text;
  int64_t integer = 0;
  double fraction = 0;
};
using Attributes = std::vector<std::pair<std::string, Value>>;
Value Text(std::string text);
Value Integer(int64_t n);
Value Fraction(double x);

// A finished span as it is exported.
struct Span {
  std::string name;
  Context context;
  std::optional<std::array<uint8_t, 8>> parentSpanID;
  std::string traceState;
  std::chrono::system_clock::time_point start, end;
  Attributes attributes;
  bool failed = false;  // status ERROR, with `statusMessage`
  std::string statusMessage;
};

// The OTLP/JSON body of `spans` from the service named `service`.
std::string EncodeSpans(std::string_view service, const std::vector<Span>& spans);

struct Settings {
  std::string serviceName = "tavrin-gateway";
  // Where the spans go (an empty host: nowhere, the context is only passed on).
  std::string host;
  uint16_t port = 0;
  std::string path = "/v1/traces";
  // Share of new traces sampled, 0 to 1.
  double sampleRatio = 1;
  // Spans waiting for export beyond which new ones are dropped, and spans in one request.
  size_t queueLimit = 2048;
  size_t batchSize = 512;
  // Longest a span waits for its batch; time allowed for one export request.
  std::chrono::milliseconds flushInterval{500};
  std::chrono::milliseconds exportTimeout{2000};
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // The context of a new span: in the trace of `parent`, sampled as it is, or when none at
  // the start of a new trace, sampled by the ratio.
  virtual Context Start(const std::optional<Context>& parent) = 0;
  // Whether sampled spans are exported at all (an endpoint is set).
  virtual bool Exporting() const = 0;
  // Hands a finished span to the export thread; never blocks. When the queue is full the
  // span is dropped and counted.
  virtual void Finish(Span span) = 0;
  // Exports what is queued now, waiting at most `within` (before the process ends).
  virtual void Flush(std::chrono::milliseconds within) = 0;
};

// The tracer of `settings`; with a host its export thread runs until the process ends.
std::shared_ptr<Tracer> New(Settings settings);

}  // namespace tavrin::tracing
