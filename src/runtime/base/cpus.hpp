// How many CPUs this process may use: the CPUs its affinity mask lets it run
// on, cut down to the CPU quota of its control group (a container's limit),
// whichever is smaller. The machine's own core count is only the fallback
// when the mask cannot be read.
#pragma once

#include <optional>
#include <string>

namespace tamsel {

// The CPU quota of the process's control group, in CPUs (1.5 for 150 ms of
// every 100 ms), or nullopt when no group limits it. Both layouts are read:
// cgroup v2's cpu.max ("max 100000" or "QUOTA PERIOD") and v1's
// cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: no limit), in the
// process's own group and every group above it up to the mount; the
// smallest limit found wins. `root` is prefixed to every path read
// (/proc/self/cgroup, /proc/self/mountinfo and the groups' files), so a test
// can lay out a fake tree; "" reads the real one.
std::optional<double> CgroupCPUQuota(const std::string& root = "");

// The CPUs the affinity mask allows, at least 1.
unsigned AffinityCPUs();

// AffinityCPUs(), cut down to the quota rounded up (a quota of 1.5 CPUs
// counts as 2), at least 1.
unsigned UsableCPUs();

}  // namespace tamsel
