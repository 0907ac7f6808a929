// Trace context, sampling and the OTLP/JSON form of spans.

#include "tracing/tracing.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

namespace tavrin::tracing {
namespace {

// Exercises trace context from header to export: traceparent parsing and formatting, tracestate
// filtering, the sampling decision and the JSON written for spans. kValid, 55 characters long with
// the sampled flag set, is the common starting point. Its parsed Context is formatted back, given
// to a tracer as the parent, or placed in spans. The encoded JSON is parsed again with RapidJSON,
// so the checks look at fields and not at the exact text.
constexpr std::string_view kValid = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(TraceParent, ValidAndInvalidValues) {
  struct Case {
    std::string value;
    bool valid;
    // Rows expected to fail leave this at its default; the loop skips them before reading it.
    bool sampled = false;
  };
  const std::string v(kValid);
  // Most rejected rows change one thing in a good value: the version, an all-zero id, upper-case
  // or non-hex digits, a separator, a dash moved by one place, or the length (54 instead of 55).
  // Flags 03 count as sampled because bit 0 is set.
  const Case cases[] = {
      {v, true, true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", true, false},
      // A later version may add fields after a dash; its first four are read as version 00.
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", true, true},
      {"cc-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-03", true, true},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", false},
      {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01x", false},
      {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-0g", false},
      {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319-cb7ad6b7169203331-01", false},
      {v.substr(0, 54), false},
      {"", false},
      {"garbage", false},
  };
  for (const Case& c : cases) {
    std::optional<Context> got = ParseTraceParent(c.value);
    // ASSERT ends the test at the first mismatch, so past this point a missing value means a row
    // that was meant to be rejected.
    ASSERT_EQ(got.has_value(), c.valid) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->sampled, c.sampled) << c.value;
    std::string again = FormatTraceParent(*got);
    // Fifty characters from offset 3 cover the trace id (32), a dash, the span id (16) and the
    // next dash. Version and flags stay out, so the cc row need not come back as cc or 03.
    EXPECT_EQ(again.substr(3, 50), c.value.substr(3, 50)) << c.value;
  }
  EXPECT_EQ(FormatTraceParent(*ParseTraceParent(kValid)), kValid);
}

TEST(TraceState, OnlyPrintableAndBounded) {
  EXPECT_EQ(CleanTraceState("congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"),
            "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  // One control byte empties the whole value; the good part before it is not kept.
  EXPECT_EQ(CleanTraceState("a=\x01"), "");
  // An overlong value is dropped whole, not cut to a permitted length.
  EXPECT_EQ(CleanTraceState(std::string(513, 'a')), "");
}

TEST(Tracer, ContinuesTheParentOrSamplesNewTracesByTheRatio) {
  Context parent = *ParseTraceParent(kValid);
  for (double ratio : {0.0, 0.5, 1.0}) {
    Settings settings;
    settings.sampleRatio = ratio;
    std::shared_ptr<Tracer> tracer = New(settings);
    // Only the ratio is set, so nothing is exported, yet Start must still hand out ids and decide
    // on sampling.
    EXPECT_FALSE(tracer->Exporting());
    // A parent's decision stands whatever the ratio.
    for (bool sampled : {false, true}) {
      parent.sampled = sampled;
      Context child = tracer->Start(parent);
      EXPECT_EQ(child.traceID, parent.traceID);
      EXPECT_NE(child.spanID, parent.spanID);
      EXPECT_EQ(child.sampled, sampled);
    }
    constexpr int kTraces = 4000;
    int sampled = 0;
    for (int i = 0; i < kTraces; ++i) {
      Context fresh = tracer->Start(std::nullopt);
      EXPECT_NE(fresh.traceID, parent.traceID);
      sampled += fresh.sampled ? 1 : 0;
    }
    // Comparing with == is exact here, as ratio holds the loop's own literals. Ratios 0 and 1
    // leave nothing to chance.
    if (ratio == 0) {
      EXPECT_EQ(sampled, 0);
    } else if (ratio == 1) {
      EXPECT_EQ(sampled, kTraces);
    } else {
      // 0.5 of 4000: the standard deviation is about 32, so this range is never missed.
      EXPECT_TRUE(sampled > 1600 && sampled < 2400) << sampled;
    }
  }
}

TEST(EncodeSpans, OneRequestOfOTLPJSON) {
  Span span;
  span.name = "jsonrpc echo.say";
  span.context = *ParseTraceParent(kValid);
  // Distinct bytes with leading zero digits show both byte order and padding: they must come out
  // as 0102030405060708.
  span.parentSpanID = std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8};
  span.traceState = "a=1";
  span.start = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1000));
  span.end = std::chrono::system_clock::time_point(std::chrono::nanoseconds(2500));
  // The quote inside the client id makes the test fail if strings are not escaped; the three
  // entries cover text, integer and floating-point values.
  span.attributes = {{"tavrin.client_id", Text("c\"1")},
                     {"rpc.grpc.status_code", Integer(14)},
                     {"tavrin.backend_ms", Fraction(1.25)}};
  span.failed = true;
  span.statusMessage = "unavailable";
  Span plain;
  plain.name = "GET /rpc";
  plain.context = span.context;
  std::string body = EncodeSpans("tavrin-gateway", {span, plain});
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  // Stop here on bad JSON, since the lookups below need a parsed object.
  ASSERT_FALSE(doc.HasParseError()) << body;
  const auto& rs = doc["resourceSpans"][0];
  EXPECT_STREQ(rs["resource"]["attributes"][0]["key"].GetString(), "service.name");
  EXPECT_STREQ(rs["resource"]["attributes"][0]["value"]["stringValue"].GetString(),
               "tavrin-gateway");
  const auto& spans = rs["scopeSpans"][0]["spans"];
  ASSERT_EQ(spans.Size(), 2u);
  const auto& s = spans[0];
  EXPECT_STREQ(s["traceId"].GetString(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_STREQ(s["spanId"].GetString(), "b7ad6b7169203331");
  EXPECT_STREQ(s["parentSpanId"].GetString(), "0102030405060708");
  EXPECT_STREQ(s["traceState"].GetString(), "a=1");
  EXPECT_STREQ(s["name"].GetString(), "jsonrpc echo.say");
  EXPECT_EQ(s["kind"].GetInt(), 2);
  // JSON for OTLP carries 64-bit integers as strings, so the times and intValue are read with
  // GetString, while doubleValue is a plain number.
  EXPECT_STREQ(s["startTimeUnixNano"].GetString(), "1000");
  EXPECT_STREQ(s["endTimeUnixNano"].GetString(), "2500");
  EXPECT_STREQ(s["attributes"][0]["value"]["stringValue"].GetString(), "c\"1");
  EXPECT_STREQ(s["attributes"][1]["value"]["intValue"].GetString(), "14");
  EXPECT_DOUBLE_EQ(s["attributes"][2]["value"]["doubleValue"].GetDouble(), 1.25);
  EXPECT_EQ(s["status"]["code"].GetInt(), 2);
  EXPECT_STREQ(s["status"]["message"].GetString(), "unavailable");
  // The second span set neither a parent nor a failure, so both keys must be absent, not present
  // with empty values.
  EXPECT_FALSE(spans[1].HasMember("parentSpanId"));
  EXPECT_FALSE(spans[1].HasMember("status"));
}

}  // namespace
}  // namespace tavrin::tracing
