// Push load: WebSocket clients that only receive, and keep-alive HTTP posters that push to
// them one by one through the gateway's push API; or one broadcast at a time to all. With
// --topic the clients subscribe to one topic (spread over the gateways of --more-urls too)
// and the posters publish to it.

#include <algorithm>
#include <atomic>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "args.h"
#include "asio_types.h"
#include "commands.h"
#include "load.h"
#include "stats.h"

namespace tavrin::bench {
namespace {

namespace http = beast::http;

int failWith(const std::string& message) {
  return Fail(message, "push");
}

// The stamp in a pushed body and the receipt time both come from here, so their difference is a
// latency taken within one process, with no skew between machines.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The send time a poster wrote into the pushed body, {"t":NS}; 0 when the message has none.
int64_t stampOf(std::string_view message) {
  size_t at = message.find("\"t\":");
  if (at == std::string_view::npos) return 0;
  int64_t t = 0;
  // The 4 is the length of "t": with its quotes and colon, so parsing starts at the first digit.
  // from_chars stops at the comma or brace that follows, and leaves t at 0 when no digit is there,
  // which callers take as no stamp.
  const char* begin = message.data() + at + 4;
  std::from_chars(begin, message.data() + message.size(), t);
  return t;
}

// The connection id in the answer to a meta call: the x-tavrin-client-id the backend saw.
std::string idOf(std::string_view answer) {
  // The answer carries the backend's JSON inside a JSON string, so its quotes arrive with a
  // backslash before them. In x-tavrin-client-id\":[\"abc\"] the id starts after the key and ends
  // at the next backslash, which gives abc.
  constexpr std::string_view kKey = "x-tavrin-client-id\\\":[\\\"";
  size_t at = answer.find(kKey);
  if (at == std::string_view::npos) return {};
  at += kKey.size();
  size_t end = answer.find('\\', at);
  return end == std::string_view::npos ? std::string() : std::string(answer.substr(at, end - at));
}

// State shared by the main thread, the receivers and the posters. The options are filled in before
// the loops start; the counters that several loop threads change at once are atomic.
struct PushRun : RunState {
  Endpoint admin;
  std::string key;
  bool broadcast = false;
  // Filler that makes every pushed body about this large ("pad":"xx..."), or none.
  std::string pad;
  // The push limit split evenly among the posters, at least 1 each: 100,000,000 pushes over 64
  // posters make 1,562,500.
  int64_t capPerPoster = 0;
  // Posters still running. RunPush sets it before it spawns them, each takes one off when it ends,
  // and zero ends the wait for the load early.
  std::atomic<int64_t> posting{0};
  std::string topic;          // set: clients subscribe to it, posts publish to it
  std::vector<WsUrl> spread;  // the gateways the clients are spread over (url first)
  // Each slot written by its own receiver before it counts as ready, read after all are.
  std::vector<std::string> ids;
  // The broadcast under way: receipts so far and the latest of them.
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> lastNs{0};
};

// A pushed body: the send time, then the filler.
std::string bodyOf(const PushRun& run, int64_t t, std::string_view more = {}) {
  // `more` goes in raw right after the number, so it must be empty or begin with a comma: t = 5
  // with ,"round":2 and a pad of pp gives {"t":5,"round":2,"pad":"pp"}.
  std::string body = "{\"t\":" + std::to_string(t);
  body.append(more);
  if (!run.pad.empty()) body.append(",\"pad\":\"").append(run.pad).append("\"");
  body.push_back('}');
  return body;
}

// The server's resident memory, sampled every few milliseconds on a thread of its own while
// it lives: the peak of a broadcast lasts only as long as its fan-out.
class RssSampler {
 public:
  explicit RssSampler(int64_t pid) : pid_(pid) {
    if (pid_ <= 0) return;
    // The baseline is read before the thread starts and so before the load the caller starts
    // afterwards. The peak begins at the same value, so it cannot be reported below the baseline.
    before_ = peak_ = ReadRssKb(pid_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        int64_t now = ReadRssKb(pid_);
        int64_t peak = peak_.load();
        // Once the constructor has started the thread, this is the one place that writes the peak,
        // so a plain load, compare and store is enough.
        if (now > peak) peak_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~RssSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    // Stop may run twice, from AddTo and again from the destructor, and also when no thread was
    // started; joinable() covers both. The join must happen before the members go, since
    // destroying a joinable std::thread ends the process.
    if (thread_.joinable()) thread_.join();
  }
  void AddTo(Report& report) {
    if (pid_ <= 0) return;
    // Sampling ends before the peak is read. The "after" figure is read at this moment, which in
    // RunPush is after the clients were closed.
    Stop();
    report.Add("rss_before_kb", before_);
    report.Add("rss_peak_kb", peak_.load());
    report.Add("rss_after_kb", ReadRssKb(pid_));
  }

 private:
  int64_t pid_;
  int64_t before_ = -1;
  std::atomic<int64_t> peak_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Touched only on one loop thread.
struct PushTally {
  // Nanoseconds from the stamp in the body to the receipt, recorded together with inWindow, so
  // both cover the same messages. `received` also counts those outside the window.
  Histogram latency;
  int64_t inWindow = 0;
  int64_t received = 0;
  int64_t posted = 0;
  int64_t postedInWindow = 0;
  // Pushes answered with a status other than 200. Failed connections, broken transfers and
  // broadcast rounds that did not complete go to errors instead.
  int64_t refused = 0;
  int64_t errors = 0;
  // The open connections of this loop, kept so that RunPush can close them on the thread that owns
  // them and so end their receivers.
  std::vector<std::shared_ptr<Ws>> held;
};

Task<void> receiver(PushRun& run, PushTally& tally, size_t index) {
  // The destructor runs on every way out, the early co_return included, so run.live counts the
  // receivers that have not ended. It starts at the number of clients.
  struct Live {
    PushRun& r;
    ~Live() { --r.live; }
  } live{run};
  auto ws = std::make_shared<Ws>(co_await asio::this_coro::executor);
  beast::flat_buffer buf;
  // Clients take the gateways in turn: with two of them, clients 0, 2, 4 go to the first and 1, 3,
  // 5 to the second.
  bool ok = !co_await OpenWs(*ws, run.spread[index % run.spread.size()]);
  if (ok && !run.topic.empty()) {
    // Subscribed once the answer to the subscribe came (it carries the topic's offset).
    std::string subscribe =
        "{\"protocol\":\"topics\",\"id\":1,\"body\":{\"subscribe\":\"" + run.topic + "\"}}";
    auto [wec, wn] = co_await ws->async_write(asio::buffer(subscribe), kTuple);
    ok = !wec;
    // Frames without "id":1 are dropped and the wait goes on, since messages of the topic may come
    // before the answer. An answer with that id but no offset, or a read error, makes the client
    // count as failed.
    while (ok) {
      auto [rec, rn] = co_await ws->async_read(buf, kTuple);
      std::string_view answer(static_cast<const char*>(buf.data().data()), buf.size());
      bool mine = answer.find("\"id\":1") != std::string_view::npos;
      ok = !rec && (!mine || answer.find("\"offset\"") != std::string_view::npos);
      // `answer` points into buf, so whatever is needed from it has to be worked out before this
      // line.
      buf.consume(buf.size());
      if (mine) break;
    }
  } else if (ok && !run.broadcast) {
    // A direct push names its target in the URL, so the client must learn its own connection id
    // first. Broadcasts and topics need no id and skip this.
    std::string meta = JsonRpcCall("meta.x", {});
    auto [wec, wn] = co_await ws->async_write(asio::buffer(meta), kTuple);
    auto [rec, rn] = co_await ws->async_read(buf, kTuple);
    std::string_view answer(static_cast<const char*>(buf.data().data()), buf.size());
    run.ids[index] = wec || rec ? std::string() : idOf(answer);
    ok = !run.ids[index].empty();
    buf.consume(buf.size());
  }
  // RunPush waits until ready plus failed equals the number of clients, so each receiver must
  // raise exactly one of the two.
  if (!ok) {
    ++tally.errors;
    ++run.failed;
    co_return;
  }
  tally.held.push_back(ws);
  ++run.ready;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buf, kTuple);
    // The close at the end of the run shows up here as a read error, so leaving the loop this way
    // is not counted in errors.
    if (ec) break;
    auto now = Clock::now();
    std::string_view message(static_cast<const char*>(buf.data().data()), buf.size());
    if (int64_t t = stampOf(message)) {
      int64_t ns = nowNs();
      ++tally.received;
      // The receipt time decides, not the send time: a push sent during the warm-up that arrives
      // after measureFrom is counted.
      if (now >= run.measureFrom && now <= run.end) {
        tally.latency.Record(ns - t);
        ++tally.inWindow;
      }
      // Keeps the maximum across loop threads. With 50 stored and ns = 70 the exchange writes 70;
      // if another thread stored 80 first, the exchange fails, loads 80 into `last`, and the loop
      // ends with 80 kept.
      int64_t last = run.lastNs.load(std::memory_order_relaxed);
      while (last < ns && !run.lastNs.compare_exchange_weak(last, ns)) {
      }
      // Raised after lastNs, because the broadcaster reads lastNs as soon as this count reaches
      // the number of clients.
      ++run.received;
    }
    buf.consume(buf.size());
  }
}

using Request = http::request<http::string_body>;

// Builds the part that stays the same from push to push; the callers fill in the body. With a
// topic the target is final, without one poster() replaces it for each connection while
// broadcaster() keeps /broadcast.
Request pushRequest(const PushRun& run) {
  Request req{http::verb::post,
              run.topic.empty() ? "/broadcast" : "/topics/" + run.topic + "/messages", 11};
  req.set(http::field::host, run.admin.host + ":" + std::to_string(run.admin.port));
  req.set(http::field::authorization, "Bearer " + run.key);
  req.set(http::field::content_type, "application/json");
  req.keep_alive(true);
  return req;
}

Task<beast::error_code> connectAdmin(Socket& socket, const Endpoint& admin) {
  // make_address takes a numeric address and resolves no names, so admin.ip must already be one.
  tcp::endpoint endpoint(asio::ip::make_address(admin.ip), admin.port);
  auto [ec] = co_await socket.async_connect(endpoint, kTuple);
  // Without no_delay the kernel may hold back a small write until earlier data is acknowledged,
  // and that wait would show up as push latency.
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  co_return ec;
}

// One keep-alive connection, one push at a time, to the clients first, first + stride, ...
Task<void> poster(PushRun& run, PushTally& tally, size_t first, size_t stride) {
  struct Posting {
    PushRun& r;
    ~Posting() { --r.posting; }
  } posting{run};
  Socket socket(co_await asio::this_coro::executor);
  if (co_await connectAdmin(socket, run.admin)) {
    ++tally.errors;
    co_return;
  }
  // Kept across pushes, since a read may take in bytes beyond the response it returns and the next
  // read on the connection needs them.
  beast::flat_buffer buf;
  Request req = pushRequest(run);
  size_t next = first;
  // The cap, the abort flag and the end of the window are looked at between pushes, so a push
  // already sent is still waited for.
  for (int64_t sent = 0; sent < run.capPerPoster && !run.abort.load(std::memory_order_relaxed) &&
                         Clock::now() < run.end;
       ++sent) {
    if (run.topic.empty()) {
      req.target("/connections/" + run.ids[next] + "/messages");
      // RunPush passes the number of posters as the stride, so the posters interleave. With 1000
      // clients and 64 posters, poster 3 goes 3, 67, 131 and so on to 963, then wraps to 27.
      next = (next + stride) % run.ids.size();
    }
    req.body() = bodyOf(run, nowNs());
    // Sets Content-Length from the new body, so it has to follow each change of the body.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, req, kTuple);
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(socket, buf, res, kTuple);
    // After a failed transfer the connection cannot carry another request, so the poster ends. An
    // HTTP refusal below leaves it usable and the loop goes on.
    if (wec || rec) {
      ++tally.errors;
      co_return;
    }
    if (res.result_int() == 200) {
      ++tally.posted;
      auto now = Clock::now();
      if (now >= run.measureFrom && now <= run.end) ++tally.postedInWindow;
    } else {
      ++tally.refused;
    }
  }
}

// Broadcasts one at a time; each round waits until every client has it (or 10 s passed).
Task<void> broadcaster(PushRun& run, int64_t clients, int64_t rounds, std::vector<double>& lastMs,
                       std::vector<double>& answerMs, PushTally& tally) {
  Socket socket(co_await asio::this_coro::executor);
  if (co_await connectAdmin(socket, run.admin)) {
    ++tally.errors;
    // RunPush sees no completed round after this and returns 1.
    run.abort = true;
    co_return;
  }
  beast::flat_buffer buf;
  Request req = pushRequest(run);
  Timer wait(socket.get_executor());
  for (int64_t r = 0; r < rounds && !run.abort; ++r) {
    // Both are reset before the request goes out, because clients can receive the broadcast before
    // its HTTP answer is back here.
    run.received = 0;
    run.lastNs = 0;
    // The same t0 is the stamp in the body and the zero point of both figures of the round.
    int64_t t0 = nowNs();
    req.body() = bodyOf(run, t0, ",\"round\":" + std::to_string(r));
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(socket, req, kTuple);
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(socket, buf, res, kTuple);
    // Read right after the response, so answer_ms leaves out the wait for the clients below.
    int64_t answered = nowNs();
    if (wec || rec || res.result_int() != 200) {
      ++tally.errors;
      break;
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while (run.received.load() < clients && Clock::now() < until) {
      // The timer gives the loop thread back between looks, which it needs because receivers run
      // on it too. The 200 µs step does not blur the result, as the receivers record the receipt
      // times themselves.
      wait.expires_after(std::chrono::microseconds(200));
      co_await wait.async_wait(kTuple);
    }
    if (run.received.load() < clients) {
      ++tally.errors;
      // Ending early leaves lastMs shorter than the rounds asked for, which turns the exit status
      // to 1.
      break;
    }
    lastMs.push_back(double(run.lastNs.load() - t0) / 1e6);
    answerMs.push_back(double(answered - t0) / 1e6);
    // A pause, so the rounds do not overlap in the clients' queues.
    wait.expires_after(std::chrono::milliseconds(50));
    co_await wait.async_wait(kTuple);
  }
}

// Works on a copy, so the caller's order stays. An even count gives the upper of the two middle
// values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int RunPush(int argc, char** argv) {
  std::string error;
  const std::set<std::string> known = {
      "url",        "admin",   "key-file",  "clients",   "posters", "duration",        "warmup",
      "max-pushes", "threads", "json",      "broadcast", "rounds",  "connect-timeout", "topic",
      "more-urls",  "pid",     "body-bytes"};
  auto args = Args::Parse(argc, argv, {"json", "broadcast"}, error);
  if (!args) return failWith(error);
  PushRun run;
  if (Err err = ParseWsUrl(args->Str("url"), run.url)) return failWith(*err);
  if (Err err = ParseHostPort(args->Str("admin"), false, run.admin)) return failWith(*err);
  std::ifstream keyFile(args->Str("key-file"));
  if (!keyFile || !std::getline(keyFile, run.key) || run.key.empty()) {
    return failWith("--key-file must name a file holding the push API key");
  }
  run.broadcast = args->Has("broadcast");
  run.topic = args->Str("topic");
  // The topic goes unescaped into the subscribe JSON and into the request path, so characters that
  // would need escaping in either are refused. An empty topic passes and means none was asked for.
  if (run.topic.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos)
    return failWith("--topic: letters, digits, '.', '_' and '-' only");
  run.spread.push_back(run.url);
  // Takes one URL off the front per turn: "a,b" yields a and leaves b, then the missing comma
  // makes b the last one and empties the rest.
  for (std::string rest = args->Str("more-urls"); !rest.empty();) {
    size_t comma = rest.find(',');
    WsUrl more;
    if (Err err = ParseWsUrl(rest.substr(0, comma), more)) return failWith(*err);
    run.spread.push_back(more);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  int64_t clients = args->Int("clients", run.broadcast ? 10000 : 1000, 1, 100000);
  int64_t posters = args->Int("posters", 64, 1, 4096);
  double duration = args->Seconds("duration", 5, 0.05, 600);
  double warmup = args->Seconds("warmup", 0.5, 0, 60);
  int64_t maxPushes = args->Int("max-pushes", 100'000'000, 1, 10'000'000'000);
  int64_t rounds = args->Int("rounds", 5, 1, 1000);
  int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  int threads = static_cast<int>(args->Int("threads", std::max(1, hw / 2), 1, 256));
  double connectTimeout = args->Seconds("connect-timeout", 60, 0.1, 600);
  bool json = args->Has("json");
  int64_t pid = args->Int("pid", 0, 0, 1 << 30);
  // What the rest of the body takes ({"t":19 digits,"round":N,"pad":""}) is left out.
  int64_t bodyBytes = args->Int("body-bytes", 0, 0, 16 << 20);
  // 64 bytes are set aside for the other fields: 1000 asks for 936 bytes of pad, and 64 or less
  // for none.
  if (bodyBytes > 64) run.pad.assign(size_t(bodyBytes - 64), 'p');
  if (Err err = args->Check(known)) return failWith(*err);
  run.capPerPoster = std::max<int64_t>(1, maxPushes / posters);
  // Sized before any receiver runs, so each can write its own slot without the vector moving under
  // the others.
  run.ids.resize(static_cast<size_t>(clients));
  RaiseFileLimit();

  Loops loops(threads);
  std::vector<PushTally> tallies(threads);
  run.live = clients;
  // Far in the future until the window is set: nothing counts while clients connect.
  run.measureFrom = run.end = Clock::time_point::max();
  for (int64_t c = 0; c < clients; ++c) {
    // Loop t and tally t go together, for the posters below too. That keeps each tally on one
    // thread and lets its fields be plain integers.
    int t = static_cast<int>(c % threads);
    asio::co_spawn(loops.At(t), receiver(run, tallies[t], static_cast<size_t>(c)), asio::detached);
  }
  loops.Start();
  auto limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(connectTimeout));
  // One failed client or a timeout is enough to leave out the load. The report is still printed
  // and the exit status is 1.
  bool connected =
      WaitFor([&] { return run.ready + run.failed == clients; }, limit) && run.failed == 0;

  std::vector<double> lastMs, answerMs;
  auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  // Made once the clients are connected, so the baseline includes the memory of their idle
  // connections. Passing 0 turns the sampler off.
  RssSampler rss(connected ? pid : 0);
  CpuMark cpuFrom = MarkCpu(pid);
  Clock::time_point started = Clock::now();
  if (connected && run.broadcast) {
    run.measureFrom = started;
    std::atomic<bool> done{false};
    asio::co_spawn(loops.At(0), broadcaster(run, clients, rounds, lastMs, answerMs, tallies[0]),
                   [&done](std::exception_ptr) { done = true; });
    // A round waits up to 10 s for its receipts, so the limit grows with the rounds: 5 of them get
    // 60 s.
    WaitFor([&] { return done.load(); }, std::chrono::seconds(10 * rounds + 10));
    run.end = Clock::now();
  } else if (connected) {
    // Posters start at once while the window opens later: a warm-up of 0.5 s and a duration of 5 s
    // measure from 0.5 s to 5.5 s.
    run.measureFrom = started + seconds(warmup);
    run.end = run.measureFrom + seconds(duration);
    run.posting = posters;
    for (int64_t p = 0; p < posters; ++p) {
      int t = static_cast<int>(p % threads);
      asio::co_spawn(
          loops.At(t),
          poster(run, tallies[t], static_cast<size_t>(p % clients), static_cast<size_t>(posters)),
          asio::detached);
    }
    // The 5 s past the end leave time for the answers to pushes sent just before it.
    WaitFor([&] { return run.posting.load() == 0; },
            run.end - Clock::now() + std::chrono::seconds(5));
  }
  // Posters that reach their cap stop before run.end; the rates are then taken over the shorter
  // time that really passed.
  Clock::time_point finished = std::min(Clock::now(), run.end);
  // Pushes still on their way arrive within a moment; then every client is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CpuMark cpuTo = MarkCpu(pid);
  run.abort = true;
  for (int t = 0; t < threads; ++t) {
    // The sockets and the held list belong to the loop thread, so the close is posted there. It
    // makes the pending reads fail, and with that the receivers end.
    asio::post(loops.At(t), [&tally = tallies[t]] {
      for (auto& ws : tally.held) {
        beast::error_code ignored;
        ws->next_layer().close(ignored);
      }
    });
  }
  Finish(loops, run);

  PushTally total;
  for (const auto& t : tallies) {
    total.latency.Merge(t.latency);
    total.inWindow += t.inWindow;
    total.received += t.received;
    total.posted += t.posted;
    total.postedInWindow += t.postedInWindow;
    total.refused += t.refused;
    total.errors += t.errors;
  }
  // Can be zero or negative, when the cap was reached within the warm-up or the clients did not
  // connect and measureFrom is still far ahead. The figures below then become 0.
  double window = std::chrono::duration<double>(finished - run.measureFrom).count();
  Report report;
  report.Add("mode", std::string(run.topic.empty() ? "push" : "topic") +
                         (run.broadcast ? "-broadcast" : ""));
  report.Add("gateways", static_cast<int64_t>(run.spread.size()));
  report.Add("clients", clients);
  report.Add("connected", run.ready.load());
  report.Add("threads", static_cast<int64_t>(threads));
  if (run.broadcast) {
    report.Add("rounds", static_cast<int64_t>(lastMs.size()));
    report.Add("last_receipt_ms", median(lastMs));
    report.Add("last_receipt_ms_min",
               lastMs.empty() ? 0.0 : *std::min_element(lastMs.begin(), lastMs.end()));
    report.Add("last_receipt_ms_max",
               lastMs.empty() ? 0.0 : *std::max_element(lastMs.begin(), lastMs.end()));
    report.Add("answer_ms", median(answerMs));
  } else {
    report.Add("posters", posters);
    report.Add("duration_s", window > 0 ? window : 0.0);
    // Counts receipts, not posts: one post to a topic with 1000 subscribers can add 1000 here and
    // 1 to posted.
    report.Add("pushes", total.inWindow);
    report.Add("pushes_per_s", window > 0 ? double(total.inWindow) / window : 0.0);
    report.Add("posted", total.posted);
    report.Add("posts_per_s", window > 0 ? double(total.postedInWindow) / window : 0.0);
    report.Add("refused", total.refused);
  }
  report.Add("received_total", total.received);
  report.AddLatency("", total.latency);
  if (pid > 0 && cpuFrom.other >= 0 && cpuTo.other >= 0) {
    // Every push received, the warm-up's too: the CPU is the whole run's.
    int64_t pushes = total.received;
    double cpu = cpuTo.other - cpuFrom.other;
    report.Add("server_cpu_s", cpu);
    // 2 s of CPU over 400,000 received pushes makes 5 µs each.
    report.Add("server_cpu_us_per_push", pushes > 0 ? cpu * 1e6 / double(pushes) : 0.0);
  }
  rss.AddTo(report);
  report.Add("errors", total.errors);
  report.Print(json);
  // Refused pushes show in the report but do not change the exit status.
  return (total.errors || !connected || (run.broadcast && int64_t(lastMs.size()) < rounds)) ? 1 : 0;
}

}  // namespace tavrin::bench
