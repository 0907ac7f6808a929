// WebSocket client side of the bench: ws, idle, connrate and call.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "args.h"
#include "asio_types.h"
#include "commands.h"
#include "load.h"
#include "stats.h"

namespace tavrin::bench {
namespace {

constexpr double kMaxDuration = 600;

std::optional<Args> ParseOrFail(int argc, char** argv, const std::set<std::string>& known,
                                const std::set<std::string>& flags, std::string& error) {
  auto args = Args::Parse(argc, argv, flags, error);
  if (!args) return std::nullopt;
  // Turns down the command line before any value is read; the callers run Check once more after
  // they have read theirs.
  if (Err err = args->Check(known)) {
    error = *err;
    return std::nullopt;
  }
  return args;
}

// --message (or another option): a template name or the literal text.
std::string MessageOption(const Args& args, const std::string& fallback,
                          const std::string& option = "message") {
  std::string value = args.Str(option, fallback);
  // Template names come first, so a literal text equal to one of them cannot be sent.
  if (auto tmpl = MessageTemplate(value)) return *tmpl;
  return value;
}

// Half the CPUs, leaving room for a server on the same machine, but no more threads than clients:
// on 16 CPUs, 3 clients get 3 threads and 100 clients get 8. hardware_concurrency may return 0,
// hence the lower bounds.
int DefaultThreads(int64_t clients) {
  int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<int>(std::clamp<int64_t>(clients, 1, std::max(1, hw / 2)));
}

// The view points into buf and is valid until the buffer is next consumed or read into.
std::string_view View(const beast::flat_buffer& buf) {
  return {static_cast<const char*>(buf.data().data()), buf.size()};
}

// Settings shared by every connection of one run; written before the start signal only.
struct Run : RunState {
  // Writes refer to this string directly without a copy, so it must stay unchanged while
  // connections run.
  std::string message;
  // Text that an answer must contain, or empty for no check.
  std::string expect;
  int64_t inflight = 1;
  // For ws the messages one connection may send, for connrate the connections one coroutine may
  // open.
  int64_t capPerConn = 0;
  // Used by idle, where it counts the connectors that have gone through their share, failures
  // included.
  std::atomic<int64_t> connectorsDone{0};
  // The server whose CPU is taken over the window (0: none), and the marks taken.
  int64_t pid = 0;
  CpuMark cpuFrom, cpuTo;
};

// Touched only by the connections of one loop thread.
struct Tally {
  // For ws the time from sending a message to its answer; for connrate the whole life of a
  // connection, from connect to close.
  Histogram rtt;
  int64_t inWindow = 0;
  int64_t total = 0;
  int64_t errors = 0;
  // Answers that came but lacked the expected text. They are kept apart from errors, which count
  // failed connections and transfers.
  int64_t bad = 0;
  // Filled by idle, whose connections stay open until RunIdle closes them.
  std::vector<std::shared_ptr<Ws>> held;
};

struct Totals {
  Histogram rtt;
  int64_t inWindow = 0;
  int64_t total = 0;
  int64_t errors = 0;
  int64_t bad = 0;
};

// Reads the tallies without a lock, so the callers run it after Finish.
Totals Sum(const std::vector<Tally>& tallies) {
  Totals t;
  for (const auto& one : tallies) {
    t.rtt.Merge(one.rtt);
    t.inWindow += one.inWindow;
    t.total += one.total;
    t.errors += one.errors;
    t.bad += one.bad;
  }
  return t;
}

// One gate per loop: connections wait on it until the measured window opens.
std::vector<std::unique_ptr<Timer>> ClosedGates(Loops& loops, int threads) {
  std::vector<std::unique_ptr<Timer>> gates;
  for (int i = 0; i < threads; ++i) {
    // Each timer belongs to the loop whose connections wait on it, so waiting and opening happen
    // on the same thread.
    gates.push_back(std::make_unique<Timer>(loops.At(i).get_executor()));
    gates.back()->expires_at(Clock::time_point::max());
  }
  return gates;
}

// Opens the gates, measures from the end of the warm-up for `duration`, then stops every
// connection; returns when the window ended.
Clock::time_point MeasureWindow(Loops& loops, Run& run, std::vector<std::unique_ptr<Timer>>& gates,
                                double warmup, double duration) {
  auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  // Both times are written before the gates are opened, so a connection that gets through its gate
  // finds the window already set.
  run.measureFrom = Clock::now() + seconds(warmup);
  run.end = run.measureFrom + seconds(duration);
  for (auto& gate : gates) {
    // A past expiry also lets through a connection that reaches the gate late.
    asio::post(gate->get_executor(),
               [g = gate.get()] { g->expires_after(Clock::duration::zero()); });
  }
  // The first CPU mark is taken when the warm-up ends, so its cost stays out of the figures.
  std::this_thread::sleep_until(run.measureFrom);
  run.cpuFrom = MarkCpu(run.pid);
  // Connections stop by themselves at run.end; this bounds a stuck one.
  WaitFor([&] { return run.live.load() == 0 || Clock::now() >= run.end; },
          run.end - Clock::now() + std::chrono::seconds(1));
  run.cpuTo = MarkCpu(run.pid);
  // Earlier than run.end when the connections used up their message or connection cap; rates are
  // then taken over the shorter time.
  auto finished = std::min(Clock::now(), run.end);
  run.abort = true;
  Finish(loops, run);
  // The coroutines hold references to these timers, so the gates are destroyed after Finish.
  gates.clear();
  return finished;
}

// ---- ws ------------------------------------------------------------------------------

Task<void> LoadConnection(Run& run, Tally& tally, Timer& go) {
  // Takes one off run.live on every way out, failed opens included, which is how MeasureWindow
  // notices that all connections have ended.
  struct Live {
    Run& r;
    ~Live() { --r.live; }
  } live{run};
  Ws ws(co_await asio::this_coro::executor);
  if (co_await OpenWs(ws, run.url)) {
    ++tally.errors;
    ++run.failed;
    co_return;
  }
  // Counted before waiting at the gate, so RunWs can tell that the connection is up while no load
  // has been sent yet.
  ++run.ready;
  co_await go.async_wait(kTuple);
  // RunWs sets the flag before opening the gates when the connections did not settle in time;
  // those already waiting then leave without sending.
  if (run.abort) co_return;

  beast::flat_buffer buf;
  // A ring of send times, one slot per message in flight: `tail` is the next free slot and `head`
  // the oldest unanswered message. It relies on answers coming in the order of the requests. With
  // two in flight, slots 0 and 1 are filled, the first answer is timed against slot 0, and the
  // next send reuses it.
  std::vector<Clock::time_point> sentAt(run.inflight);
  size_t head = 0;
  size_t tail = 0;
  int64_t sent = 0;
  bool ok = true;
  // Fills the pipeline once. After that each answer triggers one send, which keeps the number in
  // flight constant.
  for (; sent < run.inflight && ok; ++sent) {
    sentAt[tail] = Clock::now();
    tail = (tail + 1) % sentAt.size();
    auto [ec, n] = co_await ws.async_write(asio::buffer(run.message), kTuple);
    if (ec) ok = false;
  }
  while (ok) {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) {
      ok = false;
      break;
    }
    auto now = Clock::now();
    if (now >= run.measureFrom && now <= run.end) {
      tally.rtt.Record(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - sentAt[head]).count());
      ++tally.inWindow;
    }
    // Moves for answers outside the window too, or the later ones would be timed against the wrong
    // send.
    head = (head + 1) % sentAt.size();
    ++tally.total;
    if (!run.expect.empty() && View(buf).find(run.expect) == std::string_view::npos) ++tally.bad;
    buf.consume(buf.size());
    // Up to inflight - 1 answers may still be on their way when this stops the loop; they are not
    // counted.
    if (now >= run.end || sent >= run.capPerConn || run.abort.load(std::memory_order_relaxed)) {
      break;
    }
    // Stamped before the write, so the time spent sending is part of the round trip.
    sentAt[tail] = Clock::now();
    tail = (tail + 1) % sentAt.size();
    auto [wec, wn] = co_await ws.async_write(asio::buffer(run.message), kTuple);
    if (wec) ok = false;
    ++sent;
  }
  if (!ok) {
    // One error per connection, however many messages were in flight. A broken connection gets no
    // closing handshake.
    ++tally.errors;
    co_return;
  }
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

}  // namespace

