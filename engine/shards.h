// --report DIR --shard K/N: DIR holds parts/K-of-N, each part a report folder of its own put in
// place whole, and report/, the pages over every part, built once the last part is there or by
// --report-join DIR from the parts present (report/join.h).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "engine/filelist.h"

namespace balancetool {

// "K-of-N", the part's folder under DIR/parts.
std::string partName(shard_t shard);

// Why DIR cannot hold a sharded report (empty when it can): it must be new, empty or hold
// only parts/, report/ and the report's temporary folders. With `make`, DIR and DIR/parts are
// made where absent. `refused`: the folder is not ours (else it could not be made or read).
std::string shardedRefusal(const std::string& dir, bool make, bool& refused);

// The parts in DIR/parts: for each N, the K there are.
std::map<std::uint64_t, std::set<std::uint64_t>> partsPresent(const std::string& dir);

// Whether parts 1 to N of N are all in DIR/parts.
bool allParts(const std::string& dir, std::uint64_t n);

}  // namespace balancetool
