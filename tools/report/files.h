// What the report's rooms share in writing its files: errno in words, a file made whole, a
// figure written in full.
#pragma once

#include <string>
#include <string_view>

namespace balancetool::reporting {

std::string errnoText(int err);
// Makes the file `path` holding `data`, synced when `sync`, else on its way to the disk (so
// that the sync before the swap finds little left to wait for). 0, or errno.
int writeWhole(const std::string& path, std::string_view data, bool sync);
// A figure as items.csv and records.js keep it: every digit a double needs.
std::string fullFigure(double v);

}  // namespace balancetool::reporting
