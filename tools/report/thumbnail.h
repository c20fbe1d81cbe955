// Thumbnails made from the same decoded rows as the measurement: a sink that scales a
// picture down by area averaging while its rows go by (a tap off the decoder the measurement
// reads, decode/compose.h), and the files: thumbnails as JPEG, plots as PNG, through the writing
// layer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/pixels.h"

namespace balancetool {

// Longest side of a thumbnail, in pixels.
inline constexpr std::uint32_t thumbSide = 256;
// Wider pictures are scaled without summing rows down first (that needs 24 bytes a column).
inline constexpr std::uint32_t bandMaxWidth = std::uint32_t{1} << 20;

// Scales a picture so that its longest side is thumbSide, each thumbnail pixel the average
// of the picture's area it covers (thin lines keep their weight). Rows may come in any order.
// Never stops the decoding: when memory runs out it only gives no thumbnail.
class thumbSink_t : public decode::rowSink_t {
 public:
  bool begin(const decode::header_t& h) override;
  bool row(std::uint32_t y, const std::uint8_t* pixels) override;
  // Where the header offers pieces, they are summed across as they come: nothing of the
  // picture's width is held.
  bool takesPieces() const override { return true; }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override;

  // Ends the averaging and paints the marks: a small square at the picture's middle and,
  // when `cross`, the red cross on the centre of blackness at row Ic, column Jc of the
  // picture. Only once, after the last row.
  void finish(bool cross, std::int64_t Ic, std::int64_t Jc);

  // Red, green, blue bytes, row by row from the top; empty when there is no thumbnail.
  const std::vector<std::uint8_t>& rgb() const { return Rgb; }
  std::uint32_t width() const { return Tw; }
  std::uint32_t height() const { return Th; }
  // Why there is no thumbnail (memory ran out, the picture has no pixels); empty otherwise.
  const std::string& problem() const { return Problem; }

  // Bytes a sink holds at most for a picture of this header: about 37 a column (two bands of
  // sums, a row of colours, where each column falls) and the thumbnail's own pixels, with
  // 64-bit sums of every thumbnail pixel where there are no bands, and what writing the
  // thumbnail holds (the JPEG writer and its file's buffer). Where the header offers pieces,
  // nothing a column: the sums of every thumbnail pixel and of one row.
  static std::uint64_t need(const decode::header_t& h);

 private:
  // Where a picture column falls in the thumbnail. Column x covers [x tw, (x + 1) tw) and
  // thumbnail column d covers [d w, (d + 1) w) in units of 1 / (w tw); weight is their
  // overlap, at most thumbSide.
  struct span_t {
    std::uint32_t src;
    std::uint16_t dst;
    std::uint16_t weight;
  };
  // The picture rows of one thumbnail row, summed down with their weights.
  struct band_t {
    bool open = false;
    std::uint64_t row = 0;     // thumbnail row
    std::uint64_t filled = 0;  // weight taken so far; H when complete
    std::vector<std::uint32_t> sums;
  };
  void addRow(std::uint32_t y, const std::uint8_t* bgr);
  void sumPiece(std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr, bool repeated);
  void addAcross(std::uint32_t y);
  void toRgb32(const std::uint64_t* sums, std::uint64_t r);
  template <class Value>
  void sumAcross(const Value* px);
  void addToSum(std::uint64_t weight, std::uint64_t r);
  void toRgb(const std::uint64_t* sums, std::uint64_t r);
  void flush(band_t& b);
  void finalBand32(const band_t& b);
  void paint(std::int64_t i, std::int64_t j, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  bool prepare();
  void drop(const char* why);

  std::uint32_t W = 0, H = 0;    // the picture
  std::uint32_t Tw = 0, Th = 0;  // the thumbnail
  std::vector<span_t> Spans;
  std::vector<std::uint8_t> Bgr;        // one row as colours
  std::vector<std::uint64_t> RowSum;    // one row averaged across, times width
  bool Sums32 = false;                  // sums fit 32 bits: bands are finished in 32 bits
  std::vector<std::uint32_t> RowSum32;  // one row's sums for those, red, green, blue
  // For those: where each thumbnail column's Taps picture columns begin, and their weights.
  std::vector<std::uint32_t> TapFirst;
  std::vector<std::uint16_t> TapWeight;
  std::uint32_t Taps = 0;
  std::uint32_t Reciprocal = 0;  // 2^40 / (W H), for those
  // Sums of thumbnail rows whose picture rows did not all come through one band (rows out of
  // order, scaling up, a file that ended early): made only then, those rows marked in InSum.
  std::vector<std::uint64_t> Sum;
  std::vector<bool> InSum;
  bool Live = false;      // begun with a thumbnail to make, not yet finished
  bool Prepared = false;  // what grows with the width is made (at the first row)
  bool Indexed = false;   // rows of palette indexes, converted to colours first
  unsigned Bits = 24;     // of a pixel as rows come
  // The header offers pieces: every row, whole or in pieces, is summed across into RowSum as
  // it comes, then into Sum. The bands are only counted (no sums), so that each thumbnail row
  // is divided as the rows' path would (Way), and the bytes are the same either way.
  bool Pieces = false;
  std::vector<std::uint8_t> Way;    // for those: 1 where a band took all of a row in 32 bits
  std::vector<std::uint8_t> Chunk;  // for those: a stretch of a row of indexes as colours
  std::vector<std::uint8_t> Rgb;
  std::array<band_t, 2> Bands;  // none when scaling up or for very tall pictures
  std::unique_ptr<decode::toBgr_t> ToBgr;
  std::string Problem;
};

// A thumbnail's JPEG quality; its colours are not subsampled.
inline constexpr int thumbJpegQuality = 85;

// Red, green, blue rows as a baseline JPEG (4:4:4) appended to `out`. Empty on success,
// otherwise why not.
std::string encodeJpeg(std::vector<std::uint8_t>& out, const std::uint8_t* rgb, std::uint32_t width,
                       std::uint32_t height);

// Writes red, green, blue rows as an 8-bit PNG file. Empty on success, otherwise why not; a
// file not written whole is removed.
std::string writePng(const std::string& path, const std::uint8_t* rgb, std::uint32_t width,
                     std::uint32_t height);

}  // namespace balancetool
