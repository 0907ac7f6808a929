// The metrics page: the gateway's counters and the process's own figures from /proc, as
// metric families serialised by the exposition library.

#include <unistd.h>

#include <dirent.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "commons/metrics/metrics.h"

namespace tavrin::admin {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Returns a family without series; the caller appends them. The serializer picks which part of a
// ClientMetric to print from the family's type, so the type given here must match the part that
// `value` or `histogram` fills in.
MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily out;
  out.name = std::move(name);
  out.help = std::move(help);
  out.type = type;
  return out;
}

// Anything that is not a Counter lands in the gauge field, so this helper serves counters and
// gauges alone; `histogram` fills its ClientMetric itself. Callers pass the same type here as to
// `family`, otherwise the number would sit in a field the serializer does not read.
ClientMetric value(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

MetricFamily single(std::string name, std::string help, MetricType type, double v) {
  MetricFamily out = family(std::move(name), std::move(help), type);
  out.metric.push_back(value(type, v));
  return out;
}

// A labelled counter; `label` names a key, "other" stands for everything outside the set.
template <size_t N>
MetricFamily labelled(std::string name, std::string help, const std::string& label,
                      const metrics::Labelled<N>& counters, std::string (*text)(int)) {
  // The N known keys are written even at zero, so their series exist from the first scrape and a
  // rate over them has a starting point.
  MetricFamily out = family(std::move(name), std::move(help), MetricType::Counter);
  for (size_t i = 0; i < N; ++i) {
    out.metric.push_back(
        value(MetricType::Counter, double(counters.Value(i)), {{label, text(counters.Keys()[i])}}));
  }
  // Index N, one past the last key, is the slot for values outside the key set. It has no entry in
  // Keys(), hence the separate step with a fixed label, and it stays off the page while it is
  // zero.
  if (int64_t other = counters.Value(N); other != 0) {
    out.metric.push_back(value(MetricType::Counter, double(other), {{label, "other"}}));
  }
  return out;
}

std::string number(int key) {
  return std::to_string(key);
}

// The array position is the status code, so the order of the names must not change: 4 gives
// "DeadlineExceeded" and 16 "Unauthenticated". A code outside 0 to 16 falls back to its decimal
// form, for example "17", instead of reading past the array.
std::string grpcCodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code >= 0 && code < int(std::size(kNames)) ? kNames[code] : std::to_string(code);
}

// Turns the per-bucket counts into the cumulative ones the exposition format wants, where a bucket
// counts all observations up to its bound. Counts of 3, 0 and 2 become 3, 3 and 5.
MetricFamily histogram(std::string name, std::string help, const metrics::Histogram& h) {
  MetricFamily out = family(std::move(name), std::move(help), MetricType::Histogram);
  ClientMetric m;
  auto buckets = h.Buckets();
  uint64_t running = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    running += uint64_t(buckets[i]);
    ClientMetric::Bucket b;
    b.cumulative_count = running;
    // The bounds list has no entry for the overflow bucket, so an index past its end gets
    // infinity, which the format requires as the last bound.
    b.upper_bound = i < metrics::Histogram::kBounds.size()
                        ? metrics::Histogram::kBounds[i]
                        : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(b);
  }
  // The total is the running sum, not a separately read counter, so it equals the last bucket even
  // while other threads keep observing. The sum of seconds comes from a call of its own and need
  // not match these counts to the last observation.
  m.histogram.sample_count = running;
  m.histogram.sample_sum = h.SumSeconds();
  out.metric.push_back(std::move(m));
  return out;
}

