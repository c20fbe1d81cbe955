#include "balance/measurepicture.h"

#include <memory>
#include <utility>

#include "decode/array.h"
#include "decode/compose.h"

namespace {

fieldReading_t failedWith(fault_t fault, const std::string& text) {
  fieldReading_t r;
  r.m.fault = fault;
  r.m.problem = text;
  return r;
}

fieldReading_t measureCut(std::unique_ptr<decode::decoder_t> decoder, measureSet_t asked,
                          const std::optional<cropAsked_t>& crop, unsigned threads) {
  if (crop) {
    std::string why;
    const std::optional<cropRect_t> rect =
        placeCrop(*crop, decoder->header().width, decoder->header().height, why);
    if (!rect) return failedWith(fault_t::badSize_e, why);
    decoder = std::make_unique<decode::cropDecoder_t>(std::move(decoder), *rect);
  }
  return measurePicture(*decoder, asked, threads);
}

}  // namespace

fieldReading_t measurePicture(decode::decoder_t& decoder, measureSet_t asked, unsigned threads,
                              const std::atomic<bool>* stop) {
  fieldReading_t r;
  r.field.asked = asked;
  if (!asked.any()) {
    r.m = measure(decoder, threads, stop);
    return r;
  }
  balanceSink_t ours(threads, stop);
  fieldSink_t theirs(asked);
  decode::teeSink_t both(ours, theirs);
  const bool whole = decoder.rows(both);
  r.m = ours.result();
  if (!whole && !(r.m.status == balanceStatus_t::unusable_e && r.m.fault != fault_t::none_e &&
                  decoder.problem().fault == fault_t::cancelled_e)) {
    const decode::problem_t& why = decoder.problem();
    fieldReading_t failed = failedWith(why.fault, why.text);
    failed.field.asked = asked;
    return failed;
  }
  if (r.m.status != balanceStatus_t::unusable_e) r.field = theirs.result();
  return r;
}

fieldReading_t measurePictureFile(const std::string& path, const decode::limits_t& limits,
                                  measureSet_t asked, const std::optional<cropAsked_t>& crop,
                                  unsigned threads) {
  decode::problem_t why;
  std::unique_ptr<decode::decoder_t> decoder = decode::open(path, why, limits);
  if (!decoder) return failedWith(why.fault, why.text);
  return measureCut(std::move(decoder), asked, crop, threads);
}

fieldReading_t measurePictureRgb(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                                 std::size_t stride, measureSet_t asked,
                                 const std::optional<cropAsked_t>& crop, unsigned threads) {
  decode::arrayLayout_t rows;
  rows.data = rgb;
  rows.rows = height;
  rows.clms = width;
  rows.rowStride = static_cast<std::ptrdiff_t>(stride);
  rows.pixelStride = 3;
  rows.sampleStride = 1;
  // Our figures alone only add a pixel's three values: the rows are summed where they lie.
  return measureCut(decode::arrayDecoder(rows, !asked.any()), asked, crop, threads);
}