int RunWs(int argc, char** argv) {
  std::string error;
  const std::set<std::string> known = {"url",     "clients",  "inflight",        "message",
                                       "expect",  "duration", "warmup",          "max-messages",
                                       "threads", "json",     "connect-timeout", "pid"};
  auto args = ParseOrFail(argc, argv, known, {"json"}, error);
  if (!args) return Fail(error);
  Run run;
  if (Err err = ParseWsUrl(args->Str("url"), run.url)) return Fail(*err);
  int64_t clients = args->Int("clients", 1, 1, 20000);
  run.inflight = args->Int("inflight", 1, 1, 1024);
  run.message = MessageOption(*args, "none");
  run.expect = args->Str("expect");
  double duration = args->Seconds("duration", 5, 0.05, kMaxDuration);
  double warmup = args->Seconds("warmup", 0.5, 0, 60);
  int64_t maxMessages = args->Int("max-messages", 200'000'000, 1, 10'000'000'000);
  int threads = static_cast<int>(args->Int("threads", DefaultThreads(clients), 1, 256));
  double connectTimeout = args->Seconds("connect-timeout", 30, 0.1, 300);
  run.pid = args->Int("pid", 0, 0, 1 << 30);
  bool json = args->Has("json");
  if (Err err = args->Check(known)) return Fail(*err);
  // Rounded up, so the total can pass the limit a little: 10 messages over 4 clients make 3 each.
  // It is at least inflight, because the first burst sends that many without looking at the cap.
  run.capPerConn = std::max<int64_t>(run.inflight, (maxMessages + clients - 1) / clients);
  RaiseFileLimit();

  Loops loops(threads);
  std::vector<Tally> tallies(threads);
  std::vector<std::unique_ptr<Timer>> gates = ClosedGates(loops, threads);
  run.live = clients;
  for (int64_t c = 0; c < clients; ++c) {
    // Connection, tally and gate share the index t, so a tally is touched by one loop thread.
    int t = static_cast<int>(c % threads);
    asio::co_spawn(loops.At(t), LoadConnection(run, tallies[t], *gates[t]), asio::detached);
  }
  loops.Start();
  // Failed connections count as settled here. The run goes on with the others, and the failures
  // show up in errors and in the exit status.
  bool connected = WaitFor(
      [&] { return run.ready + run.failed == clients; },
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(connectTimeout)));
  // The waiting connections then leave at the gate without load. The report is still printed, and
  // the exit status is 1.
  if (!connected) run.abort = true;
  auto finished = MeasureWindow(loops, run, gates, warmup, duration);

  Totals t = Sum(tallies);
  double window = std::chrono::duration<double>(finished - run.measureFrom).count();
  Report report;
  report.Add("mode", std::string("ws"));
  report.Add("url", args->Str("url"));
  report.Add("clients", clients);
  report.Add("inflight", run.inflight);
  report.Add("threads", static_cast<int64_t>(threads));
  report.Add("connected", run.ready.load());
  report.Add("duration_s", window > 0 ? window : 0.0);
  report.Add("messages", t.inWindow);
  report.Add("messages_total", t.total);
  report.Add("msgs_per_s", window > 0 ? static_cast<double>(t.inWindow) / window : 0.0);
  report.AddLatency("", t.rtt);
  AddCpu(report, run.cpuFrom, run.cpuTo, window, threads);
  report.Add("errors", t.errors);
  report.Add("bad_responses", t.bad);
  report.Print(json);
  return (t.errors || t.bad || !connected) ? 1 : 0;
}

