// The balance measurement and the result picture, apart from any window: the Execute
// command (execute.h) and the command-line tool are both made of these pieces, so they
// give the same texts and write the same result picture.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "fault/fault.h"

class bmp_t;
namespace decode {
class toBgr_t;
}
namespace encode {
class writer_t;
}

// One 24-bit pixel as a row stores it.
struct pixRGB_t {
  std::uint8_t blu;
  std::uint8_t grn;
  std::uint8_t red;
};
static_assert(sizeof(pixRGB_t) == 3);

inline constexpr const char* balanceCaption = "Blackness Balance";
inline constexpr const char* notDefinedText =
    "Picture is totally black or white. Balance is not defined";
// Words of the measurement's own faults: rows that never came (no_memory_e), a stop asked
// for (cancelled_e).
inline constexpr const char* rowsUnreadText = "the picture's rows could not be read";
inline constexpr const char* stoppedText = "the measurement was stopped";

// The result picture's cross: a bar of 2 crossReach + 1 by 2 crossHalfWidth + 1 pixels each
// way, centred on the centre of blackness.
inline constexpr std::int32_t crossReach = 13;
inline constexpr std::int32_t crossHalfWidth = 1;

enum class balanceStatus_t : std::uint8_t {
  measured_e,   // the four figures and the centre are set
  undefined_e,  // totally black or white, or no rows or no columns
  unusable_e,   // the picture could not be read (fault and problem say why)
};

__extension__ typedef unsigned __int128 balanceU128_t;
__extension__ typedef __int128 balanceI128_t;

// What one measurement found. The sums are exact; each figure is the double nearest to
// its exact value.
struct balance_t {
  balanceStatus_t status = balanceStatus_t::unusable_e;
  fault_t fault = fault_t::none_e;  // unusable_e: why, as a kind (its code is the reason)
  std::string problem;              // unusable_e: why, in words

  std::uint32_t rows = 0;
  std::uint32_t clms = 0;  // pixels
  // Sums over all pixels with k = 765 - (r + g + b); wide enough for sides of 2^32 - 1:
  balanceU128_t bright_sum = 0;  // sum of r + g + b, below 2^74
  balanceU128_t view_sum = 0;    // sum of k, the total blackness
  balanceI128_t xview_c = 0;     // sum of k (2j - clms), below 2^106 either way
  balanceI128_t yview_c = 0;     // sum of k (rows - 2i)
  std::uint64_t quadr_top = 0;   // sum of k max(|2i - rows| clms, |2j - clms| rows),
  std::uint64_t quadr_hi = 0;    // below 2^138: 192 bits wide, top word first
  std::uint64_t quadr_lo = 0;

  double xBalance = 0;
  double yBalance = 0;
  double rectBalance = 0;
  double averageBr = 0;  // also of a totally black (0) or white (1) picture
  std::int64_t Ic = 0;   // row of the centre of blackness
  std::int64_t Jc = 0;   // column
};

// Whether m has an average brightness: measured, or totally black or white with pixels.
inline bool brightnessDefined(const balance_t& m) {
  return m.status == balanceStatus_t::measured_e ||
         (m.status == balanceStatus_t::undefined_e && m.rows != 0 && m.clms != 0);
}

// Why the picture cannot be measured, its kind and words; none when it can. A picture with
// no rows or no columns can be measured (its balance is not defined).
problem_t unusable(const bmp_t& pict);
// The same in words alone; empty when it can be measured.
std::string unusableReason(const bmp_t& pict);

// Measures a picture of 1, 4, 8 or 24 bits per pixel (its rowFormat()), reading each row once, its
// rows split over `threads` threads (0: all cores). Only reads the picture.
balance_t measure(const bmp_t& pict, unsigned threads = 0);

// The report: "X_Balance = %g, ..." for a measured picture, notDefinedText for an undefined
// one, and for an unusable one a sentence with the reason.
std::string reportText(const balance_t& m);
std::string reportText(double xBalance, double yBalance, double rectBalance, double averageBr);
std::string unusableText(const std::string& reason);
// The words shown after the figures when the result picture could not be written.
std::string resultFailureText(const std::string& path, const std::string& reason);

// Paints row i (blue, green, red bytes, clms pixels) of the red cross centred on row Ic,
// column Jc: what the result picture's row i holds over the picture's.
void paintCross(std::uint8_t* bgr, std::uint32_t i, std::uint32_t clms, std::int64_t Ic,
                std::int64_t Jc);

// The result picture: a picture's rows, as a decoder hands them, turned into blue, green, red
// bytes with the red cross painted, each handed on as row y. The window and the tool both
// make it through this sink and write it through the writing layer (encode/), so they write
// the same result picture.
class resultSink_t final : public decode::rowSink_t {
 public:
  using put_t = std::function<bool(std::uint32_t y, const std::uint8_t* bgr)>;
  // For a picture of m's size, crossed at m's centre when m was measured.
  resultSink_t(const balance_t& m, put_t put);
  resultSink_t(const balance_t& m, encode::writer_t& out);
  ~resultSink_t() override;

  // False (the rows stop) when the picture is not of the size measured: the file changed.
  bool begin(const decode::header_t& h) override;
  bool row(std::uint32_t y, const std::uint8_t* pixels) override;
  // Row y of the result from the picture's row, into bgr (3 x clms bytes); after begin. May be
  // called from several threads at once.
  void paint(std::uint32_t y, const std::uint8_t* pixels, std::uint8_t* bgr) const;

 private:
  std::uint32_t Rows, Clms;
  std::int64_t Ic, Jc;
  bool Crossed;
  put_t Put;
  std::unique_ptr<decode::toBgr_t> Convert;
  std::vector<std::uint8_t> Row;
};

// Copies pict into out, a 24-bit picture of the same size, through the result sink: the
// picture through the palette with the red cross centred on row Ic, column Jc. Does nothing
// when out has no rows.
void fillResult(const bmp_t& pict, bmp_t& out, std::int64_t Ic, std::int64_t Jc,
                unsigned threads = 0);
// Writes out (its fault, if any, included) to its file and releases it; empty when the
// result picture is complete on disk, otherwise why not.
std::string releaseResult(bmp_t& out);
// The whole result picture at once: created at path, sized like pict, filled when m was
// measured (left black when undefined), written. Empty on success, otherwise why not.
std::string writeResult(const bmp_t& pict, const balance_t& m, const char* path,
                        unsigned threads = 0);
