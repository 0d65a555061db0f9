#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/cpus.hpp"

using namespace talvex::core;

TEST(UsableCpus, AQuotaAllowsItsShareOfAPeriodRoundedUp) {
  struct Case {
    const char* cpu_max;
    int cpus, expected;
  };
  const Case cases[] = {
      {"max 100000", 8, 8},    {"200000 100000", 8, 2}, {"150000 100000", 8, 2}, {"50000 100000", 8, 1},
      {"1 100000", 64, 1},     {"400000 100000", 2, 2}, {"-1 100000", 8, 8},     {"0 100000", 8, 8},
      {"200000 0", 8, 8},      {"", 8, 8},              {" ", 8, 8},             {"junk", 8, 8},
      {"200000", 8, 8},        {"1e300 1", 8, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(cpus_within_quota(c.cpu_max, c.cpus), c.expected) << '"' << c.cpu_max << '"';
}

namespace {

// A directory tree removed when the test ends.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cpus-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
  }
  ~TempTree() { std::filesystem::remove_all(root_); }
  void write(const std::string& file, const std::string& text) const {
    const std::filesystem::path path = root_ + file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text << '\n';
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace

TEST(UsableCpus, TheSmallestQuotaFromTheCgroupUpToTheRootHolds) {
  TempTree v2, v1;
  v2.write("/cpu.max", "max 100000");
  v2.write("/pod/cpu.max", "300000 100000");
  v2.write("/pod/box/cpu.max", "max 100000");
  v2.write("/wide/cpu.max", "max 100000");
  v2.write("/wide/narrow/cpu.max", "100000 100000");
  v1.write("/pod/cpu.cfs_quota_us", "250000");
  v1.write("/pod/cpu.cfs_period_us", "100000");
  v1.write("/pod/box/cpu.cfs_quota_us", "-1");
  v1.write("/pod/box/cpu.cfs_period_us", "100000");
  EXPECT_EQ(cpus_within_cgroup(v2.root(), "/pod/box", false, 16), 3);
  EXPECT_EQ(cpus_within_cgroup(v2.root(), "/pod/box/", false, 16), 3);
  EXPECT_EQ(cpus_within_cgroup(v2.root(), "/wide/narrow", false, 16), 1);
  EXPECT_EQ(cpus_within_cgroup(v2.root(), "/pod/box", false, 2), 2);
  EXPECT_EQ(cpus_within_cgroup(v1.root(), "/pod/box", true, 16), 3);
  // No cgroup, one that is not there, or one outside the mount: the CPUs as they are.
  for (const char* path : {"", "/", "/missing/group", "/../outside", "relative"}) {
    EXPECT_EQ(cpus_within_cgroup(v2.root(), path, false, 16), 16) << '"' << path << '"';
  }
}

TEST(UsableCpus, ArePinnedToTheAffinityMask) {
  const int all = usable_cpus();
  EXPECT_GE(all, 1);
  // A thread pinned to one CPU of the mask may use that one alone.
  int pinned = 0;
  std::thread([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    int first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    CPU_ZERO(&mask);
    CPU_SET(first, &mask);
    ASSERT_EQ(sched_setaffinity(0, sizeof mask, &mask), 0);
    pinned = usable_cpus();
  }).join();
  EXPECT_EQ(pinned, 1);
}

// The quota is found through the mounts the process sees, as a container runtime lays them
// out: the unified hierarchy, the first version's cpu controller (alone or with cpuacct),
// and a mount that shows the process's own cgroup at its mount point.
TEST(UsableCpus, QuotasAreReadWhereTheHierarchiesAreMounted) {
  TempTree fs;
  fs.write("/sys/fs/cgroup/pod/box/cpu.max", "200000 100000");
  fs.write("/v1/cpu,cpuacct/pod/cpu.cfs_quota_us", "150000");
  fs.write("/v1/cpu,cpuacct/pod/cpu.cfs_period_us", "100000");
  fs.write("/container/cpu.max", "300000 100000");
  const std::string unified = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  const std::string first = "31 25 0:27 / /v1/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n";
  const std::string other = "32 25 0:28 / /v1/memory rw - cgroup cgroup rw,memory\n";
  const std::string own_root = "33 25 0:26 /kubepods/pod1 /container rw - cgroup2 cgroup2 rw\n";
  struct Case {
    std::string mountinfo, cgroups;
    int expected;
  };
  const Case cases[] = {
      {unified, "0::/pod/box\n", 2},
      {unified + first + other, "2:memory:/pod\n1:cpu,cpuacct:/pod\n0::/pod/box\n", 2},
      {first + other, "2:memory:/pod/box\n1:cpu,cpuacct:/pod\n", 2},  // 1.5 CPUs, rounded up
      {other, "2:memory:/pod\n", 16},                                // no hierarchy with a quota
      {own_root, "0::/kubepods/pod1\n", 3},                           // the mount shows the own cgroup
      {own_root, "0::/kubepods/pod1/inner\n", 3},
      {"", "0::/pod/box\n", 16},
      {unified, "", 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpus_within_cgroups(c.mountinfo, c.cgroups, fs.root(), 16), c.expected) << c.mountinfo << c.cgroups;
  }
}
