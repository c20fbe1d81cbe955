// How many CPUs this process may run on: its affinity mask, which a task set or a
// container's CPU set narrows, not the machine's count.
#pragma once

namespace platform {

// At least 1.
unsigned availableCpus() noexcept;

}  // namespace platform