// ---- idle ----------------------------------------------------------------------------

namespace {

// Reads until the connection ends; pings are answered meanwhile. Counts each answer.
Task<void> Hold(std::shared_ptr<Ws> ws, Run& run, std::atomic<int64_t>& answers) {
  // The shared_ptr is held by value, so the connection outlives its removal from tally.held until
  // this read loop ends.
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buf, kTuple);
    if (ec) break;
    buf.consume(n);
    ++answers;
  }
  --run.live;
}

// The local address of the i-th connection among `sources` loopback addresses from
// 127.0.0.1 up, or none for the kernel's choice.
std::optional<asio::ip::address> SourceOf(int64_t i, int64_t sources) {
  if (sources <= 0) return std::nullopt;
  // The sources are used in turn: connection 5 of 4 sources has remainder 1 and takes the second
  // address. Each source address has its own range of local ports, which allows more connections
  // to one server port than a single address would.
  uint32_t host = (127u << 24) + 1 + static_cast<uint32_t>(i % sources);
  return asio::ip::address(asio::ip::address_v4(host));
}

Task<void> IdleConnector(Run& run, Tally& tally, int64_t first, int64_t count, int64_t sources,
                         std::atomic<int64_t>& answers) {
  auto executor = co_await asio::this_coro::executor;
  // Connections are opened one after another, so the number of connectors bounds how many
  // handshakes run at the same time.
  for (int64_t i = 0; i < count && !run.abort; ++i) {
    auto ws = std::make_shared<Ws>(executor);
    if (co_await OpenWs(*ws, run.url, SourceOf(first + i, sources))) {
      ++tally.errors;
      ++run.failed;
      // A failed connection uses up its place in the share; it is not retried, and the connector
      // goes on with the next.
      continue;
    }
    // Waiting for the answer makes sure the server has handled a message on this connection before
    // its memory is read. The answer is taken here, before Hold runs, so it is not added to
    // `answers`.
    if (!run.message.empty()) {
      beast::flat_buffer buf;
      auto [wec, wn] = co_await ws->async_write(asio::buffer(run.message), kTuple);
      beast::error_code rec;
      // The read is tried after a successful write only; otherwise rec keeps its default of no
      // error and wec tells of the failure.
      if (!wec) std::tie(rec, std::ignore) = co_await ws->async_read(buf, kTuple);
      if (wec || rec) {
        ++tally.errors;
        ++run.failed;
        continue;
      }
    }
    tally.held.push_back(ws);
    // Raised before Hold is spawned, since Hold takes it off again when the connection ends.
    ++run.live;
    ++run.ready;
    asio::co_spawn(executor, Hold(ws, run, answers), asio::detached);
  }
  // Reached after failures as well, so RunIdle's wait does not hang on connections that could not
  // be opened.
  ++run.connectorsDone;
}

}  // namespace

