// The result picture of a picture measured from its file: the picture is decoded again and
// its copy with the red cross written row by row, so that no picture is held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "balance/balance.h"
#include "balance/crop.h"
#include "decode/decode.h"

namespace balancetool {

// A bitmap's size fields hold 32 bits: no result bitmap is larger than this.
inline constexpr std::uint64_t bmpFileLimit = 0xFFFFFFFFu;

// True when path names a PNG file (ends in ".png", in any case).
bool pngName(const std::string& path);

// Writes the result picture of the picture in file `picture`, measured as m, to path: a 24-bit
// bitmap (the bytes the window writes), or PNG when pngName(path); with a crop, of that
// rectangle of the picture alone. The picture is read again within limits. No problem when
// written whole; notSynced_e when it is in place but its folder could not be synced; otherwise
// why it was not written.
problem_t writeResultFile(const std::string& picture, const balance_t& m, const std::string& path,
                          const decode::limits_t& limits, const cropRect_t* crop = nullptr);

// A second reading of a picture that failed as `why`, in the words of the result picture's.
problem_t unreadAgain(const problem_t& why);

// The result picture's rows from a reading of decoder's picture, measured as m: each row
// turned into blue, green, red bytes with the cross painted, handed to put as row y in the
// decoder's order. No problem when every row came, else why not; put returning false stops it.
problem_t resultRows(decode::decoder_t& decoder, const balance_t& m,
                     const std::function<bool(std::uint32_t y, const std::uint8_t* bgr)>& put);

}  // namespace balancetool
