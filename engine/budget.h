// How much memory the pictures measured at once may hold, and how much each one needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "decode/decode.h"

namespace balancetool {

// Bytes a picture's measurement holds when its rows are streamed from its decoder (header
// read already): the decoder's own whole-picture buffer where it needs one (workBytes), its
// blocks and the rows a decoding library keeps, and with a result picture the rows gathered
// for writing. `inPieces`: the rows go to sinks that take pieces (the measurement, a
// thumbnail), so that the decoder may hold less (header_t::pieceBytes). Known before any row
// is made.
std::uint64_t streamingNeed(const decode::header_t& h, bool withResult, bool inPieces = false);
// The least a picture's need can be: its blocks.
inline constexpr std::uint64_t leastNeed = std::uint64_t{8} << 20;

// Stack of each thread started: workers decode and sum, with no deep calls.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t workerStack = std::size_t{8} << 20;
#else
inline constexpr std::size_t workerStack = std::size_t{2} << 20;
#endif

// Bounds what threads cost beside the budget, before any starts: stacks of workerStack and,
// under an address-space limit, one malloc arena (each further one reserves 64 MiB of
// address space) with large blocks mapped on their own, so that they are given back when
// freed.
void boundThreadCosts();

// Under an address-space limit, glibc keeps the stacks of finished threads (up to 40 MiB) for
// threads to come, address space a picture measured later may need: the value GLIBC_TUNABLES
// takes to turn that off, for the tool to run itself again with. Empty without a limit, or
// when it is off already.
std::optional<std::string> tunablesWithoutStackCache(const char* tunables);

// Workers the address-space limit leaves room for: one, and one more for every 64 MiB of it,
// so that the stacks of workers waiting for memory stay a small share of it. No bound without
// a limit.
unsigned workersRoom();

// What the process may really use: physical memory, lowered to what the address-space limit
// and the cgroup's memory limit leave, less what is already used. `threads`: the threads about
// to start, whose stacks (and malloc arenas) take address space too.
std::uint64_t memoryRoom(unsigned threads);
// The same, halved for safety: half of physical memory, lowered to what the address-space
// limit and the cgroup's memory limit leave.
std::uint64_t defaultMemoryBudget(unsigned threads);

// The words for a picture whose need is beyond what the process may use.
std::string tooLargeText(std::uint64_t need, std::uint64_t room);

// A size as --memory takes it: digits, then optionally K, M, G or T (powers of 1024), the
// letter alone or followed by iB. Empty when it is not one.
std::optional<std::uint64_t> parseSize(const std::string& text);

}  // namespace balancetool
