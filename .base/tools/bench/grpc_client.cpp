// Direct exec calls to the development API server, over the same stub and dial as the
// gateway: N shared channels taken in turn, or a pool that behaves like the gateway's (one idle
// client at most, a new client and channel for every call that finds none idle).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>

#include "args.h"
#include "commands.h"
#include "server_grpc/server_grpc.h"
#include "stats.h"

namespace tavrin::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Backend {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<server_grpc::TavrinApiServerClient> stub;
};

// `longLived`: dialled as the gateway dials its shared channels, else as its pool does.
std::unique_ptr<Backend> NewBackend(const std::string& target, bool longLived = false) {
  auto b = std::make_unique<Backend>();
  b->channel = longLived ? server_grpc::DialLongLived(target) : server_grpc::Dial(target);
  b->stub = server_grpc::NewTavrinApiServerClient(b->channel);
  return b;
}

// Where callers take their backend from.
class Source {
 public:
  virtual ~Source() = default;
  virtual Backend* Get() = 0;
  virtual void Put(Backend* b) = 0;
  virtual int64_t Created() const { return 1; }
};

// N long-lived channels, each its own connection, taken round-robin call by call.
class SharedSource : public Source {
 public:
  SharedSource(const std::string& target, int64_t channels) {
    for (int64_t i = 0; i < channels; ++i) backends_.push_back(NewBackend(target, true));
  }
  Backend* Get() override {
    auto turn = next_.fetch_add(1, std::memory_order_relaxed);
    return backends_[turn % backends_.size()].get();
  }
  void Put(Backend*) override {}
  int64_t Created() const override { return static_cast<int64_t>(backends_.size()); }
  const std::vector<std::unique_ptr<Backend>>& All() const { return backends_; }

 private:
  std::vector<std::unique_ptr<Backend>> backends_;
  std::atomic<uint64_t> next_{0};
};

// The gateway's pool: idle queue of capacity 1; Get creates when none is idle; Put drops
// the client (closing its channel) when the queue is full.
class PoolSource : public Source {
 public:
  explicit PoolSource(std::string target)
      : target_(std::move(target)), idle_(NewBackend(target_)) {}
  ~PoolSource() override = default;

  Backend* Get() override {
    {
      std::lock_guard lock(mu_);
      if (idle_) return idle_.release();
    }
    ++created_;
    return NewBackend(target_).release();
  }
  void Put(Backend* b) override {
    std::unique_ptr<Backend> owned(b);
    {
      std::lock_guard lock(mu_);
      if (!idle_) {
        idle_ = std::move(owned);
        return;
      }
    }
    // Dropped outside the lock; the call that just ended keeps the channel alive until its
    // context goes.
  }
  int64_t Created() const override { return created_.load() + 1; }
  Backend* Idle() { return idle_.get(); }

 private:
  std::string target_;
  std::mutex mu_;
  std::unique_ptr<Backend> idle_;
  std::atomic<int64_t> created_{0};
};

struct Shared {
  Source* source = nullptr;
  ServerInput input;
  Clock::time_point measureFrom;
  Clock::time_point end;
  int64_t capPerCaller = 0;
  // Pause between a call's end (its client back in the pool) and the caller's next call, as
  // a WebSocket round trip puts one between two calls of a gateway client.
  std::chrono::microseconds gap{0};
  std::atomic<bool> abort{false};
  // Callbacks still running; the callers are destroyed only once none is.
  std::atomic<int64_t> inCallback{0};
  std::mutex mu;
  std::condition_variable cv;
  int64_t finished = 0;
};

struct Busy {
  explicit Busy(Shared& s) : s(s) { ++s.inCallback; }
  ~Busy() { --s.inCallback; }
  Shared& s;
};

// One sequential caller: the next call starts from the completion of the previous one.
class Caller {
 public:
  explicit Caller(Shared& s) : s_(s) {}

  void Start() { Next(); }

  Histogram rtt;
  int64_t inWindow = 0;
  int64_t total = 0;
  int64_t errors = 0;
  std::string lastError;

 private:
  void Next() {
    auto now = Clock::now();
    if (now >= s_.end || total >= s_.capPerCaller || s_.abort.load(std::memory_order_relaxed)) {
      std::lock_guard lock(s_.mu);
      ++s_.finished;
      s_.cv.notify_all();
      return;
    }
    Backend* b = s_.source->Get();
    auto start = Clock::now();
    b->stub->Exec(s_.input, [this, b, start](server_grpc::ExecResult result) {
      Busy busy(s_);
      auto done = Clock::now();
      s_.source->Put(b);
      ++total;
      if (result.error) {
        ++errors;
        lastError = result.error->Error();
      } else if (done >= s_.measureFrom && done <= s_.end) {
        rtt.Record(std::chrono::duration_cast<std::chrono::nanoseconds>(done - start).count());
        ++inWindow;
      }
      if (s_.gap.count() == 0) return Next();
      // Two alarms in turn: the one that fired is never re-armed from its own callback.
      auto& alarm = alarms_[total & 1];
      alarm = std::make_unique<::grpc::Alarm>();
      alarm->Set(std::chrono::system_clock::now() + s_.gap, [this](bool) {
        Busy busy(s_);
        Next();
      });
    });
  }

  Shared& s_;
  std::unique_ptr<::grpc::Alarm> alarms_[2];
};

bool WaitConnected(::grpc::Channel& channel, std::chrono::seconds limit) {
  return channel.WaitForConnected(std::chrono::system_clock::now() + limit);
}

}  // namespace

