#include "core/cpus.hpp"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace talvex::core {

namespace {

// CPUs in this thread's affinity mask, or 0 when it cannot be read (or the system has none).
int affinity_cpus() {
#ifdef __linux__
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
#endif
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

// The whole text of a file, or "" when it cannot be read.
std::string file_text(const std::string& name) {
  std::ifstream file(name);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Whether `item` is one of the comma-separated items of `list`.
bool listed(const std::string& list, const std::string& item) {
  return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

// A cgroup hierarchy that can hold a CPU quota: where it is mounted, the cgroup at the mount's
// root, and the first version's or the unified one.
struct Hierarchy {
  std::string mount_point, mount_root;
  bool first_version = false;
};

// The hierarchies of /proc/self/mountinfo's text: cgroup2 mounts, and the first version's
// mounts that carry the cpu controller ("… root mount-point options - cgroup cgroup rw,cpu,cpuacct").
std::vector<Hierarchy> cpu_hierarchies(const std::string& mountinfo) {
  std::vector<Hierarchy> found;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, field;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    if (!(fields >> type >> source >> options)) continue;
    if (type == "cgroup2") found.push_back({mount_point, root, false});
    if (type == "cgroup" && listed(options, "cpu")) found.push_back({mount_point, root, true});
  }
  return found;
}

// The process's cgroup in a hierarchy, from /proc/self/cgroup's text: the unified one's line
// is "0::/path", the first version's "N:cpu,cpuacct:/path"; "" when there is none.
std::string own_cgroup(const std::string& cgroups, bool first_version) {
  std::istringstream lines(cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const bool unified = line.compare(0, first, "0") == 0 && controllers.empty();
    if (first_version ? listed(controllers, "cpu") : unified) return line.substr(second + 1);
  }
  return "";
}

// The process's cgroup as a path below the mount point: a mount of a cgroup below the root
// (a container's own, as most runtimes mount it) shows that cgroup at its mount point.
std::string below_mount(const std::string& cgroup, const std::string& mount_root) {
  if (cgroup.empty() || mount_root == "/") return cgroup;
  if (cgroup == mount_root) return "/";
  if (cgroup.compare(0, mount_root.size() + 1, mount_root + "/") == 0) return cgroup.substr(mount_root.size());
  return "/";  // the mount shows some other part of the hierarchy: its own quota still holds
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

int cpus_within_cgroups(const std::string& mountinfo, const std::string& cgroups, const std::string& root, int cpus) {
  for (const Hierarchy& hierarchy : cpu_hierarchies(mountinfo)) {
    const std::string cgroup = below_mount(own_cgroup(cgroups, hierarchy.first_version), hierarchy.mount_root);
    cpus = cpus_within_cgroup(root + hierarchy.mount_point, cgroup, hierarchy.first_version, cpus);
  }
  return cpus;
}

int usable_cpus() {
  int cpus = affinity_cpus();
  if (cpus <= 0) cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
#ifdef __linux__
  cpus = cpus_within_cgroups(file_text("/proc/self/mountinfo"), file_text("/proc/self/cgroup"), "", cpus);
#endif
  return cpus;
}

}  // namespace talvex::core
