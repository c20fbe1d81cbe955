// The field's measures over whatever the bytes open as, cut to a rectangle the last bytes
// choose: every figure finite and within its range, the whole picture as a crop the same as no
// crop, and our figures the same as the measurement's alone.
#include "balance/fieldmeasures.h"

#include <cmath>
#include <string>

#include "balance/accumulate.h"
#include "balance/crop.h"
#include "balance/measurepicture.h"
#include "fuzz_file.h"

namespace {

constexpr measureSet_t all = {true, true, true, true};

void check(const std::optional<double>& v, double lo, double hi, const char* what) {
  if (v && !(std::isfinite(*v) && *v >= lo && *v <= hi)) fuzz::fail(what);
}

bool same(const fieldMeasures_t& a, const fieldMeasures_t& b) {
  return a.dcm == b.dcm && a.dcmX == b.dcmX && a.dcmY == b.dcmY && a.axesBalance == b.axesBalance &&
         a.mirrorSymmetry == b.mirrorSymmetry && a.homogeneity == b.homogeneity;
}

fieldReading_t measureMemory(const std::uint8_t* data, std::size_t size,
                             const std::optional<cropAsked_t>& crop) {
  decode::problem_t why;
  std::unique_ptr<decode::decoder_t> decoder = decode::openMemory(data, size, why, fuzz::limits);
  if (!decoder) return {};
  if (crop) {
    std::string bad;
    const auto rect = placeCrop(*crop, decoder->header().width, decoder->header().height, bad);
    if (!rect) return {};
    decoder = std::make_unique<decode::cropDecoder_t>(std::move(decoder), *rect);
  }
  return measurePicture(*decoder, all, 1);
}

bool tooManyPixels(const std::uint8_t* data, std::size_t size) {
  decode::problem_t why;
  const auto decoder = decode::openMemory(data, size, why, fuzz::limits);
  if (!decoder) return false;
  const decode::header_t& h = decoder->header();
  return fuzz::measureCost(h) > fuzz::maxFuzzCost || fieldSink_t::need(h, all) > fuzz::maxFuzzBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || fuzz::holdsTooMuch(data, size) || tooManyPixels(data, size)) return 0;
  const std::uint8_t* picture = data;
  const std::size_t bytes = size;
  // A rectangle in percentages, so that it usually fits, from the last bytes: the picture
  // stays whole.
  const std::uint8_t* tail = data + size - 4;
  cropAsked_t asked;
  asked.x = {tail[0] % 101u, true};
  asked.y = {tail[1] % 101u, true};
  asked.w = {1 + tail[2] % 100u, true};
  asked.h = {1 + tail[3] % 100u, true};
  const fieldReading_t cut = measureMemory(picture, bytes, asked);
  if (cut.m.status != balanceStatus_t::unusable_e) {
    const fieldMeasures_t& f = cut.field;
    check(f.dcm, 0, 100 * std::sqrt(2.0), "dcm out of its range");
    check(f.dcmX, -0.5, 0.5, "dcm_x out of its range");
    check(f.dcmY, -0.5, 0.5, "dcm_y out of its range");
    // 100 / N times a mean of differences of at most N: 100 but for rounding.
    check(f.axesBalance, 0, 100 + 1e-9, "axes_balance out of its range");
    check(f.mirrorSymmetry, 0, 200, "mirror_symmetry out of its range");
    check(f.homogeneity, 0, 100 + 1e-9, "homogeneity out of its range");
  }
  const fieldReading_t whole = measureMemory(picture, bytes, std::nullopt);
  // A picture without rows or columns has no rectangle to cut.
  if (whole.m.status == balanceStatus_t::unusable_e || whole.m.rows == 0 || whole.m.clms == 0)
    return 0;
  const fieldReading_t uncut = measureMemory(picture, bytes, parseCrop("0,0,100%,100%"));
  if (uncut.m.status != whole.m.status || !same(uncut.field, whole.field))
    fuzz::fail("the whole picture as a crop gives other measures");
  decode::problem_t why;
  if (const auto decoder = decode::openMemory(picture, bytes, why, fuzz::limits)) {
    const balance_t ours = measure(*decoder, 1);
    if (ours.status != whole.m.status || ours.xBalance != whole.m.xBalance ||
        ours.rectBalance != whole.m.rectBalance || ours.Ic != whole.m.Ic)
      fuzz::fail("our figures differ beside the measures");
  }
  return 0;
}
