// Tiny files of every format claiming huge sides: the tool refuses them or reports them
// incomplete without allocating in proportion to what they claim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures.h"
#include "scratch.h"
#include "toolrun.h"

using ::testing::HasSubstr;

namespace {

using bytes_t = fixtures::bytes_t;

void add(bytes_t& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
}
void le16(bytes_t& b, std::uint32_t v) {
  add(b, {int(v & 0xFF), int(v >> 8 & 0xFF)});
}
void le32(bytes_t& b, std::uint32_t v) {
  le16(b, v & 0xFFFF);
  le16(b, v >> 16);
}
void be16(bytes_t& b, std::uint32_t v) {
  add(b, {int(v >> 8 & 0xFF), int(v & 0xFF)});
}
void be32(bytes_t& b, std::uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// A PNG header of w x h 8-bit grey, then the start of its data, cut off.
bytes_t pngClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b;
  add(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
  be32(b, 13);
  const std::size_t at = b.size();
  add(b, {'I', 'H', 'D', 'R'});
  be32(b, w);
  be32(b, h);
  add(b, {8, 0, 0, 0, 0});
  be32(b, crc32(b.data() + at, b.size() - at));
  be32(b, 64);
  add(b, {'I', 'D', 'A', 'T', 0x78, 0x01, 0x00, 0x00});
  return b;
}

// A GIF whose one frame covers a w x h screen, its data ending at once.
bytes_t gifClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b;
  add(b, {'G', 'I', 'F', '8', '9', 'a'});
  le16(b, w);
  le16(b, h);
  add(b, {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x2C});
  le16(b, 0);
  le16(b, 0);
  le16(b, w);
  le16(b, h);
  add(b, {0, 2, 2, 0x4C, 0x01});
  return b;
}

// A baseline grey JPEG of w x h whose blocks take two bits each, with a few bytes of them.
bytes_t jpegClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b;
  add(b, {0xFF, 0xD8, 0xFF, 0xDB, 0, 0x43, 0});
  for (int k = 0; k < 64; ++k) add(b, {1});
  add(b, {0xFF, 0xC0, 0, 0x0B, 8});
  be16(b, h);
  be16(b, w);
  add(b, {1, 1, 0x11, 0});
  for (int table : {0x00, 0x10}) {  // one code of one bit: DC category 0, AC end of block
    add(b, {0xFF, 0xC4, 0, 0x14, table, 1});
    for (int k = 1; k < 16; ++k) add(b, {0});
    add(b, {0});
  }
  add(b, {0xFF, 0xDA, 0, 0x08, 1, 1, 0x00, 0, 0x3F, 0});
  for (int k = 0; k < 16; ++k) add(b, {0});
  return b;
}

// A TIFF of w x h 8-bit grey in one strip that lies beyond the file's end.
bytes_t tiffClaim(std::uint32_t w, std::uint32_t h) {
  bytes_t b;
  add(b, {'I', 'I', 42, 0});
  le32(b, 8);
  const std::vector<std::array<std::uint32_t, 3>> tags = {
      {256, 4, w}, {257, 4, h},           {258, 3, 8}, {259, 3, 1},
      {262, 3, 1}, {273, 4, 4000000000u}, {278, 4, h}, {279, 4, w * h}};
  le16(b, static_cast<std::uint32_t>(tags.size()));
  for (const auto& [tag, type, value] : tags) {
    le16(b, tag);
    le16(b, type);
    le32(b, 1);
    le32(b, value);
  }
  le32(b, 0);
  return b;
}

}  // namespace

TEST(ClaimFaults, TinyFilesClaimingHugeSidesAllocateNothingOfTheClaim) {
  struct case_t {
    const char* name;
    bytes_t bytes;
    const char* reason;
  };
  const std::vector<case_t> cases = {
      {"bmp 24-bit row of 2^31 - 1 pixels",
       fixtures::build({.width = 0x7FFFFFFF, .height = 1, .storedRows = 0}), "truncated"},
      {"bmp 8-bit 65535 x 65535",
       fixtures::build({.width = 65535, .height = 65535, .bits = 8, .storedRows = 0}), "truncated"},
      {"bmp 32-bit 2^30 x 4",
       fixtures::build({.width = 1u << 30, .height = 4, .bits = 32, .storedRows = 0}), "truncated"},
      {"png 2^24 x 2^31 - 1", pngClaim(1u << 24, 0x7FFFFFFF), "truncated"},
      {"gif 65535 x 65535", gifClaim(65535, 65535), "damaged"},
      {"jpeg 65500 x 65500", jpegClaim(65500, 65500), "truncated"},
      {"tiff 60000 x 60000", tiffClaim(60000, 60000), "truncated"},
  };
  scratch::dir_t dir;
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "claim";
    scratch::write(path, c.bytes);
    const run_t r = runTool(dir, {"--csv", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(path + ",error,"));
    EXPECT_THAT(r.out, HasSubstr(std::string(",") + c.reason + "\n"));
    // The claims are gigabytes to petabytes; a few rows of them at most are made.
    EXPECT_LT(r.peakKb, (underAsan ? 400 : 160) * 1024) << r.out << r.err;
  }
}
