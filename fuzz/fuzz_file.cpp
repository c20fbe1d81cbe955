/*
 * Supports the fuzz targets with files in a private scratch folder, hashes of a picture's memory,
 * and checks that abort through fail when a rule is broken. holdsTooMuch and costsTooMuch open a
 * decoder over the bytes and judge by its header, so a target can drop an input before opening it
 * as a picture. The digests lock one row at a time, and checkNoRows confirms that nothing stayed
 * locked or allocated.
 */
#include "fuzz_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "bmpwin/bmpw.h"
#include "decode/decode.h"

namespace fs = std::filesystem;

namespace fuzz {
namespace {

const fs::path& scratchDir() {
  // Never destroyed: the exit handler that removes it runs after static destructors would.
  static const fs::path* const dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vantoril-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fail("cannot make a temporary directory");
    return new fs::path(tmpl);
  }();
  // A static's initialiser runs once, so the handler is registered once however often paths are
  // asked for. fail aborts, which skips exit handlers, so a failed check leaves the folder in
  // place.
  static const bool removedAtExit = std::atexit([] {
                                      std::error_code ec;
                                      fs::remove_all(*dir, ec);
                                    }) == 0;
  (void)removedAtExit;
  return *dir;
}

// Mixes eight bytes at a time and the rest singly: 19 bytes make two words and three single steps.
// The split is part of the result, so two hashes compare only when the same lengths were folded in
// the same order. memcpy allows p to be unaligned.
std::uint64_t fold(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001B3u;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3u;
  return h;
}

}  // namespace

void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

std::string scratch(const char* name) {
  return (scratchDir() / name).string();
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!f.flush()) fail("cannot write the input file");
}

std::string readFile(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file gives an empty buffer, and the stream that could not open then fails below; an
  // empty file passes, since reading no bytes succeeds.
  std::string bytes(ec ? 0 : size, '\0');
  std::ifstream f(path, std::ios::binary);
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) fail("cannot read the file back");
  return bytes;
}

void removeFile(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::uint64_t digest(const bmp_t& pict) {
  std::uint64_t h = 0xCBF29CE484222325u;
  const std::uint32_t sizes[3] = {pict.xSize(), pict.ySize(), pict.bits()};
  h = fold(h, reinterpret_cast<const std::uint8_t*>(sizes), sizeof sizes);
  if (pict.BmpHdr && pict.BmpHdr->palet.lenLUT)
    h = fold(h, reinterpret_cast<const std::uint8_t*>(pict.BmpHdr->palet.LUT),
             4u * pict.BmpHdr->palet.lenLUT);
  if (!pict) return h;
  for (std::uint32_t i = 0; i < pict.rows; ++i) {
    rowLock_t row(pict, i);
    h = fold(h, row.data(), pict.clms);
  }
  return h;
}

std::uint64_t digestBeyondWidth(const bmp_t& pict) {
  std::uint64_t h = 0xCBF29CE484222325u;
  if (!pict) return h;
  const unsigned bits = pict.bits() == 1 || pict.bits() == 4 ? pict.bits() : 8;
  const unsigned perByte = 8 / bits;
  const std::uint64_t first = pict.xSize() / perByte;
  // At 1 bit and width 13, first is 1 and five bits of that byte are used, so the mask 0xFF >> 5
  // keeps the low three. At one byte per pixel no bits are used and the whole byte counts.
  const unsigned usedInFirst = pict.xSize() % perByte * bits;
  for (std::uint32_t i = 0; i < pict.rows; ++i) {
    rowLock_t row(pict, i);
    // Without padding there is nothing to fold, and clms - first - 1 would wrap below zero.
    if (first >= pict.clms) continue;
    const auto partial = static_cast<std::uint8_t>(row.data()[first] & (0xFFu >> usedInFirst));
    h = fold(h, &partial, 1);
    h = fold(h, row.data() + first + 1, pict.clms - first - 1);
  }
  return h;
}

namespace {

// A bitmap whose rows are stored as they are held (no RLE): its rows cannot need more memory
// than the file holds plus what an incomplete file may lack. Compressed data (RLE, PNG,
// JPEG...) can state a large picture in a few bytes, bounded by the analysis copy's own limit.
bool storedPlain(const std::uint8_t* data, std::size_t size) {
  if (size < 34 || data[0] != 'B' || data[1] != 'M') return false;
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 |
           std::uint32_t{data[at + 2]} << 16 | std::uint32_t{data[at + 3]} << 24;
  };
  // The 12-byte header has no compression field, so its rows are always plain.
  if (u32(14) == 12) return true;
  const std::uint32_t compression = u32(30);
  return compression == 0 || compression == 3 || compression == 6;
}

}  // namespace

void checkOpened(const bmp_t& pict, const std::uint8_t* data, std::size_t size) {
  if (!pict) {
    if (pict.fault() == fault_t::none_e && pict.xSize() != 0 && pict.ySize() != 0)
      fail("an unusable picture without a reason");
    if (pict.fault() != fault_t::none_e && pict.faultText().empty()) fail("a fault without words");
    return;
  }
  if (pict.rows != pict.ySize()) fail("matrix rows differ from the height");
  if (pict.clms < rowLength(pict.xSize(), pict.bits())) fail("rows shorter than the width");
  const std::uint64_t held = std::uint64_t{pict.rows} * pict.clms;
  if (held > limits.heldPixelBytes ||
      (storedPlain(data, size) && held > size + limits.missingAllRowsBytes))
    fail("more row memory than the file can justify");
  if (pict.rowsInFile() > pict.ySize()) fail("more rows in the file than in the picture");
}

bool holdsTooMuch(const std::uint8_t* data, std::size_t size) {
  decode::problem_t why;
  const auto dec = decode::openMemory(data, size, why, limits);
  // Bytes that do not open are not held back, so a target can still exercise their refusal.
  if (!dec) return false;
  const decode::header_t& h = dec->header();
  if (h.workBytes > maxFuzzBytes) return true;
  const std::uint64_t held = heldBytes(h);
  return held > maxFuzzBytes && held <= limits.heldPixelBytes;
}

std::uint64_t measureCost(const decode::header_t& h) {
  // A picture 1 wide and 70000 high costs 65 * 70000 = 4550000, above maxFuzzCost (4194304),
  // though it has few pixels.
  return (std::uint64_t{h.width} + 64) * h.height;
}

bool costsTooMuch(const std::uint8_t* data, std::size_t size) {
  decode::problem_t why;
  const auto dec = decode::openMemory(data, size, why, limits);
  return dec && measureCost(dec->header()) > maxFuzzCost;
}

// The counts cover the whole process, so pictures must be destroyed before this is called.
void checkNoRows() {
  const auto c = platform::memtest::outstanding();
  if (c.blocks != 0) fail("row blocks left allocated");
  if (c.locks != 0) fail("rows left locked");
}

}  // namespace fuzz
