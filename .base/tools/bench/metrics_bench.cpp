// What the metrics cost a message: the counter updates of one request and response, from
// one thread and from many at once (each thread on its own shard, as the I/O threads are).

#include <benchmark/benchmark.h>

#include <chrono>

#include "commons/metrics/metrics.h"

namespace {

// A no-backend message: received, error response by code, response sent.
void BM_MessageCounters(benchmark::State& state) {
  tavrin::metrics::WebsocketMetrics& ws = tavrin::metrics::Websocket();
  for (auto _ : state) {
    ws.messagesReceived.Inc();
    ws.errorResponses.Inc(-32601);
    ws.responsesSent.Inc();
  }
}
BENCHMARK(BM_MessageCounters)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A backend call: in flight up and down, the code's counter, the duration histogram.
void BM_CallCounters(benchmark::State& state) {
  tavrin::metrics::BackendMetrics& backend = tavrin::metrics::Backend();
  auto elapsed = std::chrono::microseconds(420);
  for (auto _ : state) {
    backend.callsInFlight.Inc();
    backend.callsInFlight.Dec();
    backend.calls.Inc(0);
    backend.callDuration.Observe(elapsed);
  }
}
BENCHMARK(BM_CallCounters)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
