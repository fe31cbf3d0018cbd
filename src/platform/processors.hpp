#pragma once

#include <optional>
#include <string>

namespace kv::platform {

// How many processors this process may keep busy at once: those its affinity mask lets it
// run on, fewer when its control group's processor quota allows less time than that (a
// quota of 1.5 processors counts as 2), and never less than 1. Where the system tells
// neither, the machine's count.
unsigned UsableProcessors();

// The processor quota of this process's control groups, in processors (quota over period,
// the tightest of its group and the groups above it, in cgroup v2 `cpu.max` and cgroup v1
// `cpu.cfs_quota_us` / `cpu.cfs_period_us`); nullopt when none is set or none can be read.
// Reads /proc/self/cgroup, /proc/self/mountinfo and the groups' files below `root` ("/" for
// the running system; a prepared tree in tests).
std::optional<double> CgroupProcessorQuota(const std::string& root);

// The processors of this process's affinity mask; nullopt where the system does not say.
std::optional<unsigned> AffinityProcessors();

// The count UsableProcessors gives for an affinity count and a quota (each nullopt when
// unknown), with `machine` for when both are.
unsigned CombineProcessorLimits(std::optional<unsigned> affinity, std::optional<double> quota,
                                unsigned machine);

}  // namespace kv::platform
