// Decoding one request envelope and encoding its result response: the gateway's own work per
// message, without the network.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "server/message.h"

namespace {

// Times DecodeRequest and EncodeResponse on fixed in-memory envelopes, together and separately.
// The encode-only cases decode one request before the timed loop and point the response at its ID,
// so the request must outlive each response. One output string is reused throughout a benchmark,
// which keeps repeated allocation out of most iterations.
constexpr std::string_view kRequest =
    R"({"protocol":"jsonrpc","id":17,"body":{"method":"user.get","params":["42","full"]}})";
// The value of "result" is a string that itself holds JSON text, so its inner quotes are escaped.
const std::string kResult = R"({"result":"{\"id\":42,\"name\":\"Ada\"}"})";

void BM_DecodeEncode(benchmark::State& state) {
  tavrin::server::Request request;
  std::string out;
  for (auto _ : state) {
    // Clears what the previous iteration decoded; the cost of this reset is part of the measured
    // time.
    request = {};
    if (auto err = tavrin::server::DecodeRequest(kRequest, request)) {
      state.SkipWithError(err->c_str());
      break;
    }
    out.clear();  // keeps its capacity across iterations
    // The last two pointers are the error and the result; each benchmark here sets exactly one of
    // them.
    tavrin::server::Response response{request.Protocol, request.ID ? &*request.ID : nullptr,
                                      nullptr, &kResult};
    if (auto err = tavrin::server::EncodeResponse(response, out)) {
      state.SkipWithError(err->c_str());
      break;
    }
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the bytes in out as observed, so the writes can't be optimized
    // away.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEncode);

void BM_Decode(benchmark::State& state) {
  tavrin::server::Request request;
  for (auto _ : state) {
    request = {};
    auto err = tavrin::server::DecodeRequest(kRequest, request);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(request.Body);
  }
}
BENCHMARK(BM_Decode);

void BM_EncodeResult(benchmark::State& state) {
  tavrin::server::Request request;
  tavrin::server::DecodeRequest(kRequest, request);
  std::string out;
  for (auto _ : state) {
    out.clear();
    // ID is dereferenced without a test, which relies on kRequest carrying an id, here 17.
    tavrin::server::Response response{request.Protocol, &*request.ID, nullptr, &kResult};
    auto err = tavrin::server::EncodeResponse(response, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeResult);

void BM_EncodeError(benchmark::State& state) {
  tavrin::server::Request request;
  tavrin::server::DecodeRequest(R"({"protocol":"none","id":1,"body":null})", request);
  // Built once outside the loop, so only encoding the error is timed, not creating it.
  tavrin::protocol::Error error = tavrin::protocol::NewError(-32601, "protocol not supported");
  std::string out;
  for (auto _ : state) {
    out.clear();
    tavrin::server::Response response{request.Protocol, &*request.ID, &error, nullptr};
    auto err = tavrin::server::EncodeResponse(response, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeError);

}  // namespace

BENCHMARK_MAIN();
