#include "engine/resultout.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "decode/decode.h"
#include "encode/encode.h"

namespace balancetool {

namespace {

// Why writer w stopped, in the words it was found with.
problem_t words(const encode::writer_t& w) {
  return w.problem() ? w.problem() : systemProblem(fault_t::writeFailed_e, EIO);
}

// The picture's decoder for the second reading, within limits; null with why.
std::unique_ptr<decode::decoder_t> reopen(const std::string& picture,
                                          const decode::limits_t& limits, const cropRect_t* crop,
                                          problem_t& why) {
  decode::problem_t problem;
  std::unique_ptr<decode::decoder_t> decoder = decode::open(picture, problem, limits);
  if (!decoder) why = unreadAgain(problem);
  if (decoder && crop) decoder = std::make_unique<decode::cropDecoder_t>(std::move(decoder), *crop);
  return decoder;
}

// Decodes the picture again into sink; no problem when every row came, else why not. A sink
// that stops says why itself.
problem_t decodeAgain(decode::decoder_t& decoder, decode::rowSink_t& sink) {
  if (decoder.rows(sink)) return {};
  if (decoder.problem().fault == fault_t::cancelled_e)
    return {fault_t::cancelled_e, 0, "the picture changed while it was read"};
  return unreadAgain(decoder.problem());
}

// A fault of the file written, in words of its own.
problem_t unwritten(fault_t f, std::string text) {
  return {f, 0, std::move(text)};
}

// The result picture through writer w to path: the rows of a second reading when measured
// (in the decoder's order; the writer puts them in its own), black when not.
problem_t writeThrough(encode::writer_t& w, const std::string& picture, const balance_t& m,
                       const decode::limits_t& limits, const cropRect_t* crop) {
  problem_t why;
  std::unique_ptr<decode::decoder_t> decoder;
  if (m.status == balanceStatus_t::measured_e && !(decoder = reopen(picture, limits, crop, why)))
    return why;
  if (!w.target().ok()) return words(w);
  encode::layout_t layout;
  layout.width = m.clms;
  layout.height = m.rows;
  layout.format = encode::pixfmt_t::bgr24_e;
  const encode::order_t own =
      w.bottomFirst() ? encode::order_t::bottomFirst_e : encode::order_t::topFirst_e;
  const encode::order_t order = !decoder                     ? own
                                : decoder->header().bottomUp ? encode::order_t::bottomFirst_e
                                                             : encode::order_t::topFirst_e;
  if (!w.begin(layout, order)) return words(w);
  if (decoder) {
    resultSink_t sink(m, w);
    why = decodeAgain(*decoder, sink);
    if (w.problem()) return words(w);
    if (why) return why;
  }
  // Not measured (totally black or white): the copy is left black.
  if (!w.commit()) return words(w);
  const int folder = encode::folderError(w.target());
  if (folder == 0) return {};
  return {fault_t::notSynced_e, folder, systemText(fault_t::notSynced_e, folder)};
}

// A bitmap: bottom row first, as the raster library writes a 24-bit picture.
problem_t writeBmp(const std::string& picture, const balance_t& m, const std::string& path,
                   const decode::limits_t& limits, const cropRect_t* crop) {
  if (encode::bmpFileBytes(m.clms, m.rows, 24, 0) > bmpFileLimit)
    return unwritten(fault_t::tooLarge_e,
                     "the picture is too large for a bitmap file (at most 4 GiB); a name ending "
                     "in .png writes it as PNG");
  const auto w = encode::bmpWriter(encode::replacingFile(path));
  return writeThrough(*w, picture, m, limits, crop);
}

// PNG: 8-bit RGB, rows top first, the fastest level with the left-neighbour filter.
problem_t writePng(const std::string& picture, const balance_t& m, const std::string& path,
                   const decode::limits_t& limits, const cropRect_t* crop) {
  constexpr std::uint32_t pngMaxSide = 0x7FFFFFFFu;
  if (m.rows == 0 || m.clms == 0)
    return unwritten(fault_t::badSize_e, "a PNG file cannot hold a picture without pixels");
  if (m.rows > pngMaxSide || m.clms > pngMaxSide)
    return unwritten(fault_t::tooLarge_e,
                     "the picture is too large for a PNG file (at most 2^31 - 1 rows and columns)");
  encode::pngOptions_t options;
  options.level = 1;
  options.subFilter = true;
  const auto w = encode::pngWriter(encode::replacingFile(path), options);
  return writeThrough(*w, picture, m, limits, crop);
}

}  // namespace

problem_t unreadAgain(const problem_t& why) {
  return {why.fault, why.err, "the picture could not be read again: " + why.text};
}

bool pngName(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return end == ".png";
}

problem_t resultRows(decode::decoder_t& decoder, const balance_t& m,
                     const std::function<bool(std::uint32_t, const std::uint8_t*)>& put) {
  resultSink_t sink(m, put);
  return decodeAgain(decoder, sink);
}

problem_t writeResultFile(const std::string& picture, const balance_t& m, const std::string& path,
                          const decode::limits_t& limits, const cropRect_t* crop) {
  if (m.status == balanceStatus_t::unusable_e) return {m.fault, 0, m.problem};
  try {
    return pngName(path) ? writePng(picture, m, path, limits, crop)
                         : writeBmp(picture, m, path, limits, crop);
  } catch (const std::bad_alloc&) {
    return encode::outOfMemory();
  }
}

}  // namespace balancetool
