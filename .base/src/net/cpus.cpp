// The CPUs the process may use: affinity mask and cgroup v2 quota.

#include "net/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::net {
namespace {

// Works out how many CPUs the process can really use, from its affinity mask and the cgroup v2
// limits above it. UsableCpus takes the mask's count and lowers it to what CgroupCpuQuota reports.
// That function finds the cgroup2 mount point and the process's own path in two proc files, then
// reads cpu.max at each level up to the root and keeps the smallest quota. Files that cannot be
// read or parsed yield an empty optional, which means no limit rather than an error.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs of spaces and tabs count as one separator, so no empty fields appear. The views point into
// `line`, whose text must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    // The last line may lack a newline. Stopping here matters, because npos + 1 wraps to 0 and the
    // loop would repeat forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The whole text must be digits: an empty string, a sign or trailing characters yield none.
std::optional<uint64_t> Number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "QUOTA PERIOD", or "max PERIOD" for none.
std::optional<unsigned> QuotaOf(std::string_view cpuMax) {
  auto f = Fields(cpuMax.substr(0, cpuMax.find('\n')));
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  auto quota = Number(f[0]);
  auto period = Number(f[1]);
  if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
  // Rounds up: "150000 100000" gives (150000 + 99999) / 100000 = 2 CPUs, and half a CPU gives 1.
  return static_cast<unsigned>(std::max<uint64_t>(1, (*quota + *period - 1) / *period));
}

// The mount point of the cgroup2 file system (field 5; the type follows the " - ").
std::optional<std::string> Cgroup2Mount(std::string_view mountinfo) {
  std::optional<std::string> found;
  ForEachLine(mountinfo, [&](std::string_view line) {
    if (found) return;
    // The number of optional fields before the separator varies, so the line is split there
    // instead of counting on to the type.
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) return;
    auto tail = Fields(line.substr(dash + 3));
    auto head = Fields(line.substr(0, dash));
    // In "30 23 0:26 / /mnt/cg rw - cgroup2 none rw" the tail starts with the type and head[4] is
    // "/mnt/cg". The first match wins.
    if (!tail.empty() && tail[0] == "cgroup2" && head.size() >= 5) found = std::string(head[4]);
  });
  return found;
}

// The unified hierarchy's entry of /proc/self/cgroup: "0::/path".
std::optional<std::string> UnifiedPath(std::string_view cgroup) {
  std::optional<std::string> found;
  ForEachLine(cgroup, [&](std::string_view line) {
    if (!found && line.starts_with("0::")) found = std::string(line.substr(3));
  });
  return found;
}

}  // namespace

std::optional<unsigned> CgroupCpuQuota(const CpuFiles& files) {
  auto mountinfo = ReadFile(files.mountinfo);
  auto cgroup = ReadFile(files.cgroup);
  if (!mountinfo || !cgroup) return std::nullopt;
  auto mount = Cgroup2Mount(*mountinfo);
  auto path = UnifiedPath(*cgroup);
  if (!mount || !path) return std::nullopt;
  std::optional<unsigned> tightest;
  // A parent's quota binds its children too.
  std::string dir = *path;
  for (;;) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // For "/a/b" this reads cpu.max in /a/b, then /a, then the mount point itself. A level without
    // the file is skipped.
    if (auto text = ReadFile(files.root + *mount + (dir == "/" ? "" : dir) + "/cpu.max")) {
      if (auto q = QuotaOf(*text)) tightest = std::min(tightest.value_or(*q), *q);
    }
    // The root level has been read by now, so the walk ends after it.
    if (dir.empty() || dir == "/") break;
    size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  return tightest;
}

unsigned UsableCpus(const CpuFiles& files) {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  // Used when the mask cannot be read; it may itself return 0, which the next two lines allow for.
  if (n == 0) n = std::thread::hardware_concurrency();
  // With 8 CPUs in the mask and a quota of 2 the result is 2; an unknown count takes the quota as
  // it is.
  if (auto quota = CgroupCpuQuota(files)) n = std::min(n == 0 ? *quota : n, *quota);
  return std::max(1u, n);
}

}  // namespace tavrin::net
