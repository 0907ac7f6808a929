// The process-wide metric sets and the reading side of the sharded values.

#include "commons/metrics/metrics.h"

namespace tavrin::metrics {

namespace detail {

size_t Shard() {
  static std::atomic<size_t> next{0};
  // Drawn once per thread, then reused: the 17th thread gets 16 % 16 = 0 and shares the first
  // one's slot, which costs contention but loses no update.
  thread_local const size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

}  // namespace detail

int64_t Sum::Value() const {
  int64_t total = 0;
  // One slot may be negative, when a gauge rises on one thread and falls on another; the total
  // alone has meaning. Slots are read one by one, not as a snapshot.
  for (const Slot& slot : slots_) total += slot.value.load(std::memory_order_relaxed);
  return total;
}

void Histogram::Observe(std::chrono::nanoseconds duration) {
  double seconds = std::chrono::duration<double>(duration).count();
  // Upper bounds are inclusive. 3 ms passes 0.0005, 0.001 and 0.0025 and stops at index 3; above
  // 10 s, i ends at 14, the extra bucket.
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].Add(1);
  nanos_.Add(duration.count());
}

std::array<int64_t, Histogram::kBounds.size() + 1> Histogram::Buckets() const {
  std::array<int64_t, kBounds.size() + 1> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = buckets_[i].Value();
  return out;
}

double Histogram::SumSeconds() const {
  return static_cast<double>(nanos_.Value()) / 1e9;
}

WebsocketMetrics& Websocket() {
  static WebsocketMetrics metrics;
  return metrics;
}

BackendMetrics& Backend() {
  static BackendMetrics metrics;
  return metrics;
}

AuthMetrics& Auth() {
  static AuthMetrics metrics;
  return metrics;
}

PushMetrics& Push() {
  static PushMetrics metrics;
  return metrics;
}

TopicsMetrics& Topics() {
  static TopicsMetrics metrics;
  return metrics;
}

TracingMetrics& Tracing() {
  static TracingMetrics metrics;
  return metrics;
}

}  // namespace tavrin::metrics