int RunIdle(int argc, char** argv) {
  std::string error;
  const std::set<std::string> known = {"url",  "pid",  "clients", "message",    "settle", "threads",
                                       "json", "hold", "sources", "connectors", "call"};
  auto args = ParseOrFail(argc, argv, known, {"json"}, error);
  if (!args) return Fail(error);
  Run run;
  if (Err err = ParseWsUrl(args->Str("url"), run.url)) return Fail(*err);
  // The result is the growth of the server's memory, so there is nothing to measure without its
  // pid.
  if (!args->Has("pid")) return Fail("idle needs --pid of the server");
  int64_t pid = args->Int("pid", 0, 1, 1 << 30);
  int64_t clients = args->Int("clients", 1000, 1, 2'000'000);
  run.message = args->Has("message") ? MessageOption(*args, "") : "";
  double settle = args->Seconds("settle", 1, 0, 60);
  double hold = args->Seconds("hold", 0, 0, 600);
  int64_t connectors = args->Int("connectors", 64, 1, 1024);
  int64_t sources = args->Int("sources", 0, 0, 1 << 20);
  // After the measure: one message on every held connection, all at once, timed until
  // every answer is in.
  std::string call = args->Has("call") ? MessageOption(*args, "", "call") : "";
  int threads = static_cast<int>(args->Int("threads", DefaultThreads(connectors), 1, 256));
  bool json = args->Has("json");
  if (Err err = args->Check(known)) return Fail(*err);
  // A socket bound to a loopback address cannot reach a server outside the loopback network.
  if (!run.url.endpoint.ip.starts_with("127.") && sources > 0) {
    return Fail("--sources needs a server on 127.0.0.0/8");
  }
  int64_t limit = RaiseFileLimit();
  // Leaves 64 descriptors for everything besides the connections: 1000 clients need a limit of
  // 1064. A limit of 0 or less skips the test.
  if (limit > 0 && clients + 64 > limit) {
    return Fail("file limit " + std::to_string(limit) + " is too low for " +
                std::to_string(clients) + " connections");
  }
  // Read before the first connection opens, as the baseline of the per-connection figure. An
  // unreadable pid ends the run here, before the server gets any load.
  int64_t before = ReadRssKb(pid);
  if (before < 0) return Fail("cannot read VmRSS of pid " + std::to_string(pid));

  Loops loops(threads);
  std::vector<Tally> tallies(threads);
  std::atomic<int64_t> answers{0};
  // With no more connectors than clients, each one gets at least one connection to open.
  connectors = std::min(connectors, clients);
  int64_t first = 0;
  for (int64_t c = 0; c < connectors; ++c) {
    // The remainder goes to the first connectors: 10 clients over 4 connectors make shares of 3,
    // 3, 2 and 2, starting at 0, 3, 6 and 8.
    int64_t share = clients / connectors + (c < clients % connectors ? 1 : 0);
    int t = static_cast<int>(c % threads);
    asio::co_spawn(loops.At(t), IdleConnector(run, tallies[t], first, share, sources, answers),
                   asio::detached);
    first += share;
  }
  auto started = Clock::now();
  loops.Start();
  // Bounded: about 10k connections a second even on a loaded machine, and 2 minutes more.
  auto openLimit = std::chrono::seconds(120 + clients / 10000);
  bool done = WaitFor([&] { return run.connectorsDone.load() == connectors; }, openLimit);
  double connectSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  // Gives the server time to release what it needed just for connecting before its memory is read.
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  int64_t after = ReadRssKb(pid);
  // Connections still open after settling. It is lower than `connected` when some ended in the
  // meantime.
  int64_t alive = run.live.load();
  CpuMark holdFrom = MarkCpu(pid);
  auto holdStart = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(hold));
  CpuMark holdTo = MarkCpu(pid);
  double held = std::chrono::duration<double>(Clock::now() - holdStart).count();

  double callSeconds = 0;
  int64_t called = 0;
  if (!call.empty()) {
    // Messages received earlier on the held connections are in the count already, so answers to
    // the call are counted from here.
    int64_t base = answers.load();
    auto callStart = Clock::now();
    for (int i = 0; i < threads; ++i) {
      asio::post(loops.At(i), [&tally = tallies[i], &call] {
        // The writes run side by side, and each handler holds its connection until the write is
        // over. The buffer refers to `call` itself, which therefore has to live until the loops
        // are finished.
        for (auto& ws : tally.held) ws->async_write(asio::buffer(call), [ws](auto, auto) {});
      });
    }
    // Connections that ended before the call cannot answer, so the live ones are counted rather
    // than those once opened.
    int64_t expected = run.live.load();
    WaitFor([&] { return answers.load() - base >= expected; }, openLimit);
    callSeconds = std::chrono::duration<double>(Clock::now() - callStart).count();
    called = answers.load() - base;
  }

  run.abort = true;
  for (int i = 0; i < threads; ++i) {
    asio::post(loops.At(i), [&tally = tallies[i]] {
      // The handler keeps a reference to the connection, so the closing handshake can finish
      // although the list is cleared right after. The close also ends the read in Hold.
      for (auto& ws : tally.held) ws->async_close(websocket::close_code::normal, [ws](auto) {});
      tally.held.clear();
    });
  }
  Finish(loops, run);

  Totals t = Sum(tallies);
  int64_t connected = run.ready.load();
  Report report;
  report.Add("mode", std::string("idle"));
  report.Add("url", args->Str("url"));
  report.Add("pid", pid);
  report.Add("clients", clients);
  report.Add("connected", connected);
  report.Add("alive_at_measure", alive);
  report.Add("connect_s", connectSeconds);
  report.Add("rss_before_kb", before);
  report.Add("rss_after_kb", after);
  // The growth in KiB turned into bytes and shared out: 50,000 KiB over 10,000 connections is 5120
  // bytes each.
  report.Add("rss_per_conn_bytes",
             connected > 0 ? static_cast<double>(after - before) * 1024.0 / connected : 0.0);
  if (hold > 0 && holdFrom.other >= 0 && holdTo.other >= 0) {
    report.Add("hold_s", held);
    report.Add("idle_server_cpu_s", holdTo.other - holdFrom.other);
  }
  if (!call.empty()) {
    report.Add("call_s", callSeconds);
    report.Add("call_answers", called);
  }
  report.Add("errors", t.errors);
  report.Print(json);
  return (t.errors || !done || after < 0) ? 1 : 0;
}

