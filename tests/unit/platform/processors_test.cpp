#include "platform/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

using kv::testing::spit;

class CgroupQuotaTest : public kv::testing::TempDirTest {
 protected:
  // A system tree below the test's directory: the given files, by absolute path.
  std::string Tree(const std::map<std::string, std::string>& files) {
    std::string root = (dir() / "root").string();
    for (const auto& [path, text] : files) spit(root + path, text);
    return root;
  }
};

constexpr const char* kV2Mounts =
    "25 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n"
    "30 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";

constexpr const char* kV1Mounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:14 - cgroup "
    "cgroup rw,cpu,cpuacct\n"
    "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST_F(CgroupQuotaTest, ReadsTheQuotaOfTheProcessGroupAndTheGroupsAboveIt) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<double> want;
  };
  const std::string v2Group = "0::/system.slice/kel-varda.service\n";
  const Case cases[] = {
      {"v2 quota on the process's own group",
       {{"/proc/self/cgroup", v2Group},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/system.slice/kel-varda.service/cpu.max", "400000 100000\n"}},
       4.0},
      {"v2 without a quota",
       {{"/proc/self/cgroup", v2Group},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/system.slice/kel-varda.service/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota on a parent group, a looser one below",
       {{"/proc/self/cgroup", v2Group},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/system.slice/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/system.slice/kel-varda.service/cpu.max", "800000 100000\n"}},
       1.5},
      {"v2 in a container with a group namespace: its group is the mount's root",
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", "1035 1030 0:26 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2.0},
      {"v2 in a container given only its own group, mounted at the mount point",
       {{"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/proc/self/mountinfo",
         "1035 1030 0:26 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2.0},
      {"v2 without namespaces: the group path includes the mount's root",
       {{"/proc/self/cgroup", "0::/docker/abc\n"},
        {"/proc/self/mountinfo",
         "1035 1030 0:26 /docker /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n"},
        {"/sys/fs/cgroup/abc/cpu.max", "300000 100000\n"}},
       3.0},
      {"v1 cpu controller with a quota",
       {{"/proc/self/cgroup", "12:cpuset:/\n4:cpu,cpuacct:/user.slice\n0::/user.slice\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
       2.5},
      {"v1 quota of -1 is none",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/user.slice\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 controller beside an unrelated v2 hierarchy that has a cpu.max",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n0::/\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/cpu.max", "100000 100000\n"}},
       1.0},
      {"a mount point with a blank, escaped",
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", "25 30 0:22 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/my cgroup/a/cpu.max", "50000 100000\n"}},
       0.5},
      {"no cgroup files at all", {}, std::nullopt},
      {"garbage in cpu.max",
       {{"/proc/self/cgroup", v2Group},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/system.slice/kel-varda.service/cpu.max", "lots 100000\n"}},
       std::nullopt},
      {"group not below the mount's root",
       {{"/proc/self/cgroup", "0::/elsewhere\n"},
        {"/proc/self/mountinfo", "25 30 0:22 /docker /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir() / "root");
    const std::string root = Tree(c.files);
    EXPECT_EQ(CgroupProcessorQuota(root), c.want);
  }
}

TEST(ProcessorLimitsTest, TakesTheTighterOfAffinityAndQuotaRoundedUp) {
  struct Case {
    std::optional<unsigned> affinity;
    std::optional<double> quota;
    unsigned machine;
    unsigned want;
  };
  const Case cases[] = {
      {4, std::nullopt, 15, 4},  {std::nullopt, std::nullopt, 15, 15},
      {15, 4.0, 15, 4},          {15, 1.5, 15, 2},
      {2, 8.0, 15, 2},           {std::nullopt, 0.25, 15, 1},
      {std::nullopt, 3.0, 0, 1}, {std::nullopt, std::nullopt, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "affinity " << c.affinity.value_or(0) << " quota "
                                      << c.quota.value_or(0) << " machine " << c.machine);
    EXPECT_EQ(CombineProcessorLimits(c.affinity, c.quota, c.machine), c.want);
  }
}

#if defined(__linux__)
TEST(ProcessorLimitsTest, FollowsThisProcessAffinityMask) {
  cpu_set_t old;
  ASSERT_EQ(::sched_getaffinity(0, sizeof old, &old), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &old)) first = i;
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Threads take the mask of the one that starts them; this test changes only its own.
  std::thread([&] {
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(AffinityProcessors(), 1u);
    EXPECT_EQ(UsableProcessors(), 1u);
  }).join();
  EXPECT_EQ(AffinityProcessors(), static_cast<unsigned>(CPU_COUNT(&old)));
}
#endif

}  // namespace
}  // namespace kv::platform