// The process's own figures; any that /proc does not give are left out.
void processFamilies(std::vector<MetricFamily>& out) {
  // Both values are conversion factors: /proc/self/stat gives times in clock ticks and
  // /proc/self/statm gives sizes in pages.
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  const double page = double(::sysconf(_SC_PAGESIZE));
  {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    // The first two fields are total and resident size, and the total is read just to get past it.
    // With 4096-byte pages, 2500 resident pages are reported as 10240000 bytes. If either read
    // fails, the metric is omitted instead of shown as zero.
    if (statm >> size >> resident) {
      out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge, double(resident) * page));
    }
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int64_t fds = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; the remaining entries are named by descriptor number.
      if (entry->d_name[0] != '.') ++fds;
    }
    ::closedir(dir);
    // The directory stream itself held one of them.
    out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         double(fds - 1)));
  }
  // Reads the whole file before parsing, because the command name has to be located from its end.
  // If the file cannot be opened the string is empty, no ')' is found, and the function returns
  // with the families added so far.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold spaces and ends at the last ')'.
  size_t close = stat.rfind(')');
  // CPU time and start time both divide by `ticks`, so a failed sysconf, which returns -1, leaves
  // out the two of them. Memory and descriptors are already in `out` by then.
  if (close == std::string::npos || ticks <= 0) return;
  // Skips the ')' and the space after it, so that f[0] is the state letter. From "42 (a b) S 1"
  // the fields become "S" and "1", and field n of the file is f[n - 3].
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                             std::istream_iterator<std::string>()};
  // Field 3 is f[0]; utime, stime are fields 14 and 15, starttime field 22.
  if (f.size() < 20) return;
  // User and system ticks are added before the conversion: 250 and 50 at 100 ticks per second give
  // 3 seconds.
  double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
  out.push_back(single("process_cpu_seconds_total", "Total user and system CPU time in seconds.",
                       MetricType::Counter, cpu));
  // The process's start time is counted from boot, so the boot time, in seconds since the epoch,
  // is needed to turn it into a date. `boot` stays 0 when the btime line is not found, and the
  // metric is then left out.
  std::ifstream procStat("/proc/stat");
  std::string key;
  double boot = 0;
  while (procStat >> key) {
    if (key == "btime") {
      procStat >> boot;
      break;
    }
    // Drops the rest of the line, so the next `key` is the first word of the following line and
    // not one of this line's numbers.
    procStat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  if (boot > 0) {
    // With a boot time of 1000000 and a start 12345 ticks later at 100 ticks per second, the
    // result is 1000123.45.
    out.push_back(single("process_start_time_seconds",
                         "Start time of the process since the Unix epoch in seconds.",
                         MetricType::Gauge, boot + std::stod(f[19]) / ticks));
  }
}

// Called by `collect` only while push is enabled, so a gateway without it shows none of these
// families. The numbers are read one after another while the gateway runs, so they are not a
// single consistent snapshot.
void pushFamilies(std::vector<MetricFamily>& out) {
  const metrics::PushMetrics& push = metrics::Push();
  MetricFamily requests =
      family("tavrin_push_requests_total", "Push API requests by route and HTTP status.",
             MetricType::Counter);
  for (size_t r = 0; r < metrics::kPushRouteCount; ++r) {
    const auto& counters = push.requests[r];
    std::string route(metrics::kPushRouteNames[r]);
    // The bound is inclusive on purpose: the index equal to the number of keys is the slot for
    // other statuses. Keys() has no element there, which is why the label is chosen by a test
    // before indexing.
    for (size_t i = 0; i <= counters.Keys().size(); ++i) {
      int64_t n = counters.Value(i);
      // Unlike `labelled`, this leaves out zero counts for known statuses too, which keeps the
      // route and status combinations that never occurred off the page. A series therefore appears
      // with its first request.
      if (n == 0) continue;
      std::string code = i < counters.Keys().size() ? number(counters.Keys()[i]) : "other";
      requests.metric.push_back(
          value(MetricType::Counter, double(n), {{"route", route}, {"code", code}}));
    }
  }
  out.push_back(std::move(requests));
  out.push_back(single("tavrin_push_messages_total", "Pushes written to clients.",
                       MetricType::Counter, double(push.messages.Value())));
  // Both reasons go into one family, since the text format wants all series of a metric name in
  // one group under a single type line. They are written at zero as well.
  MetricFamily dropped =
      family("tavrin_push_dropped_total", "Pushes not written, by reason.", MetricType::Counter);
  dropped.metric.push_back(value(MetricType::Counter, double(push.droppedQueueFull.Value()),
                                 {{"reason", "queue_full"}}));
  dropped.metric.push_back(
      value(MetricType::Counter, double(push.droppedGone.Value()), {{"reason", "client_gone"}}));
  out.push_back(std::move(dropped));
  out.push_back(single("tavrin_push_broker_up", "1 while the push broker reaches the fleet.",
                       MetricType::Gauge, double(push.brokerUp.Value())));
  out.push_back(histogram("tavrin_push_latency_seconds",
                          "Time from accepting a push to writing it to the client, in seconds.",
                          push.latency));
}