// ---- connrate ------------------------------------------------------------------------

namespace {

Task<void> Connector(Run& run, Tally& tally, Timer& go) {
  // Counts this coroutine out of run.live when it ends, which lets MeasureWindow finish before
  // run.end once all have reached their cap.
  struct Live {
    Run& r;
    ~Live() { --r.live; }
  } live{run};
  auto executor = co_await asio::this_coro::executor;
  // Here ready means waiting at the gate; the first connection is opened after the gate opens.
  ++run.ready;
  co_await go.async_wait(kTuple);
  beast::flat_buffer buf;
  for (int64_t n = 0; n < run.capPerConn && !run.abort.load(std::memory_order_relaxed); ++n) {
    // Taken before the connect, so the recorded time covers TCP connect, upgrade, one message with
    // its answer, and the closing handshake.
    auto begin = Clock::now();
    if (begin >= run.end) break;
    Ws ws(executor);
    bool ok = !co_await OpenWs(ws, run.url);
    if (ok) {
      auto [wec, wn] = co_await ws.async_write(asio::buffer(run.message), kTuple);
      ok = !wec;
    }
    if (ok) {
      auto [rec, rn] = co_await ws.async_read(buf, kTuple);
      ok = !rec;
      // An answer without the expected text leaves ok set: the connection still counts as
      // completed and is marked bad besides.
      if (ok && !run.expect.empty() && View(buf).find(run.expect) == std::string_view::npos) {
        ++tally.bad;
      }
      buf.consume(buf.size());
    }
    if (ok) {
      // The close is waited for, so a connection counts once the closing handshake is through as
      // well.
      auto [cec] = co_await ws.async_close(websocket::close_code::normal, kTuple);
      ok = !cec;
    }
    auto now = Clock::now();
    // Counts failed attempts too. They also use up the cap, so a server that refuses everything
    // cannot keep the loop going past it.
    ++tally.total;
    if (!ok) {
      ++tally.errors;
      continue;
    }
    // The moment the close completed decides, so a connection begun in the warm-up counts if it
    // ends inside the window.
    if (now >= run.measureFrom && now <= run.end) {
      tally.rtt.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(now - begin).count());
      ++tally.inWindow;
    }
  }
}

}  // namespace

