// The latency histogram and the JSON figures of a run.

#include "stats.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cmath>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "commons/json/json.h"

namespace tavrin::bench {

// Picks the bucket from the highest set bit and the six bits after it. For v = 1000, msb is 9 and
// shift 3, 1000 >> 3 is 125, and the index is 128 + 2 * 64 + 61 = 317, the bucket of 1000 to 1007.
int Histogram::Index(uint64_t v) {
  if (v < 128) return static_cast<int>(v);
  int msb = 63 - std::countl_zero(v);
  int shift = msb - 6;  // v >> shift lies in [64, 128)
  int index = 128 + (shift - 1) * 64 + static_cast<int>((v >> shift) - 64);
  // Values from 2^47 ns up, about 39 hours, share the last bucket.
  return std::min(index, kBuckets - 1);
}

// The inverse of Index, giving the middle of the bucket: 317 leads back to shift 3 and top 125, so
// 1000 plus half the width of 8 makes 1004. The two must change together.
double Histogram::Mid(int index) {
  if (index < 128) return index;
  int shift = (index - 128) / 64 + 1;
  uint64_t top = static_cast<uint64_t>((index - 128) % 64 + 64);
  return static_cast<double>(top << shift) + static_cast<double>(uint64_t{1} << shift) / 2;
}

void Histogram::Record(int64_t ns) {
  // A negative time counts as 0 rather than being dropped, so count_ matches the number of calls.
  uint64_t v = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  ++buckets_[Index(v)];
  ++count_;
  sum_ += static_cast<int64_t>(v);
  max_ = std::max(max_, static_cast<int64_t>(v));
}

void Histogram::Merge(const Histogram& other) {
  for (int i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  max_ = std::max(max_, other.max_);
}

double Histogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  // The rank is the position in sorted order, rounded up: q = 0.5 of 5 values asks for the 3rd.
  // The clamp makes q = 0 mean the first value.
  auto rank = static_cast<int64_t>(std::ceil(q * static_cast<double>(count_)));
  rank = std::clamp<int64_t>(rank, 1, count_);
  int64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // The middle of a bucket can lie above everything recorded: a single value of 1000 sits in a
    // bucket whose middle is 1004, and the cap brings it back to 1000.
    if (seen >= rank) return std::min(Mid(i), static_cast<double>(max_));
  }
  return static_cast<double>(max_);
}

void Report::AddLatency(const std::string& prefix, const Histogram& h) {
  Add(prefix + "p50_us", h.Quantile(0.50) / 1e3);
  Add(prefix + "p90_us", h.Quantile(0.90) / 1e3);
  Add(prefix + "p99_us", h.Quantile(0.99) / 1e3);
  Add(prefix + "p999_us", h.Quantile(0.999) / 1e3);
  Add(prefix + "mean_us", h.Mean() / 1e3);
  Add(prefix + "max_us", static_cast<double>(h.Max()) / 1e3);
}

namespace {

std::string Format(const Report::Value& value) {
  if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&value)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", *d);
    return buf;
  }
  return std::get<std::string>(value);
}

}  // namespace

std::string Report::JSON() const {
  std::string out = "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ',';
    json::AppendString(out, fields_[i].first);
    out += ':';
    const Value& value = fields_[i].second;
    if (auto* s = std::get_if<std::string>(&value)) {
      json::AppendString(out, *s);
    } else {
      out += Format(value);
    }
  }
  out += '}';
  return out;
}

std::string Report::Text() const {
  size_t width = 0;
  for (const auto& field : fields_) width = std::max(width, field.first.size());
  std::string out;
  for (const auto& [key, value] : fields_) {
    out += key;
    // Values line up two columns past the longest key: with a width of 5, a key of 3 letters gets
    // 4 spaces.
    out.append(width + 2 - key.size(), ' ');
    out += Format(value);
    out += '\n';
  }
  return out;
}

void Report::Print(bool json) const {
  std::string text = json ? JSON() + "\n" : Text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

// utime + stime of every thread of `pid`, from /proc/PID/stat (after the command's
// parenthesis, which may hold spaces).
double ProcessCpu(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last parenthesis is taken because the command name may itself contain one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i) {
    // Counting starts at the state, the third field of the line, so indexes 11 and 12 are fields
    // 14 and 15, utime and stime. At 100 ticks a second, 250 ticks make 2.5 s.
    if (i == 11 || i == 12) ticks += std::stod(field);
  }
  static const double perSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ticks / perSecond;
}

}  // namespace

int64_t ReadRssKb(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stoll skips the blanks after the colon and stops at the unit. A process that is gone yields
    // no lines, so the result is -1.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

CpuMark MarkCpu(int64_t pid) {
  CpuMark mark;
  rusage self{};
  if (getrusage(RUSAGE_SELF, &self) == 0)
    mark.self = Seconds(self.ru_utime) + Seconds(self.ru_stime);
  if (pid > 0) mark.other = ProcessCpu(pid);
  return mark;
}

void AddCpu(Report& report, const CpuMark& from, const CpuMark& to, double window, int threads) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : threads;
  // Cores the process cannot use do not count: 8 threads on 4 usable CPUs make 4 cores, and 10 s
  // of CPU in a 5 s window is then a share of 0.5.
  int cores = std::max(1, std::min(threads, usable));
  double used = to.self - from.self;
  report.Add("cpu_s", used);
  report.Add("cpu_cores", static_cast<int64_t>(cores));
  report.Add("cpu_share", window > 0 ? used / (window * cores) : 0.0);
  if (from.other >= 0 && to.other >= 0) report.Add("server_cpu_s", to.other - from.other);
}

}  // namespace tavrin::bench
