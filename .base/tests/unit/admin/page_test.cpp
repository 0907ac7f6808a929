// The metrics page: what the sharded values add up to and how they are written.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin.h"
#include "commons/metrics/metrics.h"

namespace tavrin::admin {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// The page's line for exactly `series` ("name{labels}"), without the series.
std::string sample(const std::string& page, const std::string& series) {
  // The leading newline ties the match to the start of a line, and the trailing space ends it
  // after the whole name, so "tavrin_websocket_clients" cannot match inside a longer name or a "#
  // TYPE" line.
  size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return "<missing>";
  // Skips the newline and the space around the series. For "\nx 4\n" and series "x", at goes from
  // 0 to 3, the position of "4", and the next newline ends the value.
  at += series.size() + 2;
  return page.substr(at, page.find('\n', at) - at);
}

// The metrics are shared by the whole process, so these exact totals need a process where nothing
// else has counted messages or clients. 24 threads with 1000 increments each give 24000, and 24
// clients less 20 give 4.
TEST(MetricsPage, GaugesAndCountersAddUpOverThreads) {
  metrics::WebsocketMetrics& ws = metrics::Websocket();
  std::vector<std::thread> threads;
  // More threads than shards: some share one, and a gauge goes down on other threads.
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&ws] {
      for (int i = 0; i < 1000; ++i) ws.messagesReceived.Inc();
      ws.clients.Inc();
    });
  }
  for (auto& t : threads) t.join();
  // The joined threads must go before new ones are added, because the next loop joins the whole
  // vector and joining a finished thread object twice throws.
  threads.clear();
  for (int t = 0; t < 20; ++t) threads.emplace_back([&ws] { ws.clients.Dec(); });
  for (auto& t : threads) t.join();
  std::string page = MetricsPage();
  EXPECT_EQ(sample(page, "tavrin_websocket_messages_received_total"), "24000");
  EXPECT_EQ(sample(page, "tavrin_websocket_clients"), "4");
  EXPECT_NE(page.find("# TYPE tavrin_websocket_clients gauge\n"), std::string::npos);
  EXPECT_NE(page.find("# TYPE tavrin_websocket_messages_received_total counter\n"),
            std::string::npos);
}

TEST(MetricsPage, LabelsAreFixedSetsWithOtherForTheRest) {
  // One code from the fixed set and one outside it: -32601 keeps its own label, 12345 is counted
  // under "other".
  metrics::Websocket().errorResponses.Inc(-32601);
  metrics::Websocket().errorResponses.Inc(12345);
  // 14 appears on the page by its name, "Unavailable", while 99 has no name and falls to "other".
  metrics::Backend().calls.Inc(14);
  metrics::Backend().calls.Inc(99);
  std::string page = MetricsPage();
  EXPECT_EQ(sample(page, R"(tavrin_websocket_error_responses_total{code="-32601"})"), "1");
  EXPECT_EQ(sample(page, R"(tavrin_websocket_error_responses_total{code="other"})"), "1");
  EXPECT_EQ(sample(page, R"(tavrin_backend_calls_total{code="Unavailable"})"), "1");
  // A code of the fixed set is written even when it was not counted, here with the value 0.
  EXPECT_EQ(sample(page, R"(tavrin_backend_calls_total{code="OK"})"), "0");
  EXPECT_EQ(sample(page, R"(tavrin_backend_calls_total{code="other"})"), "1");
  // No "other" series until something falls outside the set.
  EXPECT_EQ(page.find(R"(tavrin_websocket_handshakes_refused_total{status="other"})"),
            std::string::npos);
}

