#pragma once

// How many CPUs the process may run on, for sizing its threads.

#include <optional>
#include <string>

namespace tavrin::net {

// Where the cgroup v2 quota is read from; tests point these at fixture files.
struct CpuFiles {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string cgroup = "/proc/self/cgroup";
  // Put before the cgroup2 mount point found in `mountinfo`.
  std::string root;
};

// The CPUs of the affinity mask, capped by the cgroup v2 cpu.max quota rounded up; at
// least 1. hardware_concurrency counts every CPU of the machine, even under taskset or a
// container's quota.
unsigned UsableCpus(const CpuFiles& files = {});

// The tightest cpu.max quota from the process's cgroup up to the root, in CPUs rounded up;
// none when no level sets one or cgroup v2 is not mounted.
std::optional<unsigned> CgroupCpuQuota(const CpuFiles& files);

}  // namespace tavrin::net
