// The control group's CPU quota, read from a fake tree laid out per case.
#include "runtime/base/cpus.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace tamsel {
namespace {

// The cgroup-v2 mount of a container with its own cgroup namespace, and the
// cgroup-v1 cpu mount of one without (its root is the container's group).
const std::string kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// In a mountinfo line the fourth field is the mount's root within its hierarchy and the fifth the
// mount point. Here the root /docker/x matches the group path in most v1 cases, so that group's
// files are expected directly under the mount point, not under a further docker/x directory.
const std::string kV1Mount =
    "33 32 0:30 /docker/x /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n";

// Each expected value is quota divided by period: "200000 100000" gives 2.0, and 50000 over 100000
// in v1 gives 0.5. "max" in v2 and -1 in v1 mean no limit. Where several limits apply the smallest
// counts: for /a/b, with no limit of its own, the parent's 1.5 beats the 8.0 at the mount.
TEST(CgroupCPUQuota, ReadsTheLimitOfEitherLayout) {
  const struct Case {
    std::string name;
    // Paths must stay relative, because joining an absolute one to the root with the / operator
    // would discard the root and write to the real system path.
    std::map<std::string, std::string> files;  // path under the fake root → content
    // Compared exactly, which works because the quotients used here, such as 0.5 and 2.5, have
    // exact binary forms.
    std::optional<double> want;
  } cases[] = {
      {"no cgroup file", {}, std::nullopt},
      {"v2 quota",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2.0},
      {"v2 without a limit",
       {{"proc/self/cgroup", "0::/\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota of a group above the process's",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"proc/self/mountinfo", kV2Mount},
        {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"sys/fs/cgroup/a/cpu.max", "150000 100000\n"},
        {"sys/fs/cgroup/cpu.max", "800000 100000\n"}},
       1.5},
      {"v2 without the controller: no cpu.max",
       {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", kV2Mount}},
       std::nullopt},
      {"v1 quota, the mount's root being the container's group",
       {{"proc/self/cgroup", "12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n"},
        {"proc/self/mountinfo", kV1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       0.5},
      {"v1 without a limit",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/x\n"},
        {"proc/self/mountinfo", kV1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 controller named cpuacct only is not the cpu one",
       {{"proc/self/cgroup", "2:cpuacct:/\n"},
        {"proc/self/mountinfo", "34 32 0:31 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
        {"sys/fs/cgroup/cpuacct/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: v2 mounted without the controller, the quota in v1",
       {{"proc/self/cgroup", "1:cpu:/\n0::/\n"},
        {"proc/self/mountinfo",
         "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3.0},
      {"both layouts limit: the smaller wins",
       {{"proc/self/cgroup", "1:cpu:/\n0::/\n"},
        {"proc/self/mountinfo",
         "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/cpu.max", "100000 50000\n"}},
       2.0},
      {"a mount point with a space in it",
       {{"proc/self/cgroup", "0::/g\n"},
        {"proc/self/mountinfo", "30 23 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"cg root/g/cpu.max", "250000 100000\n"}},
       2.5},
      {"a group outside the mount's root is read at the mount",
       {{"proc/self/cgroup", "4:cpu:/elsewhere\n"},
        {"proc/self/mountinfo", kV1Mount},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test processes running at the same time apart; the cases of one run
    // share the path one after another.
    const auto root = std::filesystem::temp_directory_path() / ("cpus_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    // Needed for the case with no files, where the loop below creates nothing.
    std::filesystem::create_directories(root);
    for (const auto& [path, content] : c.files) {
      // An ofstream does not create missing directories, so the parents must exist first.
      std::filesystem::create_directories((root / path).parent_path());
      // The temporary stream closes at the end of the statement, so the content is on file before
      // the quota is read.
      std::ofstream(root / path) << content;
    }
    // A mismatch does not leave the loop, so the tree is still removed and the remaining cases
    // run.
    EXPECT_EQ(CgroupCPUQuota(root.string()), c.want);
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace tamsel