int RunConnRate(int argc, char** argv) {
  std::string error;
  const std::set<std::string> known = {"url",    "clients",         "message", "expect", "duration",
                                       "warmup", "max-connections", "threads", "json",   "pid"};
  auto args = ParseOrFail(argc, argv, known, {"json"}, error);
  if (!args) return Fail(error);
  Run run;
  if (Err err = ParseWsUrl(args->Str("url"), run.url)) return Fail(*err);
  int64_t clients = args->Int("clients", 64, 1, 4096);
  run.message = MessageOption(*args, "none");
  run.expect = args->Str("expect");
  double duration = args->Seconds("duration", 5, 0.05, kMaxDuration);
  double warmup = args->Seconds("warmup", 0.5, 0, 60);
  int64_t maxConnections = args->Int("max-connections", 20'000'000, 1, 1'000'000'000);
  int threads = static_cast<int>(args->Int("threads", DefaultThreads(clients), 1, 256));
  run.pid = args->Int("pid", 0, 0, 1 << 30);
  bool json = args->Has("json");
  if (Err err = args->Check(known)) return Fail(*err);
  // Rounded up: 100 connections over 64 clients allow 2 each, so up to 128 may be opened.
  run.capPerConn = (maxConnections + clients - 1) / clients;
  RaiseFileLimit();

  Loops loops(threads);
  std::vector<Tally> tallies(threads);
  std::vector<std::unique_ptr<Timer>> gates = ClosedGates(loops, threads);
  run.live = clients;
  for (int64_t c = 0; c < clients; ++c) {
    int t = static_cast<int>(c % threads);
    asio::co_spawn(loops.At(t), Connector(run, tallies[t], *gates[t]), asio::detached);
  }
  loops.Start();
  // Waits for the coroutines to reach their gates, which takes no network traffic, so a short
  // limit will do.
  WaitFor([&] { return run.ready.load() == clients; }, std::chrono::seconds(10));
  auto finished = MeasureWindow(loops, run, gates, warmup, duration);

  Totals t = Sum(tallies);
  double window = std::chrono::duration<double>(finished - run.measureFrom).count();
  Report report;
  report.Add("mode", std::string("connrate"));
  report.Add("url", args->Str("url"));
  report.Add("clients", clients);
  report.Add("threads", static_cast<int64_t>(threads));
  report.Add("duration_s", window > 0 ? window : 0.0);
  report.Add("connections", t.inWindow);
  report.Add("connections_total", t.total);
  report.Add("conns_per_s", window > 0 ? static_cast<double>(t.inWindow) / window : 0.0);
  report.AddLatency("", t.rtt);
  AddCpu(report, run.cpuFrom, run.cpuTo, window, threads);
  report.Add("errors", t.errors);
  report.Add("bad_responses", t.bad);
  report.Print(json);
  return (t.errors || t.bad) ? 1 : 0;
}

// ---- call ----------------------------------------------------------------------------

namespace {

// The limit covers the whole call, from the connect to the closing handshake, because RunCall
// applies it to the run of the event loop.
constexpr double kCallTimeoutSeconds = 15;

// `token`, when not empty, goes as "Authorization: Bearer" with the upgrade. A refusal is told
// as the gateway gave it: the HTTP status of a refused upgrade, or the close frame's code.
Task<void> OneCall(const WsUrl& url, const std::string& token, const std::string& message,
                   std::string& reply, std::string& error) {
  Ws ws(co_await asio::this_coro::executor);
  tcp::endpoint endpoint(asio::ip::make_address(url.endpoint.ip), url.endpoint.port);
  auto [cec] = co_await ws.next_layer().async_connect(endpoint, kTuple);
  if (cec) {
    error = "connect: " + cec.message();
    co_return;
  }
  // An answer larger than 1 MiB makes the read fail instead of growing the buffer further.
  ws.read_message_max(1 << 20);
  if (!token.empty()) {
    // The decorator edits the upgrade request as it is built, so it must be set before the
    // handshake. It keeps its own copy of the token.
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
  }
  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, url.hostHeader, url.target, kTuple);
  if (hec) {
    error = res.result_int() != 0 && res.result() != beast::http::status::switching_protocols
                ? "upgrade refused: " + std::to_string(res.result_int()) + " " + res.body()
                : "handshake: " + hec.message();
    co_return;
  }
  auto [wec, wn] = co_await ws.async_write(asio::buffer(message), kTuple);
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, kTuple);
  // Looked at before the write error: when the gateway closes the connection early, both steps may
  // fail, and the close frame's code says more than a broken write.
  if (rec == websocket::error::closed) {
    error = "closed by the gateway: " + std::to_string(ws.reason().code) + " " +
            std::string(ws.reason().reason.data(), ws.reason().reason.size());
    co_return;
  }
  if (wec) {
    error = "write: " + wec.message();
    co_return;
  }
  if (rec) {
    error = "read: " + rec.message();
    co_return;
  }
  // Stored before the close, so an answer already received is printed even if the closing
  // handshake runs into the time limit.
  reply = std::string(View(buf));
  co_await ws.async_close(websocket::close_code::normal, kTuple);
}