void topicsFamilies(std::vector<MetricFamily>& out) {
  const metrics::TopicsMetrics& topics = metrics::Topics();
  constexpr MetricType counter = MetricType::Counter;
  out.push_back(single("tavrin_topics_publications_total", "Topic publications made here.", counter,
                       double(topics.publications.Value())));
  out.push_back(single("tavrin_topics_deliveries_total",
                       "Topic publications handed to this gateway's subscribers.", counter,
                       double(topics.deliveries.Value())));
  MetricFamily dropped = family("tavrin_topics_dropped_total",
                                "Topic deliveries not handed to a subscriber, by reason.", counter);
  dropped.metric.push_back(
      value(counter, double(topics.droppedQueueFull.Value()), {{"reason", "queue_full"}}));
  dropped.metric.push_back(
      value(counter, double(topics.droppedGone.Value()), {{"reason", "client_gone"}}));
  out.push_back(std::move(dropped));
  out.push_back(single("tavrin_topics_subscriptions", "Topic memberships of this gateway.",
                       MetricType::Gauge, double(topics.subscriptions.Value())));
  // The two label values split the same event, so their sum is the number of recovery attempts
  // counted. Keeping both in one family lets a query form the share that was recovered.
  MetricFamily recoveries = family("tavrin_topics_recoveries_total",
                                   "Subscribes with since, by whether all was recovered.", counter);
  recoveries.metric.push_back(
      value(counter, double(topics.recovered.Value()), {{"recovered", "true"}}));
  recoveries.metric.push_back(
      value(counter, double(topics.notRecovered.Value()), {{"recovered", "false"}}));
  out.push_back(std::move(recoveries));
}

