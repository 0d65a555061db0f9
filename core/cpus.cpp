#include "core/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvex::core {

namespace {

// CPUs in this thread's affinity mask, or 0 when it cannot be read.
int affinity_cpus() {
  // The mask's size follows the kernel's CPU count: grow the set until it fits.
  for (int size = 1024; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const int result = sched_getaffinity(0, bytes, set);
    const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (result == 0) return count;
    if (error != EINVAL) return 0;
  }
  return 0;
}

// The first line of a file, or "" when it cannot be read.
std::string first_line(const std::string& name) {
  std::ifstream file(name);
  std::string line;
  std::getline(file, line);
  return line;
}

// A cgroup's quota as cpu.max states it ("quota period", or "max period"), or "".
std::string quota_text(const std::string& directory, bool first_version) {
  if (!first_version) return first_line(directory + "/cpu.max");
  return first_line(directory + "/cpu.cfs_quota_us") + " " + first_line(directory + "/cpu.cfs_period_us");
}

// The cgroups of this process that can hold a CPU quota: the unified hierarchy's ("0::/path")
// and the first version's cpu controller's ("N:cpu,cpuacct:/path"), "" where there is none.
struct OwnCgroups {
  std::string unified, cpu_controller;
};

OwnCgroups own_cgroups() {
  OwnCgroups own;
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers == ",,") own.unified = path;
    if (controllers.find(",cpu,") != std::string::npos) own.cpu_controller = path;
  }
  return own;
}

}  // namespace

int cpus_within_quota(const std::string& cpu_max, int cpus) {
  std::istringstream in(cpu_max);
  double quota = 0, period = 0;
  if (!(in >> quota >> period) || !(quota > 0) || !(period > 0)) return cpus;  // "max …" or unreadable
  const double allowed = std::ceil(quota / period);
  return allowed < cpus ? std::max(1, static_cast<int>(allowed)) : cpus;
}

int cpus_within_cgroup(const std::string& root, const std::string& path, bool first_version, int cpus) {
  if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return cpus;
  std::string group = path;
  while (true) {
    cpus = cpus_within_quota(quota_text(root + (group == "/" ? "" : group), first_version), cpus);
    if (group == "/") return cpus;
    group.erase(std::max<std::size_t>(group.find_last_of('/'), 1));  // the parent: "/a/b" → "/a" → "/"
  }
}

int usable_cpus() {
  int cpus = affinity_cpus();
  if (cpus <= 0) cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const OwnCgroups own = own_cgroups();
  cpus = cpus_within_cgroup("/sys/fs/cgroup", own.unified, false, cpus);
  return cpus_within_cgroup("/sys/fs/cgroup/cpu", own.cpu_controller, true, cpus);
}

}  // namespace talvex::core