TEST(MetricsPage, HistogramBucketsAreCumulativeWithBoundsInclusive) {
  metrics::Histogram& h = metrics::Backend().callDuration;
  // Each bucket also counts what the smaller ones hold: 100 and 500 microseconds make 2 at 0.0005,
  // 0.0025 adds nothing, 3 milliseconds makes 3 at 0.005, and 20 seconds passes the bound of 10,
  // so +Inf alone reaches 4.
  h.Observe(microseconds(100));         // le 0.0005
  h.Observe(microseconds(500));         // exactly on the first bound
  h.Observe(milliseconds(3));           // le 0.005
  h.Observe(std::chrono::seconds(20));  // only +Inf
  std::string page = MetricsPage();
  const std::string name = "tavrin_backend_call_duration_seconds";
  EXPECT_EQ(sample(page, name + R"(_bucket{le="0.0005"})"), "2");
  EXPECT_EQ(sample(page, name + R"(_bucket{le="0.0025"})"), "2");
  EXPECT_EQ(sample(page, name + R"(_bucket{le="0.005"})"), "3");
  EXPECT_EQ(sample(page, name + R"(_bucket{le="10"})"), "3");
  EXPECT_EQ(sample(page, name + R"(_bucket{le="+Inf"})"), "4");
  EXPECT_EQ(sample(page, name + "_count"), "4");
  // 0.0001 + 0.0005 + 0.003 + 20 seconds; the sum keeps the small values next to the large one.
  EXPECT_EQ(sample(page, name + "_sum"), "20.0036");
}

TEST(MetricsPage, ProcessFiguresComeFromProc) {
  std::string page = MetricsPage();
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds",
                           "process_cpu_seconds_total", "process_start_time_seconds"}) {
    std::string value = sample(page, name);
    ASSERT_NE(value, "<missing>") << name;
    // A fresh process may not have used a whole clock tick yet.
    EXPECT_GE(std::stod(value), 0) << name;
  }
  EXPECT_GT(std::stod(sample(page, "process_resident_memory_bytes")), 1 << 20);
  // Standard input, output and error normally account for three open descriptors.
  EXPECT_GE(std::stod(sample(page, "process_open_fds")), 3);
  double start = std::stod(sample(page, "process_start_time_seconds"));
  double now = double(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  // The start must be seconds since the epoch, not since boot. One second of slack covers
  // rounding, and the lower bound of an hour assumes the test process is younger than that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

TEST(MetricsPage, PushFamiliesOnlyWhilePushIsOn) {
  metrics::PushMetrics& push = metrics::Push();
  EXPECT_EQ(MetricsPage().find("tavrin_push_"), std::string::npos);
  // The enabled gauge decides whether the push families are written at all; before it is set the
  // page holds none of them.
  push.enabled.Set(1);
  push.requests[metrics::PushToConnection].Inc(200);
  push.requests[metrics::PushToConnection].Inc(200);
  push.requests[metrics::PushConnection].Inc(204);
  // 299 is outside the fixed codes, so the broadcast route shows it as "other".
  push.requests[metrics::PushToAll].Inc(299);
  push.droppedQueueFull.Inc();
  push.brokerUp.Set(1);
  push.latency.Observe(microseconds(200));
  std::string page = MetricsPage();
  // Switched off again as soon as the page is taken, since other tests share this gauge. The
  // checks below read the saved text, so they don't depend on it.
  push.enabled.Set(0);
  EXPECT_EQ(
      sample(page, R"(tavrin_push_requests_total{route="/connections/{id}/messages",code="200"})"),
      "2");
  EXPECT_EQ(sample(page, R"(tavrin_push_requests_total{route="/connections/{id}",code="204"})"),
            "1");
  EXPECT_EQ(sample(page, R"(tavrin_push_requests_total{route="/broadcast",code="other"})"), "1");
  // Only the series that happened.
  EXPECT_EQ(page.find(R"(route="/users/{userId}/messages")"), std::string::npos);
  EXPECT_EQ(sample(page, R"(tavrin_push_dropped_total{reason="queue_full"})"), "1");
  // Drop reasons are written at zero, unlike the request series, which appear once they have been
  // counted.
  EXPECT_EQ(sample(page, R"(tavrin_push_dropped_total{reason="client_gone"})"), "0");
  EXPECT_EQ(sample(page, "tavrin_push_messages_total"), "0");
  EXPECT_EQ(sample(page, "tavrin_push_broker_up"), "1");
  EXPECT_EQ(sample(page, R"(tavrin_push_latency_seconds_bucket{le="0.0005"})"), "1");
}

// Nothing here clears the flag again, so the first check needs a process in which SetDraining has
// not run yet.
TEST(MetricsPage, DrainingFlagIsReported) {
  EXPECT_EQ(sample(MetricsPage(), "tavrin_draining"), "0");
  SetDraining();
  EXPECT_EQ(sample(MetricsPage(), "tavrin_draining"), "1");
}

}  // namespace
}  // namespace tavrin::admin
