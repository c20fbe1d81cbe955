// The helper's heap, counted by its own malloc and its kin, and held to a limit: an allocation
// beyond it is refused (null, as when memory runs out) and marked on the page the client reads,
// so that a library that dies of it is the picture's no_memory. Under the address sanitizer,
// which keeps the allocator to itself, nothing is counted.
#pragma once

#include <cstdint>

#include "decode/remote.h"

namespace decode::helper {

// Whether allocations are counted in this build.
bool heapCounted();
// From now on the counts live on this shared page.
void heapOnPage(remote::control_t* page);
// Bytes allocated now.
std::uint64_t heapInUse();
// Refuses what would take the heap beyond bytes (0: no limit).
void heapLimit(std::uint64_t bytes);
// Starts a new peak and a new mark of refusal (a new picture).
void heapNew();

}  // namespace decode::helper
