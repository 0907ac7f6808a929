// tavrin-rpc-bench: latency of one jsonrpc Handle call through a warm pool to the development
// API server, next to direct gRPC calls of the same size from the same process. Concurrency
// 1. Starts its own tavrin-devserver on a free loopback port.

#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/json/json.h"
#include "devserver/spawn.h"
#include "protocol/jsonrpc/rpc.h"
#include "server_grpc/server_grpc.grpc.pb.h"
#include "server_grpc/server_grpc.h"

namespace {

using namespace tavrin;
using clock_type = std::chrono::steady_clock;

std::unique_ptr<devserver::Process> backendProcess;

const std::string& backend() {
  static const std::string address = [] {
    backendProcess = devserver::Process::Start(TAVRIN_DEVSERVER);
    if (!backendProcess) std::abort();
    return backendProcess->Address();
  }();
  return address;
}

// Waits for one completion on another thread without a lock.
struct waiter {
  std::atomic<bool> done{false};
  void signal() {
    done.store(true, std::memory_order_release);
    done.notify_one();
  }
  void wait() {
    done.wait(false, std::memory_order_acquire);
    done.store(false, std::memory_order_relaxed);
  }
};

// Times every iteration and reports the median and the 99th percentile in microseconds.
class latencies {
 public:
  explicit latencies(benchmark::State& state) : state_(state) { samples_.reserve(1 << 16); }
  void add(clock_type::duration d) {
    samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  ~latencies() {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    state_.counters["p50_us"] = samples_[samples_.size() / 2];
    state_.counters["p99_us"] = samples_[std::min(samples_.size() - 1, samples_.size() * 99 / 100)];
  }

 private:
  benchmark::State& state_;
  std::vector<double> samples_;
};

ServerInput echoInput(size_t size) {
  ServerInput input;
  input.set_target("echo");
  input.set_method("x");
  input.add_params(std::string(size, 'a'));
  return input;
}

std::string echoBody(size_t size) {
  std::string body = "{\"method\":\"echo.x\",\"params\":[";
  json::AppendString(body, std::string(size, 'a'));
  body += "]}";
  return body;
}

void BM_DirectSync(benchmark::State& state) {
  auto stub = TavrinApiServer::NewStub(server_grpc::Dial(backend()));
  const ServerInput input = echoInput(size_t(state.range(0)));
  latencies lat(state);
  for (auto _ : state) {
    auto start = clock_type::now();
    grpc::ClientContext context;
    ServerOutput output;
    auto status = stub->exec(&context, input, &output);
    lat.add(clock_type::now() - start);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
}

void BM_DirectCallback(benchmark::State& state) {
  auto stub = TavrinApiServer::NewStub(server_grpc::Dial(backend()));
  const ServerInput input = echoInput(size_t(state.range(0)));
  waiter w;
  latencies lat(state);
  for (auto _ : state) {
    auto start = clock_type::now();
    grpc::ClientContext context;
    ServerOutput output;
    grpc::Status status;
    stub->async()->exec(&context, &input, &output, [&](grpc::Status s) {
      status = std::move(s);
      w.signal();
    });
    w.wait();
    lat.add(clock_type::now() - start);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
  }
}

void BM_Stub(benchmark::State& state) {
  auto client = server_grpc::NewTavrinApiServerClient(server_grpc::Dial(backend()));
  const ServerInput input = echoInput(size_t(state.range(0)));
  waiter w;
  latencies lat(state);
  for (auto _ : state) {
    auto start = clock_type::now();
    bool ok = false;
    client->Exec(input, [&](server_grpc::ExecResult r) {
      ok = !r.error;
      w.signal();
    });
    w.wait();
    lat.add(clock_type::now() - start);
    if (!ok) state.SkipWithError("exec failed");
  }
}

void BM_Handle(benchmark::State& state) {
  // One handler for the whole run, as in the gateway.
  static auto handler = jsonrpc::NewHandlerWithAddress(backend()).first;
  const std::string body = echoBody(size_t(state.range(0)));
  waiter w;
  bool ok = false;
  auto done = [&](protocol::HandleResult r) {
    ok = !r.error;
    w.signal();
  };
  for (int i = 0; i < 100; ++i) {  // warm the pool's client
    handler->Handle(body, done);
    w.wait();
  }
  latencies lat(state);
  for (auto _ : state) {
    auto start = clock_type::now();
    handler->Handle(body, done);
    w.wait();
    lat.add(clock_type::now() - start);
    if (!ok) state.SkipWithError("handle failed");
  }
}

// The handler's own work on the body, without the network.
void BM_DecodeRequest(benchmark::State& state) {
  const std::string body = echoBody(size_t(state.range(0)));
  for (auto _ : state) {
    jsonrpc::Request request;
    benchmark::DoNotOptimize(jsonrpc::DecodeRequest(body, request));
  }
}

void BM_EncodeResponse(benchmark::State& state) {
  const jsonrpc::Response response{std::string(size_t(state.range(0)), 'a')};
  for (auto _ : state) {
    std::string out;
    jsonrpc::EncodeResponse(response, out);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_DecodeRequest)->Arg(16)->Arg(1024)->Arg(16384);
BENCHMARK(BM_EncodeResponse)->Arg(16)->Arg(1024)->Arg(16384);

#define SIZES Arg(16)->Arg(1024)->Arg(16384)->UseRealTime()->MinTime(2.0)
BENCHMARK(BM_DirectSync)->SIZES;
BENCHMARK(BM_DirectCallback)->SIZES;
BENCHMARK(BM_Stub)->SIZES;
BENCHMARK(BM_Handle)->SIZES;

// With TAVRIN_BENCH_FIXED set, fixed-count runs of 200 and 1200 calls are added ("fixed/...");
// under `valgrind --tool=callgrind` the difference of two runs is the client's instruction
// count of 1000 calls, a measure that load on the machine does not disturb.
void registerFixed() {
  const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {
      {"DirectCallback", BM_DirectCallback}, {"Stub", BM_Stub}, {"Handle", BM_Handle}};
  for (auto [name, fn] : runs) {
    for (int count : {200, 1200}) {
      for (int size : {16, 1024, 16384}) {
        std::string label =
            std::string("fixed/") + name + "/" + std::to_string(size) + "/" + std::to_string(count);
        benchmark::RegisterBenchmark(label.c_str(), fn)->Arg(size)->Iterations(count);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::getenv("TAVRIN_BENCH_FIXED")) registerFixed();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
