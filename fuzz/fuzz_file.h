// What every fuzz target shares: scratch files in a private directory, and checks that hold
// for any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decode/decode.h"

class bmp_t;
namespace decode {
struct header_t;
}

namespace fuzz {

// `name` inside this process's own temporary directory, which is removed at exit.
std::string scratch(const char* name);
void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size);
std::string readFile(const std::string& path);
void removeFile(const std::string& path);

// Locks every row once and folds all the bytes the matrix claims, with the palette and the
// sizes, so that the sanitizers see every access and two pictures can be compared.
std::uint64_t digest(const bmp_t& pict);
// The same over what lies beyond the picture's width in each row: the bits of pixels past the
// width at 1 and 4 bits, the bytes past the width (in pixels) at 8 and 24 bits.
std::uint64_t digestBeyondWidth(const bmp_t& pict);

// What every target opens pictures with: the limits the tool reads them with.
inline const decode::limits_t limits{};

// What any opened picture (from the bytes data, size) must satisfy: rows as long as its width
// needs, no more memory than the file can justify, and a reason whenever a non-empty picture is
// unusable.
void checkOpened(const bmp_t& pict, const std::uint8_t* data, std::size_t size);
// Whether reading the bytes as a picture would hold more than a fuzzing process should: rows
// (or a decoder's own buffers) beyond maxFuzzBytes that the picture's limit still allows. Such
// an input stands for a large picture, which the tests read; fuzzing it only fills memory.
inline constexpr std::uint64_t maxFuzzBytes = std::uint64_t{128} << 20;
bool holdsTooMuch(const std::uint8_t* data, std::size_t size);
// Whether measuring the bytes' picture costs more work than one input should: every pixel is
// measured however few bytes state it (a run-length bitmap of 16 M x 64 is 5 KB), and every row
// costs about as much as 64 pixels. Such pictures are as legitimate, and the tests measure them.
inline constexpr std::uint64_t maxFuzzCost = std::uint64_t{1} << 22;
std::uint64_t measureCost(const decode::header_t& h);
bool costsTooMuch(const std::uint8_t* data, std::size_t size);
// No block or lock outstanding.
void checkNoRows();

// Aborts with a message (libFuzzer reports it as a crash).
[[noreturn]] void fail(const char* what);

}  // namespace fuzz