// Builds the page's families in the order in which they are printed. Values are read one by one
// without stopping the threads that update them, so related figures, such as messages received and
// responses sent, may differ by whatever happened in between.
std::vector<MetricFamily> collect() {
  const metrics::WebsocketMetrics& ws = metrics::Websocket();
  const metrics::BackendMetrics& be = metrics::Backend();
  constexpr MetricType counter = MetricType::Counter, gauge = MetricType::Gauge;
  std::vector<MetricFamily> out;
  out.push_back(single("tavrin_websocket_clients", "Open WebSocket clients.", gauge,
                       double(ws.clients.Value())));
  out.push_back(single("tavrin_websocket_upgrades_total", "Accepted WebSocket upgrades.", counter,
                       double(ws.upgrades.Value())));
  out.push_back(labelled("tavrin_websocket_handshakes_refused_total",
                         "Refused WebSocket handshakes by HTTP status.", "status",
                         ws.handshakesRefused, &number));
  out.push_back(single("tavrin_websocket_messages_received_total",
                       "WebSocket messages received from clients.", counter,
                       double(ws.messagesReceived.Value())));
  out.push_back(single("tavrin_websocket_responses_sent_total",
                       "Responses written to WebSocket clients.", counter,
                       double(ws.responsesSent.Value())));
  out.push_back(labelled("tavrin_websocket_error_responses_total",
                         "Error responses by JSON-RPC error code.", "code", ws.errorResponses,
                         &number));
  // The same helper as for the error codes above, but with names in place of numbers: a finished
  // call with status 0 is counted under code="OK", while a JSON-RPC error keeps its number, such
  // as code="-32601".
  out.push_back(labelled("tavrin_backend_calls_total",
                         "Finished backend calls by gRPC status code.", "code", be.calls,
                         &grpcCodeName));
  out.push_back(single("tavrin_backend_calls_in_flight", "Backend calls waiting for their answer.",
                       gauge, double(be.callsInFlight.Value())));
  out.push_back(histogram("tavrin_backend_call_duration_seconds",
                          "Duration of backend calls in seconds.", be.callDuration));
  out.push_back(single("tavrin_backend_connections", "Open backend connections.", gauge,
                       double(be.connections.Value())));
  out.push_back(single("tavrin_backend_connections_created_total", "Backend connections created.",
                       counter, double(be.connectionsCreated.Value())));
  out.push_back(single("tavrin_backend_forwarded_dropped_total",
                       "Forwarded header values left out for gRpc.MaxForwardedBytes.", counter,
                       double(be.forwardedDropped.Value())));
  out.push_back(single("tavrin_handshake_timeouts_total",
                       "Connections closed for not sending a request head in time.", counter,
                       double(ws.handshakeTimeouts.Value())));
  out.push_back(single("tavrin_connection_limit_refused_total",
                       "Upgrades refused for the connection limit.", counter,
                       double(ws.connectionLimitRefused.Value())));
  out.push_back(single("tavrin_draining", "1 once a graceful drain has begun.", gauge,
                       double(ws.draining.Value())));
  out.push_back(single("tavrin_websocket_rate_limited_total",
                       "Calls answered \"too many requests\" instead of being run.", counter,
                       double(ws.rateLimited.Value())));
  {
    MetricFamily refused = family("tavrin_auth_refused_total",
                                  "Upgrades refused by authentication, by reason.", counter);
    const metrics::AuthMetrics& auth = metrics::Auth();
    // Counter and reason are paired by position, so `refused` and kAuthRefusals must keep the same
    // order; reordering one of them would put counts under the wrong reason. Reasons with no
    // refusals are written as zero.
    for (size_t i = 0; i < metrics::kAuthRefusals.size(); ++i) {
      refused.metric.push_back(value(counter, double(auth.refused[i].Value()),
                                     {{"reason", std::string(metrics::kAuthRefusals[i])}}));
    }
    out.push_back(std::move(refused));
    out.push_back(single("tavrin_auth_jwks_refresh_failures_total",
                         "Fetches of auth.JwksUrl that failed; the keys before them stay.", counter,
                         double(auth.jwksFailures.Value())));
    out.push_back(single("tavrin_reload_failures_total",
                         "Key and certificate files a reload found invalid; the ones before "
                         "them stay.",
                         counter, double(auth.reloadFailures.Value())));
  }
  // Optional parts are tested on each scrape, not once at startup, so their families show up as
  // soon as the enabled gauge is nonzero. While it is zero they are absent, which a query can tell
  // apart from a count of zero.
  if (metrics::Push().enabled.Value() != 0) pushFamilies(out);
  if (metrics::Topics().enabled.Value() != 0) topicsFamilies(out);
  if (const metrics::TracingMetrics& tracing = metrics::Tracing(); tracing.enabled.Value() != 0) {
    out.push_back(single("tavrin_tracing_spans_exported_total",
                         "Spans sent to the trace collector.", counter,
                         double(tracing.exported.Value())));
    out.push_back(single("tavrin_tracing_spans_dropped_total",
                         "Spans lost: the export queue was full or the export failed.", counter,
                         double(tracing.dropped.Value())));
  }
  // This comes last and may add fewer families than usual, or none, when /proc cannot be read; the
  // gateway's own metrics are already in `out` and unaffected.
  processFamilies(out);
  return out;
}

}  // namespace

// Nothing is cached: each call collects the counters and reads /proc again, so the cost of a
// scrape is paid by the thread that serves it.
std::string MetricsPage() {
  return prometheus::TextSerializer().Serialize(collect());
}

}  // namespace tavrin::admin
