/*
 * Reads a picture's rows once, from a decoder opened on a file or wrapped around caller memory,
 * and measures them as they pass. The file and memory entry points meet in measureCut, which can
 * put a crop over the decoder; measurePicture then drives rows() and asks the sink for its result
 * after the reading has ended. Failures come back in the same fieldReading_t, as a fault and text
 * in m.
 */
#include "balance/measurepicture.h"

#include <memory>
#include <utility>

#include "decode/array.h"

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
    // The crop decoder takes ownership of the old one, so the header sizes that place the
    // rectangle have to be read before this move.
    decoder = std::make_unique<decode::cropDecoder_t>(std::move(decoder), *rect);
  }
  return measurePicture(*decoder, asked, threads);
}

}  // namespace

measuringSink_t::measuringSink_t(measureSet_t asked, unsigned threads,
                                 const std::atomic<bool>* stop)
    : Asked(asked), Ours(threads, stop) {
  if (!asked.any()) return;
  // Theirs must exist before *Theirs is handed to the tee; with nothing asked, both stay empty and
  // sink() gives out Ours.
  Theirs.emplace(asked);
  Both.emplace(Ours, *Theirs);
}

decode::rowSink_t& measuringSink_t::sink() noexcept {
  if (Both) return *Both;
  return Ours;
}

fieldReading_t measuringSink_t::result(bool whole, const decode::problem_t& why) const {
  fieldReading_t r;
  r.field.asked = Asked;
  r.m = Ours.result();
  // A stop our figures saw is their answer, not the decoder's.
  if (!whole && !(r.m.status == balanceStatus_t::unusable_e && r.m.fault != fault_t::none_e &&
                  why.fault == fault_t::cancelled_e)) {
    // If Ours ended unusable with its own fault and the decoder says cancelled_e, r is kept; a
    // decoder fault of another kind replaces it, figures included.
    fieldReading_t failed = failedWith(why.fault, why.text);
    failed.field.asked = Asked;
    return failed;
  }
  if (Theirs && r.m.status != balanceStatus_t::unusable_e) r.field = Theirs->result();
  return r;
}

fieldReading_t measurePicture(decode::decoder_t& decoder, measureSet_t asked, unsigned threads,
                              const std::atomic<bool>* stop) {
  measuringSink_t measuring(asked, threads, stop);
  const bool whole = decoder.rows(measuring.sink());
  return measuring.result(whole, decoder.problem());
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
  // Sample c of pixel x in row k lies at k * stride + 3 * x + c: with stride 12, pixel 2 of row 1
  // starts at byte 18.
  rows.pixelStride = 3;
  rows.sampleStride = 1;
  // Our figures alone only add a pixel's three values: the rows are summed where they lie.
  return measureCut(decode::arrayDecoder(rows, !asked.any()), asked, crop, threads);
}
