#pragma once

#include <string>

namespace talvex::core {

// CPUs this process may run on: those of its CPU affinity mask (taskset, a container's
// cpuset), no more than its cgroup's CPU quota allows (a container's CPU limit), at least 1.
int usable_cpus();

// The CPUs that a cgroup cpu.max text ("quota period", or "max period" for no limit)
// allows: the quota over the period, rounded up; `cpus` when there is no valid limit, and
// never more than `cpus`.
int cpus_within_quota(const std::string& cpu_max, int cpus);

// `cpus` within the CPU quotas of cgroup `path` (as /proc/self/cgroup names it, "/a/b") and
// of every cgroup above it, read under `root`, the hierarchy's mount: cgroup2's cpu.max or,
// for the first version's cpu controller, cpu.cfs_quota_us and cpu.cfs_period_us.
int cpus_within_cgroup(const std::string& root, const std::string& path, bool first_version, int cpus);

// `cpus` within the CPU quotas of the process's cgroups: those that `cgroups` (the text of
// /proc/self/cgroup) names in each hierarchy that `mountinfo` (the text of
// /proc/self/mountinfo) shows mounted (cgroup2, and the first version's with the cpu
// controller), read at the mount points under `root` ("" for the file system as it is).
int cpus_within_cgroups(const std::string& mountinfo, const std::string& cgroups, const std::string& root, int cpus);

}  // namespace talvex::core
