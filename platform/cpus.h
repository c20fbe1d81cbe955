// How many CPUs this process may run on: its affinity mask, which a task set or a
// container's CPU set narrows, not the machine's count, and its cgroup's CPU quota; and the
// stacks of the threads run on them.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// At least 1: the CPUs of the affinity mask, no more than the cgroup's quota allows.
unsigned availableCpus() noexcept;

// The CPUs a cgroup CPU quota allows, rounded up; 0 when none is set. The tightest over the
// groups listed in `selfCgroup` (a /proc/PID/cgroup file) and the groups above them, the
// cgroup file systems mounted under `root`: v2's cpu.max ("150000 100000", "max 100000") and
// v1's cpu.cfs_quota_us over cpu.cfs_period_us (-1: none).
unsigned quotaCpus(const std::string& selfCgroup, const std::string& root);

// Gives the threads started from now on (std::thread's too) stacks of `bytes`, in place of
// the stack limit's size (8 MiB of address space each, as a rule). False when it cannot be set.
bool setThreadStack(std::size_t bytes) noexcept;
// The stack a thread started now gets.
std::size_t threadStack() noexcept;

}  // namespace platform
