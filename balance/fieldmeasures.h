// The balance measures of empirical aesthetics, beside our own figures: the deviation of the
// centre of mass (dcm), the balance about eight axes, mirror symmetry and homogeneity, all on
// the picture's grey values. Taken from the rows as they come, whole or in pieces, in one
// reading with our own figures: only symmetry holds the picture (one grey byte a pixel).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decode/decode.h"

// Which of the measures are asked for.
struct measureSet_t {
  bool dcm = false;
  bool axes = false;
  bool symmetry = false;
  bool homogeneity = false;
  bool any() const { return dcm || axes || symmetry || homogeneity; }
  bool operator==(const measureSet_t&) const = default;
};

// "dcm,axes", "all"...: a comma-separated list of dcm, axes, symmetry, homogeneity or all.
// Empty when a name is not one of them (or the list is empty).
std::optional<measureSet_t> parseMeasureList(const std::string& list);
// The names of the measures asked for, in that order ("dcm", "axes", ...).
std::vector<std::string> measureNames(measureSet_t asked);

// The measures of one picture. A measure asked for and not defined on the picture is empty.
struct fieldMeasures_t {
  measureSet_t asked;
  std::optional<double> dcm, dcmX, dcmY;
  std::optional<double> axesBalance;
  std::optional<double> mirrorSymmetry;
  std::optional<double> homogeneity;
};

// Grey values are (19595 R + 38470 G + 7471 B + 32768) >> 16.

// Otsu's threshold over a histogram of grey values (counts of 0..255): each value from the
// lowest present to the highest is its own bin; the value at the lower side of the first
// best split. A histogram of one value gives that value. Not for an empty histogram.
unsigned otsuThreshold(const std::uint64_t (&hist)[256]);

// Takes a picture's rows (one thread, any order) and gives its measures once all came.
class fieldSink_t final : public decode::rowSink_t {
 public:
  explicit fieldSink_t(measureSet_t asked);
  ~fieldSink_t() override;
  fieldSink_t(const fieldSink_t&) = delete;
  fieldSink_t& operator=(const fieldSink_t&) = delete;

  bool begin(const decode::header_t& h) override;
  bool row(std::uint32_t y, const std::uint8_t* pixels) override;
  // Rows in pieces and in any order, as they come: a run costs what a pixel does, and no row
  // of the picture's width is made for them.
  bool takesPieces() const override { return true; }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override;
  bool wantsMissingRows(std::uint32_t) override { return false; }

  // The measures from every row; only once they all came.
  fieldMeasures_t result() const;

  // Bytes held for a picture of this header: a row in colours and in grey, none where the
  // header offers pieces (header_t::pieceBytes, which these sinks take), and symmetry's grey
  // picture where symmetry is defined (both sides at least 4).
  static std::uint64_t need(const decode::header_t& h, measureSet_t asked);

 private:
  struct impl_t;
  std::unique_ptr<impl_t> P;
};
