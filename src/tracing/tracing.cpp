// Trace context, sampling, and the tracer that hands finished spans to the exporter.

#include "tracing/tracing.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "commons/json/json.h"
#include "tracing/export.h"

namespace tavrin::tracing {
namespace {

// Returns -1 for a character outside 0-9 and a-f, so callers must test the sign before they shift
// the result into a byte.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not valid trace context
}

// Wants exactly two digits per byte and turns down an all-zero value, since trace context treats
// such an id as invalid. On a bad digit `out` may already be partly written, so its content counts
// only when this returns true.
template <size_t N>
bool readHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  bool zero = true;
  for (size_t i = 0; i < N; ++i) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    zero = zero && out[i] == 0;
  }
  return !zero;
}

template <size_t N>
void appendHex(std::string& out, const std::array<uint8_t, N>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
}

// Identifiers from a generator of each thread, seeded from the system's random source.
std::mt19937_64& generator() {
  // The lambda runs once per thread, on its first call, so threads draw ids without a lock.
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    // A failed or short read would leave the seed zero or incomplete, so the seed is then drawn
    // from random_device.
    if (::getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = std::random_device{}();
    return std::mt19937_64(seed);
  }();
  return gen;
}

template <size_t N>
void randomID(std::array<uint8_t, N>& out) {
  // Draws again if every byte came out zero, because readHex rejects such an id when it comes back
  // in a traceparent.
  do {
    // Each draw fills 8 bytes: a 16-byte trace id takes two, an 8-byte span id one. The min keeps
    // the copy inside the array when N is no multiple of 8.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = generator()();
      std::memcpy(out.data() + i, &r, std::min<size_t>(8, N - i));
    }
  } while (std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));
}

// The ratio and bound are set in the constructor and only read afterwards, and the random
// generator belongs to the calling thread, so concurrent calls to Start share no changing state.
class tracer final : public Tracer {
 public:
  explicit tracer(Settings settings) : ratio_(settings.sampleRatio) {
    // The lower 8 bytes of a trace id against a bound: the same trace is sampled the same
    // way wherever the ratio is the same.
    if (ratio_ >= 1) {
      bound_ = UINT64_MAX;
    } else if (ratio_ <= 0) {
      bound_ = 0;
    } else {
      // The factor is 2^64, so a ratio of 0.25 gives 2^62. The largest double below 1 still gives
      // a product below 2^64, which fits the cast.
      bound_ = static_cast<uint64_t>(ratio_ * 18446744073709551616.0);
    }
    // Moves from `settings`, so the ratio has to be read before this. With an empty host the
    // pointer stays null, and Finish and Flush do nothing.
    if (!settings.host.empty()) exporter_ = NewExporter(std::move(settings));
  }

  Context Start(const std::optional<Context>& parent) override {
    Context next;
    // The parent's decision is kept and the ratio is not consulted, so a trace is not sampled in
    // part. The parent's span id is not carried in the result; the caller has to put it in
    // Span::parentSpanID.
    if (parent) {
      next.traceID = parent->traceID;
      next.sampled = parent->sampled;
    } else {
      randomID(next.traceID);
      uint64_t low = 0;
      // Reads bytes 8 to 15 with the most significant first. At ratio 0.5 the bound is 2^63, so an
      // id whose byte 8 is 7f is sampled and one whose byte 8 is 80 is not.
      for (size_t i = 8; i < 16; ++i) low = low << 8 | next.traceID[i];
      // Ratio 1 is tested apart because a low half of UINT64_MAX is not below the bound.
      next.sampled = ratio_ >= 1 || (bound_ > 0 && low < bound_);
    }
    randomID(next.spanID);
    return next;
  }

  bool Exporting() const override { return exporter_ != nullptr; }

  // Does not look at `context.sampled`: whatever is passed goes to the exporter, so the choice
  // lies with the caller.
  void Finish(Span span) override {
    if (exporter_) exporter_->Add(std::move(span));
  }

  void Flush(std::chrono::milliseconds within) override {
    if (exporter_) exporter_->Flush(within);
  }

 private:
  double ratio_;
  uint64_t bound_ = 0;
  std::unique_ptr<Exporter> exporter_;
};

void appendValue(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::text:
      out.append("{\"stringValue\":");
      json::AppendString(out, value.text);
      break;
    case Value::Kind::integer:
      // int64 goes as a decimal string in the protobuf JSON mapping.
      out.append("{\"intValue\":\"");
      json::AppendInt(out, value.integer);
      out.push_back('"');
      break;
    case Value::Kind::fraction: {
      char text[32];
      int n = std::snprintf(text, sizeof text, "%.6f", value.fraction);
      out.append("{\"doubleValue\":").append(text, n > 0 ? size_t(n) : 0);
      break;
    }
  }
  // Closes the object that the chosen case opened.
  out.push_back('}');
}

void appendAttributes(std::string& out, const Attributes& attributes) {
  out.append("\"attributes\":[");
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"key\":");
    json::AppendString(out, attributes[i].first);
    out.append(",\"value\":");
    appendValue(out, attributes[i].second);
    out.push_back('}');
  }
  out.push_back(']');
}

