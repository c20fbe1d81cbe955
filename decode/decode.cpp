/*
 * Finds a picture's format from its first bytes, opens a decoder for it and runs that decoder
 * once. openSource() reads up to 16 bytes, goes back to the start, rules out camera raw, then
 * gives the source to the first row of formats() whose signature matches; if none does, the bytes
 * are used to say what the file is instead. Formats that need an outside library go through
 * openLibrary(), which picks between openers set by setInProcess() and openRemote(). Later, rows()
 * turns what the format's readRows() reports into the final result and problem.
 */
#include "decode/decode.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>

#include "decode/formats.h"
#include "decode/source.h"

namespace decode {

unsigned bitsPerPixel(pixfmt_t f) {
  switch (f) {
    case pixfmt_t::index1_e:
      return 1;
    case pixfmt_t::index2_e:
      return 2;
    case pixfmt_t::index4_e:
      return 4;
    case pixfmt_t::index8_e:
      return 8;
    case pixfmt_t::bgr24_e:
      break;
  }
  return 24;
}

// Adding 7 rounds up to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes, 5 pixels of 4
// bits take 27 / 8 = 3.
std::uint64_t packedRowBytes(std::uint64_t width, pixfmt_t f) {
  return (width * bitsPerPixel(f) + 7) / 8;
}

std::uint64_t widestRowBytes(const header_t& h) {
  // For 100 pixels of 1 bit this is 300, not the 13 packed bytes; for bgr24_e both sides are
  // equal.
  return std::max(packedRowBytes(h.width, h.format), std::uint64_t{h.width} * 3);
}

bool decoder_t::rows(rowSink_t& sink) {
  // A second call replaces the first call's Problem but leaves RowsInFile as it was.
  if (Used) return fail(readTwiceProblem());
  Used = true;
  // lacks() asks the sink through this pointer, so it may be called only while readRows() runs.
  Sink = &sink;
  const bool done = readRows(sink);
  Sink = nullptr;
  if (!done) {
    // A false from readRows() with no Problem set means that the sink said stop; a reason already
    // set is kept.
    if (!Problem) Problem = stoppedProblem();
    return false;
  }
  // readRows() returns true for a file that ended early, and Short, set by ended(), turns that
  // into truncated_e here.
  if (Short) return fail(incompleteProblem(RowsInFile, Header.height));
  RowsInFile = Header.height;
  return true;
}

// Marks the picture as incomplete whatever the answer, so rows() returns false even when the
// missing rows are handed. The sink's answer is remembered, while the row length is tested anew on
// each call.
bool decoder_t::lacks(std::uint32_t inFile, std::uint64_t rowBytes) {
  ended(inFile);
  if (!Asked) Wanted = Sink->wantsMissingRows(inFile);
  Asked = true;
  return Wanted && rowBytes <= Limits.missingOneRowBytes;
}

problem_t makeProblem(fault_t f, std::string text) {
  problem_t p;
  p.fault = f;
  p.text = std::move(text);
  return p;
}

problem_t incompleteProblem(std::uint32_t have, std::uint32_t all) {
  return makeProblem(fault_t::truncated_e, incompleteText(have, all));
}

problem_t stoppedProblem() {
  return makeProblem(fault_t::cancelled_e, "the reading of the picture was stopped");
}

problem_t readTwiceProblem() {
  return makeProblem(fault_t::cancelled_e, "the picture was read already");
}

namespace {

// openSource() puts this text in the problem and metadataFile() compares against it, so both must
// go on using the one constant.
const char* const appleDoubleText =
    "the file is AppleDouble metadata that a Mac keeps beside a file (a ._ file), not a picture";

// The signature's length is the literal's, so that signatures holding zero bytes count whole.
template <std::size_t Size>
bool starts(const std::uint8_t* h, std::size_t n, const char (&sig)[Size], std::size_t at = 0) {
  // Size counts the literal's closing zero: "BM" has Size 3 and k 2. The length test comes before
  // memcmp, so a short file is not read past its n bytes.
  const std::size_t k = Size - 1;
  return n >= at + k && std::memcmp(h + at, sig, k) == 0;
}

// An ISO media file whose major brand is one of these.
bool majorBrand(const std::uint8_t* h, std::size_t n, std::initializer_list<const char*> brands) {
  // The box type takes bytes 4 to 7 and the major brand bytes 8 to 11, hence the need for 12 bytes
  // below.
  if (!starts(h, n, "ftyp", 4)) return false;
  for (const char* brand : brands)
    if (n >= 12 && std::memcmp(h + 8, brand, 4) == 0) return true;
  return false;
}

const std::initializer_list<const char*> heicBrands = {"heic", "heix", "hevc", "hevx", "heim",
                                                       "heis", "hevm", "hevs", "mif1", "msf1"};
const std::initializer_list<const char*> avifBrands = {"avif", "avis"};

// Formats that are known by their first bytes but not read.
const char* otherFormat(const std::uint8_t* h, std::size_t n) {
  // These names are put into "the file is a ... picture". Signatures as short as "BA" are tried
  // only after the formats that are read have all failed to match.
  if (starts(h, n, "8BPS")) return "Photoshop (PSD)";
  if (starts(h, n, "BA")) return "OS/2 bitmap array";
  if (starts(h, n, "II\xBC")) return "JPEG XR";
  if (starts(h, n, "%PDF")) return "PDF";
  if (starts(h, n, "<svg") || starts(h, n, "<?xml")) return "SVG";
  if (starts(h, n, "\x00\x00\x01\x00")) return "Windows icon (ICO)";
  return nullptr;
}

// Null until setInProcess() is called. The openers are not copied, so what it points to must
// outlive its use.
const inProcess_t* inProcess = nullptr;

std::unique_ptr<decoder_t> openLibrary(library_t library, std::unique_ptr<source_t> src,
                                       const limits_t& limits, problem_t& why) {
  if (!inProcess) return openRemote(library, std::move(src), limits, why);
  switch (library) {
    case library_t::heif_e:
      return inProcess->heif(std::move(src), limits, why);
    case library_t::jxl_e:
      return inProcess->jxl(std::move(src), limits, why);
    case library_t::jp2_e:
      break;
  }
  return inProcess->jp2(std::move(src), limits, why);
}

// The library is a template argument so that each instance has the exact signature of
// formatInfo_t::open, a plain function pointer with no room for it.
template <library_t Library>
std::unique_ptr<decoder_t> openThrough(std::unique_ptr<source_t> src, const limits_t& limits,
                                       problem_t& why) {
  return openLibrary(Library, std::move(src), limits, why);
}

using h_t = const std::uint8_t*;

}  // namespace

const std::vector<formatInfo_t>& formats() {
  // clang-format off
  static const std::vector<formatInfo_t> all = {
      {"BMP", "a", {"bmp", "dib"}, {},
       [](h_t h, std::size_t n) { return starts(h, n, "BM"); }, openBmp},
      {"PNG", "a", {"png"}, {},
       [](h_t h, std::size_t n) { return starts(h, n, "\x89PNG\r\n\x1A\n"); }, openPng},
      {"JPEG", "a", {"jpg", "jpeg", "jpe"}, {},
       [](h_t h, std::size_t n) { return starts(h, n, "\xFF\xD8\xFF"); }, openJpeg},
      {"TIFF", "a", {"tif", "tiff"}, {},
       [](h_t h, std::size_t n) {
         // The byte order comes first, then 42 ("*") for classic TIFF or 43 ("+") for BigTIFF; in
         // the big-endian forms a zero byte precedes that number.
         return starts(h, n, "II*") || starts(h, n, "MM\x00*") || starts(h, n, "II+") ||
                starts(h, n, "MM\x00+");
       }, openTiff},
      {"WebP", "a", {"webp"}, {},
       [](h_t h, std::size_t n) { return starts(h, n, "RIFF") && starts(h, n, "WEBP", 8); },
       openWebp},
      {"GIF", "a", {"gif"}, {},
       [](h_t h, std::size_t n) { return starts(h, n, "GIF87a") || starts(h, n, "GIF89a"); },
       openGif},
      {"Netpbm", "a", {"pbm", "pgm", "ppm", "pnm", "pam"}, {"a PBM", "a PGM", "a PPM", "a PAM"},
       [](h_t h, std::size_t n) {
         // The whitespace after the digit is required, so a text that merely starts with "P1" and
         // goes on with a letter does not match.
         return n >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7' && std::isspace(h[2]);
       }, openPnm},
      // A codestream's two bytes followed by a still picture's brands are taken as the brands
      // say, so that no file starts two formats and the order of the rows decides nothing.
      {"JPEG XL", "a", {"jxl"}, {},
       [](h_t h, std::size_t n) {
         // A bare codestream is known by two bytes, the container by its twelve-byte signature
         // box.
         return (starts(h, n, "\xFF\x0A") && !majorBrand(h, n, heicBrands) &&
                 !majorBrand(h, n, avifBrands)) ||
                starts(h, n, "\x00\x00\x00\x0CJXL \r\n\x87\n");
       }, openThrough<library_t::jxl_e>},
      // HEIC and AVIF come through the same library, told apart by the file's brands.
      {"HEIC", "an", {"heic", "heif"}, {"a HEIF"},
       [](h_t h, std::size_t n) { return majorBrand(h, n, heicBrands); },
       openThrough<library_t::heif_e>},
      {"AVIF", "an", {"avif"}, {},
       [](h_t h, std::size_t n) { return majorBrand(h, n, avifBrands); },
       openThrough<library_t::heif_e>},
      {"JPEG 2000", "a", {"jp2", "j2k", "j2c", "jpx"}, {},
       [](h_t h, std::size_t n) {
         // The first signature is that of the boxed file, the second that of a bare codestream.
         return starts(h, n, "\x00\x00\x00\x0CjP  \r\n\x87\n") || starts(h, n, "\xFF\x4F\xFF\x51");
       }, openThrough<library_t::jp2_e>},
  };
  // clang-format on
  return all;
}

// "HEIC" matches a row and gives "an HEIC"; "HEIF" is no row's name but matches the part after the
// space in "a HEIF". A name found in neither place gets "a".
std::string withArticle(const std::string& name) {
  for (const formatInfo_t& f : formats()) {
    if (name == f.name) return std::string(f.article) + " " + name;
    for (const char* spoken : f.alsoNamed) {
      const char* const space = std::strchr(spoken, ' ');
      if (space && name == space + 1) return spoken;
    }
  }
  return "a " + name;
}

bool namedAsPicture(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory, as in "a.png/readme",
  // and the file itself has no extension.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be, hence the cast to unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const formatInfo_t& f : formats())
    for (const char* e : f.extensions)
      if (ext == e) return true;
  return false;
}

bool metadataFile(const problem_t& why) {
  return why.fault == fault_t::notPicture_e && why.text == appleDoubleText;
}

void setInProcess(const inProcess_t* openers) {
  inProcess = openers;
}

std::unique_ptr<decoder_t> openSource(std::unique_ptr<source_t> src, const limits_t& limits,
                                      problem_t& why) {
  std::uint8_t h[16] = {};
  const std::size_t n = src->read(h, sizeof h);
  if (src->failed()) {
    why = src->problem();
    return nullptr;
  }
  // The openers in the table expect the source at 0, and the read above moved it.
  src->seek(0);
  // Asked before the table because many camera raw files start with TIFF's signature and would be
  // opened as TIFF.
  if (const char* raw = cameraRaw(*src, h, n)) {
    why = makeProblem(fault_t::unsupported_e, std::string("the file is camera raw (") + raw +
                                                  "), which is not read: develop it to TIFF or "
                                                  "JPEG first");
    return nullptr;
  }
  // cameraRaw() is given the source itself, so a read failure is looked for again before the bytes
  // are matched.
  if (src->failed()) {
    why = src->problem();
    return nullptr;
  }
  // The first match is final: the source is moved into that opener, and if it refuses the file, no
  // other format is tried.
  for (const formatInfo_t& f : formats())
    if (f.signature(h, n)) return f.open(std::move(src), limits, why);
  if (const char* other = otherFormat(h, n)) {
    why = makeProblem(fault_t::otherFormat_e,
                      std::string("the file is a ") + other + " picture, which is not read");
    return nullptr;
  }
  if (starts(h, n, "\x00\x05\x16\x07")) {
    why = makeProblem(fault_t::notPicture_e, appleDoubleText);
    return nullptr;
  }
  // An empty file has to be caught before the test for fewer than 8 bytes, which it would also
  // meet.
  if (n == 0) {
    why = makeProblem(fault_t::notPicture_e, "the file is empty");
    return nullptr;
  }
  // Fewer bytes than the shortest signature: say so rather than name no format.
  if (n < 8) {
    why = makeProblem(fault_t::notPicture_e, "the file is too short to be a picture: " +
                                                 std::to_string(n) + (n == 1 ? " byte" : " bytes"));
    return nullptr;
  }
  why = makeProblem(fault_t::notPicture_e, "the file is not a picture of a format that is read");
  return nullptr;
}

std::unique_ptr<decoder_t> open(const std::string& path, problem_t& why, const limits_t& limits,
                                readWatch_t* watch) {
  std::unique_ptr<source_t> src = openFile(path, why, watch);
  if (!src) return nullptr;
  return openSource(std::move(src), limits, why);
}

std::unique_ptr<decoder_t> openMemory(const std::uint8_t* data, std::size_t size, problem_t& why,
                                      const limits_t& limits) {
  // memorySource() is not given why, so a problem left from an earlier call is cleared here.
  why = {};
  return openSource(memorySource(data, size), limits, why);
}

}  // namespace decode