int RunGrpc(int argc, char** argv) {
  std::string error;
  const std::set<std::string> known = {"target", "mode",     "clients", "channels",  "method",
                                       "gap-us", "duration", "warmup",  "max-calls", "json"};
  auto args = Args::Parse(argc, argv, {"json"}, error);
  if (!args) {
    std::fprintf(stderr, "tavrin-bench: %s\n", error.c_str());
    return 2;
  }
  Endpoint endpoint;
  Err err = ParseHostPort(args->Str("target", "127.0.0.1:50051"), false, endpoint);
  std::string mode = args->Str("mode", "shared");
  int64_t clients = args->Int("clients", 1, 1, 4096);
  int64_t channels = args->Int("channels", 1, 1, 64);
  std::string method = args->Str("method", "echo.x");
  double duration = args->Seconds("duration", 5, 0.05, 600);
  double warmup = args->Seconds("warmup", 0.5, 0, 60);
  int64_t maxCalls = args->Int("max-calls", 100'000'000, 1, 10'000'000'000);
  int64_t gapUs = args->Int("gap-us", 0, 0, 1'000'000);
  bool json = args->Has("json");
  if (!err) err = args->Check(known);
  if (!err && mode != "shared" && mode != "pool") err = "--mode must be shared or pool";
  if (!err && mode == "pool" && args->Has("channels")) err = "--channels needs --mode shared";
  if (err) {
    std::fprintf(stderr, "tavrin-bench: %s\n", err->c_str());
    return 2;
  }
  std::string target = endpoint.ip.find(':') != std::string::npos
                           ? "[" + endpoint.ip + "]:" + std::to_string(endpoint.port)
                           : endpoint.ip + ":" + std::to_string(endpoint.port);

  Shared s;
  auto dot = method.find('.');
  s.input.set_target(method.substr(0, dot));
  if (dot != std::string::npos) {
    auto rest = method.substr(dot + 1);
    s.input.set_method(rest.substr(0, rest.find('.')));
  }
  for (const auto& p : args->Positional()) s.input.add_params(p);
  s.capPerCaller = std::max<int64_t>(1, (maxCalls + clients - 1) / clients);
  s.gap = std::chrono::microseconds(gapUs);

  std::unique_ptr<Source> source;
  std::vector<::grpc::Channel*> ready;
  if (mode == "shared") {
    auto shared = std::make_unique<SharedSource>(target, channels);
    for (const auto& b : shared->All()) ready.push_back(b->channel.get());
    source = std::move(shared);
  } else {
    auto pool = std::make_unique<PoolSource>(target);
    ready.push_back(pool->Idle()->channel.get());
    source = std::move(pool);
  }
  for (auto* channel : ready) {
    if (!WaitConnected(*channel, std::chrono::seconds(10))) {
      std::fprintf(stderr, "tavrin-bench: cannot connect to %s\n", target.c_str());
      return 1;
    }
  }
  s.source = source.get();

  std::vector<std::unique_ptr<Caller>> callers;
  for (int64_t i = 0; i < clients; ++i) callers.push_back(std::make_unique<Caller>(s));
  auto start = Clock::now();
  s.measureFrom =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  s.end = s.measureFrom +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  for (auto& c : callers) c->Start();
  std::this_thread::sleep_until(s.measureFrom);
  CpuMark cpuFrom = MarkCpu(0);
  std::this_thread::sleep_until(s.end);
  CpuMark cpuTo = MarkCpu(0);
  bool allDone;
  {
    std::unique_lock lock(s.mu);
    // Calls have no deadline of their own; a stuck one is bounded here.
    allDone = s.cv.wait_until(lock, s.end + std::chrono::seconds(10),
                              [&] { return s.finished == clients; });
  }
  auto finished = std::min(Clock::now(), s.end);
  if (!allDone) {
    std::fprintf(stderr, "tavrin-bench: calls still pending after the deadline\n");
    std::fflush(stderr);
    std::_Exit(1);  // pending callbacks still reference the callers
  }

  Histogram rtt;
  int64_t inWindow = 0, total = 0, errors = 0;
  std::string lastError;
  for (auto& c : callers) {
    rtt.Merge(c->rtt);
    inWindow += c->inWindow;
    total += c->total;
    errors += c->errors;
    if (!c->lastError.empty()) lastError = c->lastError;
  }
  double window = std::chrono::duration<double>(finished - s.measureFrom).count();
  Report report;
  report.Add("mode", std::string("grpc"));
  report.Add("pool", mode);
  report.Add("target", target);
  report.Add("clients", clients);
  report.Add("gap_us", gapUs);
  report.Add("duration_s", window > 0 ? window : 0.0);
  report.Add("calls", inWindow);
  report.Add("calls_total", total);
  report.Add("calls_per_s", window > 0 ? static_cast<double>(inWindow) / window : 0.0);
  report.AddLatency("", rtt);
  // gRPC's completion threads do the work here; they are sized by the CPUs.
  AddCpu(report, cpuFrom, cpuTo, window, static_cast<int>(std::thread::hardware_concurrency()));
  report.Add("errors", errors);
  report.Add("channels_created", source->Created());
  if (!lastError.empty()) report.Add("last_error", lastError);
  report.Print(json);
  // The last callbacks may still be returning.
  auto until = Clock::now() + std::chrono::seconds(5);
  while (s.inCallback.load() > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  callers.clear();
  source.reset();
  return errors ? 1 : 0;
}

}  // namespace tavrin::bench
