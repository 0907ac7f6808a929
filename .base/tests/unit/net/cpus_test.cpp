// Sizing threads by the CPUs the process may use: cgroup v2 quotas from fixture trees.

#include "net/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace tavrin::net {
namespace {

CpuFiles Fixture(const std::string& name) {
  std::string dir = std::string(TAVRIN_CPU_FIXTURES) + "/" + name;
  return CpuFiles{dir + "/mountinfo", dir + "/cgroup", dir};
}

TEST(CgroupCpuQuota, ReadsTheTightestQuotaRoundedUp) {
  struct Case {
    std::string fixture;
    std::optional<unsigned> cpus;
  };
  const Case cases[] = {
      {"leaf", 2},        // 1.5 CPUs in the leaf, the parent unlimited
      {"parent", 1},      // the parent's 1 CPU binds its 4-CPU child
      {"unlimited", {}},  // "max" everywhere
      {"hybrid", 1},      // v2 mounted beside v1; half a CPU is still one thread
      {"v1", {}},         // no cgroup2 mounted
      {"garbled", {}},    // an unreadable cpu.max is no limit
      {"missing", {}},    // no files at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CgroupCpuQuota(Fixture(c.fixture)), c.cpus) << c.fixture;
  }
}

TEST(UsableCpus, IsTheAffinityMaskCappedByTheQuota) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  unsigned mask = static_cast<unsigned>(CPU_COUNT(&set));
  EXPECT_EQ(UsableCpus(Fixture("missing")), mask);
  EXPECT_EQ(UsableCpus(Fixture("parent")), 1u);
  EXPECT_EQ(UsableCpus(Fixture("leaf")), std::min(mask, 2u));
  EXPECT_LE(UsableCpus(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(UsableCpus, FollowsANarrowedMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  // On a thread of its own: the mask is per thread and the test's own stays untouched.
  unsigned seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) seen = UsableCpus(Fixture("missing"));
  }).join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace tavrin::net