// The token of --token-file: its first line, surrounding whitespace dropped (a token on the
// command line would show in every process listing).
std::pair<std::string, Err> ReadToken(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {"", path + ": cannot be read"};
  auto first = line.find_first_not_of(" \t\r");
  auto last = line.find_last_not_of(" \t\r");
  // One search suffices, since a line with a first character that is not blank also has a last
  // one. Two blanks, abc and a carriage return give first = 2 and last = 4, so three characters
  // are kept.
  if (first == std::string::npos) return {"", path + ": holds no token"};
  return {line.substr(first, last - first + 1), std::nullopt};
}

}  // namespace

int RunCall(int argc, char** argv) {
  std::string error;
  auto args = ParseOrFail(argc, argv, {"timeout", "token-file"}, {}, error);
  if (!args) return Fail(error);
  // Above the gateway's own call deadline (gRpc.CallTimeoutMs, 10 s in the example
  // configuration), so that a slow target reads as its DeadlineExceeded, not as no answer.
  double timeout = args->Seconds("timeout", kCallTimeoutSeconds, 0.1, 300);
  if (Err err = args->Check({"timeout", "token-file"})) return Fail(*err);
  std::string token;
  if (args->Has("token-file")) {
    auto [read, err] = ReadToken(args->Str("token-file", ""));
    if (err) return Fail(*err);
    token = std::move(read);
  }
  const auto& words = args->Positional();
  if (words.size() < 2) return Fail("usage: call URL METHOD [PARAM...]");
  WsUrl url;
  if (Err err = ParseWsUrl(words[0], url)) return Fail(*err);
  // The words after the method become its parameters, in order; with just two words the list is
  // empty.
  std::string message = JsonRpcCall(words[1], {words.begin() + 2, words.end()});

  asio::io_context ctx(1);
  std::string reply;
  asio::co_spawn(ctx, OneCall(url, token, message, reply, error), asio::detached);
  // Runs the call on this thread and returns when OneCall is done or the time is up, whichever
  // comes first.
  ctx.run_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout)));
  // OneCall leaves either a reply or an error behind. With both empty, the call was still under
  // way at the time limit, or the answer had no content.
  if (reply.empty()) {
    char within[32];
    std::snprintf(within, sizeof within, "%g", timeout);
    return Fail(error.empty() ? std::string("no answer within ") + within + " s" : error);
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace tavrin::bench
