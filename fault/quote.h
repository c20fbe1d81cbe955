// Text that comes from outside the program (a file's name, words read from a file, a format
// library's message that may echo the file's bytes), made safe to print: in text meant for a
// terminal its control characters must not act. Every room that puts such words into text
// quotes them here, where they are found, so that every printer of that text is safe.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

// Length of the well-formed UTF-8 sequence at s[k] (1 for ASCII), 0 when the byte there does
// not start one: no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t utf8Length(std::string_view s, std::size_t k);

// The text itself when it is plain; otherwise quoted as a POSIX shell reads it back,
// control characters and bytes that are not UTF-8 written as $'\n', $'\033', $'\377'
// ('a'$'\n''b' for a name with a newline), as the GNU tools quote names.
std::string shellQuoted(std::string_view text);
// The same, written straight to the stream without allocating (for the out-of-memory path).
void putShellQuoted(std::ostream& os, std::string_view text);
