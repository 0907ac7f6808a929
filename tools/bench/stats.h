#pragma once

// Round-trip histograms and the result record every subcommand prints.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin::bench {

// Log-linear histogram of nanosecond values: exact below 128 ns, then 64 steps per power
// of two (under 1.6 % error); no allocation while recording.
class Histogram {
 public:
  void Record(int64_t ns);
  void Merge(const Histogram& other);
  int64_t Count() const { return count_; }
  // The value at quantile q in [0, 1], in nanoseconds; 0 when empty.
  double Quantile(double q) const;
  double Mean() const { return count_ ? static_cast<double>(sum_) / count_ : 0; }
  int64_t Max() const { return max_; }

 private:
  static constexpr int kBuckets = 128 + 40 * 64;
  static int Index(uint64_t v);
  static double Mid(int index);

  std::array<int64_t, kBuckets> buckets_{};
  int64_t count_ = 0;
  int64_t sum_ = 0;
  int64_t max_ = 0;
};

// Ordered key/value results, printed as one JSON object or as aligned text.
class Report {
 public:
  using Value = std::variant<int64_t, double, std::string>;
  void Add(std::string key, Value value) { fields_.emplace_back(std::move(key), std::move(value)); }
  // p50, p90, p99, p99.9, mean and max of `h`, in microseconds, under `prefix`.
  void AddLatency(const std::string& prefix, const Histogram& h);
  std::string JSON() const;
  std::string Text() const;
  void Print(bool json) const;

 private:
  std::vector<std::pair<std::string, Value>> fields_;
};

// CPU seconds used so far by this process and, when `pid` > 0, by that one (-1 when it
// cannot be read), taken at the edges of a measured window.
struct CpuMark {
  double self = 0;
  double other = -1;
};
CpuMark MarkCpu(int64_t pid);

// The resident memory of process `pid` in KiB; -1 when it cannot be read.
int64_t ReadRssKb(int64_t pid);

// Adds the window's CPU: cpu_s and cpu_share (of `threads` cores, at most the CPUs this
// process may use), and server_cpu_s when a server pid was marked.
void AddCpu(Report& report, const CpuMark& from, const CpuMark& to, double window, int threads);

}  // namespace tavrin::bench
