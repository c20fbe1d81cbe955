// Camera raw files are refused by name, never measured as the preview in their first directory.
// The TIFF-based ones are laid out here as the cameras lay them out: a small RGB preview first,
// the sensor's data in a directory of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "decode/decode.h"
#include "decode/formats.h"
#include "decode/source.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;

void le(bytes_t& b, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct layout_t {
  const char* make = nullptr;  // the Make tag of the first directory
  bool cr2Header = false;      // "CR" at byte 8, as a Canon writes
  bool dngVersion = false;
  bool cfaInFirst = false;  // the first directory is the sensor's data
  bool cfaSub = false;      // a sub-directory is
};

// A little-endian TIFF: the first directory at 16 (a 2 x 2 RGB picture unless it is sensor
// data), one sub-directory after it, then their values and pixels.
bytes_t cameraTiff(const layout_t& l) {
  struct entry_t {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::uint32_t value;  // inline, or an offset patched in below (-1: the make text)
  };
  const std::uint32_t first = 16;
  std::vector<entry_t> e0 = {{256, 3, 1, 2},
                             {257, 3, 1, 2},
                             {258, 3, 1, 8},
                             {259, 3, 1, 1},
                             {262, 3, 1, l.cfaInFirst ? 32803u : 2u},
                             {273, 4, 1, 0},
                             {277, 3, 1, l.cfaInFirst ? 1u : 3u},
                             {278, 3, 1, 2},
                             {279, 4, 1, l.cfaInFirst ? 4u : 12u}};
  std::string make = l.make ? std::string(l.make) + '\0' : "";
  if (l.make) e0.push_back({271, 2, static_cast<std::uint32_t>(make.size()), 0});
  if (l.cfaSub) e0.push_back({330, 4, 1, 0});
  if (l.dngVersion) e0.push_back({50706, 1, 4, 0x00000401});
  std::sort(e0.begin(), e0.end(), [](const entry_t& a, const entry_t& b) { return a.tag < b.tag; });
  const std::vector<entry_t> e1 = {{256, 3, 1, 4}, {257, 3, 1, 4},     {258, 3, 1, 16},
                                   {259, 3, 1, 1}, {262, 3, 1, 32803}, {273, 4, 1, 0},
                                   {277, 3, 1, 1}, {278, 3, 1, 4},     {279, 4, 1, 32}};
  const std::uint32_t sub = first + 2 + 12 * static_cast<std::uint32_t>(e0.size()) + 4;
  const std::uint32_t makeAt = sub + 2 + 12 * static_cast<std::uint32_t>(e1.size()) + 4;
  const std::uint32_t pixels0 = makeAt + static_cast<std::uint32_t>(make.size());
  const std::uint32_t pixels1 = pixels0 + 12;

  bytes_t b = {'I', 'I', 42, 0};
  le(b, first, 4);
  if (l.cr2Header) {
    b.insert(b.end(), {'C', 'R', 2, 0});
    le(b, sub, 4);
  } else {
    le(b, 0, 4);
    le(b, 0, 4);
  }
  const auto dir = [&](const std::vector<entry_t>& es, std::uint32_t pixels) {
    le(b, static_cast<std::uint32_t>(es.size()), 2);
    for (const entry_t& x : es) {
      le(b, x.tag, 2);
      le(b, x.type, 2);
      le(b, x.count, 4);
      std::uint32_t v = x.value;
      if (x.tag == 273) v = pixels;
      if (x.tag == 271) v = makeAt;
      if (x.tag == 330) v = sub;
      le(b, v, 4);
    }
    le(b, 0, 4);
  };
  dir(e0, pixels0);
  dir(e1, pixels1);
  b.insert(b.end(), make.begin(), make.end());
  for (int i = 0; i < 12; ++i) b.push_back(static_cast<std::uint8_t>(40 * i));
  b.resize(b.size() + 32, 0x80);
  return b;
}

const std::string develop = "), which is not read: develop it to TIFF or JPEG first";

TEST(CameraRaw, TiffBasedRawIsRefusedNotMeasuredAsItsPreview) {
  struct {
    const char* name;
    layout_t layout;
    const char* kind;
  } cases[] = {
      {"NEF", {"NIKON CORPORATION", false, false, false, true}, "NEF"},
      {"ARW", {"SONY", false, false, false, true}, "ARW"},
      {"PEF", {"PENTAX Corporation", false, false, false, true}, "PEF"},
      {"PEF, sensor data first", {"PENTAX", false, false, true, false}, "PEF"},
      {"CR2", {"Canon", true, false, false, true}, "CR2"},
      {"DNG", {"Nikon", false, true, false, true}, "DNG"},
      {"sensor data of another maker", {"Acme Cameras", false, false, false, true}, "TIFF/EP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bytes_t f = cameraTiff(c.layout);
    decode::problem_t why;
    // The preview alone would be read as a TIFF, and measured as if it were the picture.
    if (!c.layout.cfaInFirst) {
      const auto preview =
          decode::openTiff(decode::memorySource(f.data(), f.size()), decode::limits_t{}, why);
      ASSERT_TRUE(preview) << why.text;
      EXPECT_EQ(preview->header().width, 2u);
    }
    const auto dec = decode::openMemory(f.data(), f.size(), why, decode::limits_t{});
    EXPECT_EQ(dec, nullptr);
    EXPECT_EQ(why.fault, decode::fault_t::unsupported_e);
    EXPECT_EQ(why.text, std::string("the file is camera raw (") + c.kind + develop);
  }
}

TEST(CameraRaw, ATiffFromACameraMakerIsStillATiff) {
  const bytes_t f = cameraTiff({"NIKON CORPORATION", false, false, false, false});
  decode::problem_t why;
  const auto dec = decode::openMemory(f.data(), f.size(), why, decode::limits_t{});
  ASSERT_TRUE(dec) << why.text;
  EXPECT_EQ(dec->header().formatName, "TIFF");
}

TEST(CameraRaw, OtherRawFilesAreKnownByTheirFirstBytes) {
  using std::string_literals::operator""s;
  // The directory their header points at: one entry (a width of 8), no next directory.
  const std::string oneEntry =
      "\x01\x00\x00\x01\x03\x00\x01\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00"s;
  struct {
    const char* kind;
    std::string bytes;
  } cases[] = {
      {"CR3",
       "\x00\x00\x00\x18"
       "ftypcrx \x00\x00\x00\x01"
       "crx isom"s},
      {"RAF", "FUJIFILMCCD-RAW 0201FF383501"s},
      {"ORF", "IIRO\x08\x00\x00\x00"s + oneEntry},
      {"ORF", "IIRS\x08\x00\x00\x00"s + oneEntry},
      {"ORF",
       "MMOR\x00\x00\x00\x08"
       "\x00\x01\x01\x00\x00\x03\x00\x00\x00\x01\x00\x08\x00\x00\x00\x00\x00\x00"s},
      {"RW2", "IIU\x00\x18\x00\x00\x00"s + std::string(16, '\x55') + oneEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    decode::problem_t why;
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(decode::openMemory(data, c.bytes.size(), why, decode::limits_t{}), nullptr);
    EXPECT_EQ(why.fault, decode::fault_t::unsupported_e);
    EXPECT_EQ(why.text, std::string("the file is camera raw (") + c.kind + develop);
  }
}

// An uncompressed RGB TIFF of w x h in one strip, as the common writers lay it out: its pixels
// from byte 8 and its directory after them, or (dirAt16) eight bytes `gap` after the header,
// the directory at 16 and the pixels after it.
bytes_t plainTiff(std::uint32_t w, std::uint32_t h, const bytes_t& pixels, bool dirAt16 = false,
                  const std::string& gap = std::string(8, '\0')) {
  const auto n = static_cast<std::uint32_t>(pixels.size());
  const std::uint32_t dir = dirAt16 ? 16 : 8 + n + n % 2;
  const std::uint32_t bpsAt = dir + 2 + 9 * 12 + 4;
  const std::uint32_t pixelsAt = dirAt16 ? bpsAt + 6 : 8;
  bytes_t b = {'I', 'I', 42, 0};
  le(b, dir, 4);
  if (dirAt16) {
    b.insert(b.end(), gap.begin(), gap.end());
  } else {
    b.insert(b.end(), pixels.begin(), pixels.end());
    if (n % 2) b.push_back(0);
  }
  const std::uint32_t entries[9][4] = {{256, 3, 1, w}, {257, 3, 1, h}, {258, 3, 3, bpsAt},
                                       {259, 3, 1, 1}, {262, 3, 1, 2}, {273, 4, 1, pixelsAt},
                                       {277, 3, 1, 3}, {278, 3, 1, h}, {279, 4, 1, n}};
  le(b, 9, 2);
  for (const auto& e : entries) {
    le(b, e[0], 2);
    le(b, e[1], 2);
    le(b, e[2], 4);
    le(b, e[3], e[1] == 3 && e[2] == 1 ? 2 : 4);
    if (e[1] == 3 && e[2] == 1) le(b, 0, 2);
  }
  le(b, 0, 4);
  for (int k = 0; k < 3; ++k) le(b, 8, 2);
  if (dirAt16) b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// Pixels that spell `text` over and over, w x h of them.
bytes_t spelling(const std::string& text, std::uint32_t w, std::uint32_t h) {
  bytes_t p(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<std::uint8_t>(text[i % text.size()]);
  return p;
}

// A raw family's signature is its whole header, never two bytes that an ordinary TIFF's
// pixels or offsets may hold.
TEST(CameraRaw, OrdinaryTiffsWhoseBytesSpellASignatureAreRead) {
  using std::string_literals::operator""s;
  struct {
    const char* name;
    bytes_t file;
    std::uint32_t width;
  } cases[] = {
      // The colour (67, 82, 50) is "CR2" in bytes, from byte 8 on.
      {"8 x 8 of the colour CR2", plainTiff(8, 8, spelling("CR2", 8, 8)), 8},
      {"pixels spelling Canon's whole header", plainTiff(4, 2, spelling("CR\x02\x00"s, 4, 2)), 4},
      {"directory at 16 after CR2C", plainTiff(2, 1, spelling("CR2", 2, 1), true, "CR2CR2CR"), 2},
      {"directory at 16 after CR 1.0",
       plainTiff(2, 1, spelling("x", 2, 1), true, "CR\x01\x00xxxx"s), 2},
      {"pixels spelling IIRO", plainTiff(4, 4, spelling("IIRO", 4, 4)), 4},
      {"pixels spelling IIRS", plainTiff(4, 4, spelling("IIRS", 4, 4)), 4},
      {"pixels spelling MMOR", plainTiff(4, 4, spelling("MMOR", 4, 4)), 4},
      {"pixels spelling IIU", plainTiff(4, 4, spelling("IIU\x00"s, 4, 4)), 4},
      {"pixels spelling ftypcrx",
       plainTiff(4, 4,
                 spelling("\x00\x00\x00\x18"
                          "ftypcrx "s,
                          4, 4)),
       4},
      {"pixels spelling FUJIFILMCCD-RAW", plainTiff(8, 2, spelling("FUJIFILMCCD-RAW ", 8, 2)), 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decode::problem_t why;
    const auto dec = decode::openMemory(c.file.data(), c.file.size(), why, decode::limits_t{});
    ASSERT_TRUE(dec) << why.text;
    EXPECT_EQ(dec->header().formatName, "TIFF");
    EXPECT_EQ(dec->header().width, c.width);
  }
}

TEST(CameraRaw, DirectoriesThatLoopOrLieBeyondTheEndAreHarmless) {
  // The first directory's next offset names itself; a sub-directory offset lies past the end.
  bytes_t f = cameraTiff({"NIKON", false, false, false, true});
  bytes_t loop = f;
  ASSERT_GT(loop.size(), 18u);
  const std::size_t next = 16 + 2 + 12 * std::size_t{loop.at(16)};
  loop.at(next) = 16;
  bytes_t beyond = f;
  for (std::size_t at = 18; at + 12 <= beyond.size(); at += 12)
    if (beyond[at] == 0x4A && beyond[at + 1] == 0x01) {  // tag 330
      beyond[at + 8] = beyond[at + 9] = beyond[at + 10] = 0xFF;
      break;
    }
  // A camera maker's sub-directory that cannot be read may have held the sensor data.
  for (const bytes_t* b : {&loop, &beyond}) {
    decode::problem_t why;
    EXPECT_EQ(decode::openMemory(b->data(), b->size(), why, decode::limits_t{}), nullptr);
    EXPECT_EQ(why.text, "the file is camera raw (NEF" + develop);
  }
}

}  // namespace
