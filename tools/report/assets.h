// The pages' style sheet and script: report.css and report.js, built in byte for byte (see
// cmake/embed.cmake), so that the pages carry them as the files hold them.
#pragma once

#include <string_view>

namespace balancetool::reporting {

std::string_view styleSheet();
// Sorting and the filter; without them the list stays in the order given. With records.js
// (vantorilRecords) they reach every picture of the report, else the page's own, and the
// first page's scatter plot, histograms and summary follow the name filter. A view is also
// chosen by the address: ?key=x&desc=1&q=text. Figures are shown as shownFigure() shows them.
std::string_view pageScript();

}  // namespace balancetool::reporting
