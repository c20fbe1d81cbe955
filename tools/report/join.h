// --report-join DIR, and the last part of a sharded report: the pages over every part in
// DIR/parts (engine/shards.h), built from their items and thumbnails.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace balancetool {

// Builds DIR/report from the parts of N in DIR/parts (n 0: of the only N there is), reading
// their items and thumbnails only. Returns the exit status; prints the first page's name.
int joinReport(const std::string& dir, std::uint64_t n, std::ostream& out, std::ostream& err);

}  // namespace balancetool
