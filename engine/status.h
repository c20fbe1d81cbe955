// How the tool names itself in its messages, and its exit statuses past bad usage (2): a
// record, result picture or report file not written, a picture not read or measured.
#pragma once

namespace balancetool {

inline constexpr const char* programName = "vantoril-balance";
inline constexpr int notWrittenStatus = 3, notReadStatus = 1;

}  // namespace balancetool
