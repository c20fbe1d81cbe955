// Every file of the public bitmap test suite: what we open is read pixel-exact against the
// suite's own reference, what we refuse has a reason, and nothing crashes, leaks or writes.
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "../support/manifest.h"
#include "bmptest.h"
#include "sha256.h"

namespace {

using namespace bmptest;
using corpusTest = rasterTest;

const fs::path suite = VANTORIL_BMPSUITE;

using row_t = tsv::row_t;

// The picture as R, G, B bytes, top row first, read from the rows by their depth.
bytes_t decode(const bmp_t& in) {
  bytes_t rgb;
  const unsigned bits = in.bits();
  EXPECT_TRUE(bits == 1 || bits == 4 || bits == 8 || bits == 24) << bits << " bits";
  const palette_t& pal = in.BmpHdr->palet;
  for (std::uint32_t y = 0; y < in.ySize(); ++y) {
    rowLock_t row(in, y);
    const std::uint8_t* r = row.data();
    for (std::uint32_t x = 0; x < in.xSize(); ++x) {
      if (bits == 24) {
        rgb.insert(rgb.end(), {r[3 * x + 2], r[3 * x + 1], r[3 * x]});
        continue;
      }
      unsigned index = r[x / (8 / std::min(bits, 8u))];  // the byte holding pixel x
      if (bits == 4) index = x % 2 ? index & 15 : index >> 4;
      if (bits == 1) index = index >> (7 - x % 8) & 1;
      const palRGB_t e = pal.entry(index);
      rgb.insert(rgb.end(), {e.red, e.grn, e.blu});
    }
  }
  return rgb;
}

bool accepts(const std::string& accepted, const std::string& digest) {
  return (";" + accepted + ";").find(";" + digest + ";") != std::string::npos;
}

// Where the reading rules and the suite's picture differ, the rules hold; what ours is then,
// set against the suite's.
enum class differs_t { rounded, skippedWhite, profileNotApplied };
const std::map<std::string, differs_t> rulesDiffer = {
    // Channels wider than 8 bits: the suite truncates them, the rules round them.
    {"q/rgb32-7187.bmp", differs_t::rounded},
    {"q/rgb32-111110.bmp", differs_t::rounded},
    // Pixels an RLE stream never sets are white by the rules; the suite shows them otherwise.
    {"q/pal4rlecut.bmp", differs_t::skippedWhite},
    {"q/pal4rletrns.bmp", differs_t::skippedWhite},
    {"q/pal8rlecut.bmp", differs_t::skippedWhite},
    {"q/pal8rletrns.bmp", differs_t::skippedWhite},
    // Red and green swapped in the pixels, swapped back by an embedded profile we do not apply.
    {"q/rgb24prof2.bmp", differs_t::profileNotApplied},
};

// Ours turned into what the suite shows, where our pixels alone tell that.
bytes_t asSuiteShows(bytes_t rgb) {
  for (std::size_t k = 0; k + 2 < rgb.size(); k += 3) std::swap(rgb[k], rgb[k + 1]);
  return rgb;
}

// Every good file opens complete and pixel-exact against the suite's picture; a questionable
// one is read exactly where the suite gives its picture, or refused with a reason; a bad one
// is refused or read, never a crash.
TEST_F(corpusTest, EveryFileIsReadExactlyOrRefusedWithAReason) {
  if (!fs::exists(suite / "manifest.tsv"))
    GTEST_SKIP() << "the bitmap test suite is not at " << suite;
  const auto manifest = tsv::byPath(suite / "manifest.tsv");
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(suite)) {
    const std::string rel = fs::relative(e.path(), suite).generic_string();
    if (e.is_regular_file() && e.path().extension() == ".bmp" && rel.rfind("ref/", 0) != 0)
      files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), manifest.size());

  std::ostringstream refused, unchecked;
  int checked = 0, good = 0;
  for (const std::string& rel : files) {
    SCOPED_TRACE(rel);
    const fs::path file = suite / rel;
    const bytes_t original = readAll(file);
    const char category = rel[0];
    bmp_t in(file.c_str(), bmp_t::in_e, 8);
    expectNoLocks();
    EXPECT_EQ(readAll(file), original);
    if (!in || in.incomplete()) {
      const std::string why = !in ? in.faultText() : "incomplete";
      EXPECT_FALSE(why.empty());
      if (!in) {
        EXPECT_NE(in.faultCode(), "none");
      }
      EXPECT_NE(category, 'g') << "a good file is not read: " << why;
      if (category != 'b') refused << "  " << rel << " (" << in.faultCode() << "): " << why << "\n";
      continue;
    }
    EXPECT_EQ(in.fault(), fault_t::none_e);
    const auto m = manifest.find(rel);
    if (m == manifest.end() || category == 'b') continue;
    const bytes_t rgb = decode(in);
    const std::string& accepted = m->second.at("suite_ref_sha256");
    const auto differ = rulesDiffer.find(rel);
    if (accepted.empty() ||
        (differ != rulesDiffer.end() && differ->second != differs_t::profileNotApplied)) {
      EXPECT_NE(category, 'g') << "a good file without the suite's picture";
      unchecked << "  " << rel << (accepted.empty() ? "" : " (the rules differ from the suite)")
                << "\n";
      continue;
    }
    if (differ == rulesDiffer.end()) {
      EXPECT_TRUE(accepts(accepted, sha256(rgb))) << "the picture differs from the suite's";
    } else {
      EXPECT_TRUE(accepts(accepted, sha256(asSuiteShows(rgb))))
          << "the picture differs from the suite's by more than the rules make it";
    }
    ++checked;
    good += category == 'g';
  }
  EXPECT_EQ(good, 27);

  std::cout << checked << " files read pixel-exact.\nRefused or incomplete:\n"
            << refused.str() << "Read without the suite's picture to compare with:\n"
            << unchecked.str();
}

// Updating a copy of each file either leaves it byte for byte as it was or writes back a file
// that reads as the same picture.
TEST_F(corpusTest, UpdateLeavesEveryFileUnchangedOrTheSamePicture) {
  if (!fs::exists(suite / "manifest.tsv"))
    GTEST_SKIP() << "the bitmap test suite is not at " << suite;
  int rewritten = 0;
  for (const auto& e : fs::recursive_directory_iterator(suite)) {
    if (!e.is_regular_file() || e.path().extension() != ".bmp") continue;
    SCOPED_TRACE(e.path().string());
    const bytes_t original = readAll(e.path());
    const auto p = save("copy.bmp", original);
    std::string before;
    {
      bmp_t in(p.c_str(), bmp_t::in_e, 8);
      if (!!in) before = sha256(decode(in));
    }
    bool wrote = false;
    {
      bmp_t up(p.c_str(), bmp_t::update_e, 8);
      wrote = up.close();
    }
    const bytes_t after = readAll(p);
    if (after == original) continue;
    EXPECT_TRUE(wrote);
    EXPECT_FALSE(before.empty());
    bmp_t in(p.c_str(), bmp_t::in_e, 8);
    ASSERT_FALSE(!in);
    EXPECT_EQ(sha256(decode(in)), before);
    ++rewritten;
  }
  EXPECT_GT(rewritten, 0);
}

TEST(sha256Test, KnownDigests) {
  EXPECT_EQ(sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(sha256(bytes_t(abc.begin(), abc.end())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256(bytes_t(two.begin(), two.end())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  bytes_t pattern(1000);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(sha256(pattern), "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371");
}

}  // namespace