void appendNanos(std::string& out, std::chrono::system_clock::time_point t) {
  out.push_back('"');
  // The clock's own tick differs between standard libraries, hence the cast. One second after the
  // epoch is written as "1000000000", quoted like other 64-bit integers.
  json::AppendInt(
      out, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  out.push_back('"');
}

}  // namespace

std::optional<Context> ParseTraceParent(std::string_view value) {
  // version "-" trace-id "-" parent-id "-" flags, and for later versions more after a "-".
  if (value.size() < 55) return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  // The length check above makes these fixed positions readable: version at 0, trace id at 3, span
  // id at 36, flags at 53, which ends at 55.
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  int v0 = hexDigit(value[0]), v1 = hexDigit(value[1]);
  if (v0 < 0 || v1 < 0) return std::nullopt;
  version[0] = static_cast<uint8_t>(v0 << 4 | v1);
  if (version[0] == 0xff) return std::nullopt;
  if (version[0] == 0 && value.size() != 55) return std::nullopt;
  // A later version may carry more only after another dash: "-01-xx" at the end is accepted,
  // "-01xx" is not.
  if (version[0] != 0 && value.size() > 55 && value[55] != '-') return std::nullopt;
  Context context;
  if (!readHex(value.substr(3, 32), context.traceID)) return std::nullopt;
  if (!readHex(value.substr(36, 16), context.spanID)) return std::nullopt;
  int f0 = hexDigit(value[53]), f1 = hexDigit(value[54]);
  if (f0 < 0 || f1 < 0) return std::nullopt;
  flags[0] = static_cast<uint8_t>(f0 << 4 | f1);
  // Only the lowest bit counts, so flags 03 read as sampled. The other bits are not kept, and
  // FormatTraceParent writes 01 or 00.
  context.sampled = (flags[0] & 1) != 0;
  return context;
}

std::string FormatTraceParent(const Context& context) {
  std::string out;
  out.reserve(55);
  out.append("00-");
  appendHex(out, context.traceID);
  out.push_back('-');
  appendHex(out, context.spanID);
  out.append(context.sampled ? "-01" : "-00");
  return out;
}

// An unfit value is dropped whole, not cut. The result points into the argument's bytes, so those
// must outlive it.
std::string_view CleanTraceState(std::string_view value) {
  if (value.size() > 512) return {};
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e).
  for (char c : value)
    if (c < 0x20 || c > 0x7e) return {};
  return value;
}

// The kind stays at its default, text.
Value Text(std::string text) {
  Value v;
  v.text = std::move(text);
  return v;
}

Value Integer(int64_t n) {
  Value v;
  v.kind = Value::Kind::integer;
  v.integer = n;
  return v;
}

Value Fraction(double x) {
  Value v;
  v.kind = Value::Kind::fraction;
  v.fraction = x;
  return v;
}

std::string EncodeSpans(std::string_view service, const std::vector<Span>& spans) {
  std::string out;
  // A rough guess to save reallocations, not a limit; the string grows when spans need more.
  out.reserve(256 + spans.size() * 512);
  out.append(R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":)");
  out.append("{\"stringValue\":");
  json::AppendString(out, service);
  out.append(R"(}}]},"scopeSpans":[{"scope":{"name":"tavrin-gateway"},"spans":[)");
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    if (i) out.push_back(',');
    out.append("{\"traceId\":\"");
    appendHex(out, s.context.traceID);
    out.append("\",\"spanId\":\"");
    appendHex(out, s.context.spanID);
    out.push_back('"');
    // A span without a parent is the root of its trace, and the field is left out.
    if (s.parentSpanID) {
      out.append(",\"parentSpanId\":\"");
      appendHex(out, *s.parentSpanID);
      out.push_back('"');
    }
    if (!s.traceState.empty()) {
      out.append(",\"traceState\":");
      json::AppendString(out, s.traceState);
    }
    out.append(",\"name\":");
    json::AppendString(out, s.name);
    // SPAN_KIND_SERVER: the gateway serves its clients' requests.
    out.append(",\"kind\":2,\"startTimeUnixNano\":");
    appendNanos(out, s.start);
    out.append(",\"endTimeUnixNano\":");
    appendNanos(out, s.end);
    out.push_back(',');
    appendAttributes(out, s.attributes);
    // Status is written only for failed spans, with code 2 for error; otherwise it is absent, and
    // `statusMessage` is ignored.
    if (s.failed) {
      out.append(",\"status\":{\"code\":2,\"message\":");
      json::AppendString(out, s.statusMessage);
      out.push_back('}');
    }
    out.push_back('}');
  }
  // Closes, from the inside out, the spans, the scope entry and its list, the resource entry and
  // its list, and the body.
  out.append("]}]}]}");
  return out;
}

std::shared_ptr<Tracer> New(Settings settings) {
  return std::make_shared<tracer>(std::move(settings));
}

}  // namespace tavrin::tracing
