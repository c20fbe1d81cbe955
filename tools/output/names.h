// File names as the tool prints them. A name may hold any byte but '/' and NUL: in text
// meant for a terminal its control characters must not act, in JSON it must stay apart from
// every other name, in CSV it is given byte for byte.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace balancetool {

// Length of the well-formed UTF-8 sequence at s[k] (1 for ASCII), 0 when the byte there does
// not start one: no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t utf8Length(std::string_view s, std::size_t k);

// The name itself when it is plain text; otherwise quoted as a POSIX shell reads it back,
// control characters and bytes that are not UTF-8 written as $'\n', $'\033', $'\377'
// ('a'$'\n''b' for a name with a newline), as the GNU tools quote names.
std::string shellQuoted(const std::string& name);
// The same, written straight to the stream without allocating (for the out-of-memory path).
void putShellQuoted(std::ostream& os, const std::string& name);

// A JSON string. Characters below U+0020, '"' and '\' are escaped; each byte that is not part
// of well-formed UTF-8 becomes the lone surrogate \udcXX (XX: the byte, 80 to ff), which no
// well-formed text contains, so different names always give different strings and the bytes
// can be had back.
std::string jsonString(const std::string& s);

}  // namespace balancetool
