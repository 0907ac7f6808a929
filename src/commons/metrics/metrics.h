#pragma once

// The gateway's own counters, gauges and histograms: plain per-thread-sharded atomics that
// any module updates without a lock and without the exposition library; the admin listener
// reads and publishes them.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::metrics {

namespace detail {
// Slots per value: threads take them in turn, so each mostly writes a cache line of its own.
inline constexpr size_t kShards = 16;
// This thread's slot.
size_t Shard();
}  // namespace detail

// A value summed over shards; updates are relaxed, reads add the shards up.
class Sum {
 public:
  void Add(int64_t n) { slots_[detail::Shard()].value.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const;

 private:
  struct alignas(64) Slot {
    std::atomic<int64_t> value{0};
  };
  std::array<Slot, detail::kShards> slots_{};
};

// Only ever goes up.
class Counter {
 public:
  void Inc(int64_t n = 1) { sum_.Add(n); }
  int64_t Value() const { return sum_.Value(); }

 private:
  Sum sum_;
};

// Goes up and down, possibly on different threads.
class Gauge {
 public:
  void Inc() { sum_.Add(1); }
  void Dec() { sum_.Add(-1); }
  int64_t Value() const { return sum_.Value(); }

 private:
  Sum sum_;
};

// A value set rarely (a flag): one atomic.
class Flag {
 public:
  void Set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Durations in fixed buckets; upper bounds in seconds.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  void Observe(std::chrono::nanoseconds duration);
  // Samples per bucket (not cumulative), the last one above every bound.
  std::array<int64_t, kBounds.size() + 1> Buckets() const;
  double SumSeconds() const;

 private:
  std::array<Sum, kBounds.size() + 1> buckets_;
  Sum nanos_;
};

// Counters under a fixed set of integer labels (status or error codes); anything outside the
// set is counted under the last one, "other".
template <size_t N>
class Labelled {
 public:
  explicit constexpr Labelled(const std::array<int, N>& keys) : keys_(keys) {}
  void Inc(int key) {
    for (size_t i = 0; i < N; ++i) {
      if (keys_[i] == key) return counters_[i].Inc();
    }
    counters_[N].Inc();
  }
  std::span<const int, N> Keys() const { return keys_; }
  // The count of key i, or of "other" for i == N.
  int64_t Value(size_t i) const { return counters_[i].Value(); }

 private:
  std::array<int, N> keys_;
  std::array<Counter, N + 1> counters_;
};

// HTTP statuses a handshake may be refused with.
inline constexpr std::array<int, 9> kRefusalStatuses = {400, 401, 403, 404, 405,
                                                        426, 429, 500, 503};
// JSON-RPC error codes the gateway answers with.
inline constexpr std::array<int, 7> kErrorCodes = {-32700, -32600, -32601, -32602,
                                                   -32603, -32000, -32029};
// gRPC status codes 0 (OK) to 16 (Unauthenticated).
inline constexpr std::array<int, 17> kGrpcCodes = {0, 1,  2,  3,  4,  5,  6,  7, 8,
                                                   9, 10, 11, 12, 13, 14, 15, 16};

struct WebsocketMetrics {
  Gauge clients;
  Counter upgrades;
  Labelled<kRefusalStatuses.size()> handshakesRefused{kRefusalStatuses};
  Counter messagesReceived;
  Counter responsesSent;
  Labelled<kErrorCodes.size()> errorResponses{kErrorCodes};
  Counter handshakeTimeouts;
  Counter connectionLimitRefused;
  Flag draining;
  Counter rateLimited;
};

// Why an upgrade was refused by authentication, in the order of auth::Reason.
inline constexpr std::array<std::string_view, 17> kAuthRefusals = {"no_token",
                                                                   "too_large",
                                                                   "malformed",
                                                                   "alg_none",
                                                                   "wrong_alg",
                                                                   "unknown_key",
                                                                   "bad_signature",
                                                                   "expired",
                                                                   "not_yet_valid",
                                                                   "wrong_issuer",
                                                                   "wrong_audience",
                                                                   "no_subject",
                                                                   "backend_unauthenticated",
                                                                   "backend_forbidden",
                                                                   "backend_unavailable",
                                                                   "no_expiry",
                                                                   "too_many_pending"};

struct AuthMetrics {
  std::array<Counter, kAuthRefusals.size()> refused;
  // Fetches of auth.JwksUrl that failed, the keys before them kept.
  Counter jwksFailures;
  // Key and certificate files a reload found invalid, the ones before them kept.
  Counter reloadFailures;
};

struct BackendMetrics {
  Labelled<kGrpcCodes.size()> calls{kGrpcCodes};
  Gauge callsInFlight;
  Histogram callDuration;
  Gauge connections;
  Counter connectionsCreated;
  Counter forwardedDropped;
};

// HTTP statuses the push API answers with.
inline constexpr std::array<int, 10> kPushStatuses = {200, 204, 400, 401, 404,
                                                      405, 413, 429, 500, 503};
// The push API's routes, as their requests are counted.
enum PushRoute : size_t {
  PushToConnection,
  PushToUser,
  PushToAll,
  PushConnection,
  kPushRouteCount,
};
inline constexpr std::array<std::string_view, kPushRouteCount> kPushRouteNames = {
    "/connections/{id}/messages", "/users/{userId}/messages", "/broadcast", "/connections/{id}"};

struct PushMetrics {
  // Set while the push API is on; the page shows the rest only then.
  Flag enabled;
  std::array<Labelled<kPushStatuses.size()>, kPushRouteCount> requests{
      Labelled<kPushStatuses.size()>{kPushStatuses}, Labelled<kPushStatuses.size()>{kPushStatuses},
      Labelled<kPushStatuses.size()>{kPushStatuses}, Labelled<kPushStatuses.size()>{kPushStatuses}};
  // Pushes written to clients, and from acceptance to the end of the write.
  Counter messages;
  Histogram latency;
  Counter droppedQueueFull;
  Counter droppedGone;
  Flag brokerUp;
};

struct TopicsMetrics {
  // Set while topics are on; the page shows the rest only then.
  Flag enabled;
  // Publications made here; deliveries handed to clients' queues, or not (a full queue, a
  // closing client).
  Counter publications;
  Counter deliveries;
  Counter droppedQueueFull;
  Counter droppedGone;
  // Memberships of this gateway's connections.
  Gauge subscriptions;
  // Subscribes with `since`: every missed publication recovered, or not.
  Counter recovered;
  Counter notRecovered;
};

struct TracingMetrics {
  // Set while spans are exported; the page shows the rest only then.
  Flag enabled;
  // Spans sent to the collector; spans lost for a full queue or a failed export.
  Counter exported;
  Counter dropped;
};

// The process-wide sets.
WebsocketMetrics& Websocket();
BackendMetrics& Backend();
AuthMetrics& Auth();
PushMetrics& Push();
TopicsMetrics& Topics();
TracingMetrics& Tracing();

}  // namespace tavrin::metrics
