// File names as the tool prints them. A name may hold any byte but '/' and NUL: in text
// meant for a terminal its control characters must not act, in JSON it must stay apart from
// every other name, in CSV it is given byte for byte.
#pragma once

#include <string>

#include "fault/quote.h"

namespace balancetool {

// Names are quoted as every other text from outside the program is (fault/quote.h).
using ::putShellQuoted;
using ::shellQuoted;
using ::utf8Length;

// A JSON string. Characters below U+0020, '"' and '\' are escaped; each byte that is not part
// of well-formed UTF-8 becomes the lone surrogate \udcXX (XX: the byte, 80 to ff), which no
// well-formed text contains, so different names always give different strings and the bytes
// can be had back.
std::string jsonString(const std::string& s);

}  // namespace balancetool
