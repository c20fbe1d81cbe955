// How much memory the pictures measured at once may hold, and how much each one needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode/decode.h"

namespace balancetool {

// Bytes a picture's measurement holds when its rows are streamed from its decoder (header
// read already): the decoder's own whole-picture buffer where it needs one (workBytes), its
// blocks and the rows a decoding library keeps, and with a result picture the rows gathered
// for writing. Known before any row is made.
std::uint64_t streamingNeed(const decode::header_t& h, bool withResult);

// What the process may really use, halved for safety: half of physical memory, lowered to
// what the address-space limit and the cgroup's memory limit leave, less what is already
// used. `threads`: the threads about to start, whose stacks take address space too.
std::uint64_t defaultMemoryBudget(unsigned threads);

// A size as --memory takes it: digits, then optionally K, M, G or T (powers of 1024), the
// letter alone or followed by iB. Empty when it is not one.
std::optional<std::uint64_t> parseSize(const std::string& text);

}  // namespace balancetool
