// How many CPUs this process may run on: its affinity mask, which a task set or a
// container's CPU set narrows, not the machine's count; and the stacks of the threads run
// on them.
#pragma once

#include <cstddef>

namespace platform {

// At least 1.
unsigned availableCpus() noexcept;

// Gives the threads started from now on (std::thread's too) stacks of `bytes`, in place of
// the stack limit's size (8 MiB of address space each, as a rule). False when it cannot be set.
bool setThreadStack(std::size_t bytes) noexcept;
// The stack a thread started now gets.
std::size_t threadStack() noexcept;

}  // namespace platform
