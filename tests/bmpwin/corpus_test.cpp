// Every file of the public bitmap test suite: what we open is read pixel-exact against the
// suite's own reference, what we refuse has a reason, and nothing crashes, leaks or writes.
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "bmptest.h"
#include "sha256.h"

namespace {

using namespace bmptest;
using corpusTest = rasterTest;

const fs::path suite = VANTORIL_BMPSUITE;

using row_t = std::map<std::string, std::string>;

// manifest.tsv by path: each row's cells by column name.
std::map<std::string, row_t> readManifest() {
  std::ifstream f(suite / "manifest.tsv");
  std::map<std::string, row_t> rows;
  std::vector<std::string> names;
  for (std::string line; std::getline(f, line);) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    for (std::string cell; std::getline(s, cell, '\t');) cells.push_back(cell);
    if (names.empty()) {
      names = cells;
      continue;
    }
    row_t r;
    for (std::size_t i = 0; i < names.size(); ++i) r[names[i]] = i < cells.size() ? cells[i] : "";
    rows[r["path"]] = r;
  }
  return rows;
}

// The picture as R, G, B bytes, top row first.
bytes_t decode(const bmp_t& in) {
  bytes_t rgb;
  const unsigned bits = in.bits();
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

// What the header says we should read: the layouts we support, and only those.
bool weShouldRead(const row_t& m) {
  const auto num = [&](const char* k) { return m.at(k).empty() ? -1 : std::stoll(m.at(k)); };
  const std::set<long long> depths = {1, 4, 8, 24};
  return m.at("signature") == "BM" && num("biSize") == 40 && num("planes") == 1 &&
         depths.count(num("bitcount")) && num("compression") == 0 && num("height") >= 0 &&
         num("width") >= 0 && num("width") <= 65535 && num("height") <= 65535 &&
         num("bfOffBits") < 65536;
}

TEST_F(corpusTest, EveryFileIsReadExactlyOrRefusedWithAReason) {
  if (!fs::exists(suite / "manifest.tsv"))
    GTEST_SKIP() << "the bitmap test suite is not at " << suite;
  const auto manifest = readManifest();
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(suite)) {
    const std::string rel = fs::relative(e.path(), suite).generic_string();
    if (e.is_regular_file() && e.path().extension() == ".bmp" && rel.rfind("ref/", 0) != 0)
      files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), manifest.size());

  std::ostringstream refusedGood, unchecked;
  int checked = 0;
  for (const std::string& rel : files) {
    SCOPED_TRACE(rel);
    const fs::path file = suite / rel;
    const bytes_t original = readAll(file);
    bmp_t in(file.c_str(), bmp_t::in_e, 8);
    expectNoLocks();
    const auto m = manifest.find(rel);
    if (!in) {
      EXPECT_NE(in.fault(), bmpFault_t::none_e);
      EXPECT_FALSE(in.faultText().empty());
      if (m != manifest.end() && m->second.at("category") != "b") {
        EXPECT_FALSE(weShouldRead(m->second));
      }
      if (rel.rfind("g/", 0) == 0) refusedGood << "  " << rel << ": " << in.faultText() << "\n";
      continue;
    }
    EXPECT_EQ(in.fault(), bmpFault_t::none_e);
    if (m == manifest.end()) continue;
    const row_t& r = m->second;
    if (r.at("category") != "b") {
      EXPECT_TRUE(weShouldRead(r));
    }
    if (in.incomplete()) {  // nothing to compare the missing rows with
      unchecked << "  " << rel << ": incomplete, " << in.rowsInFile() << " of " << in.ySize()
                << " rows\n";
      continue;
    }

    const bytes_t rgb = decode(in);
    const std::string digest = sha256(rgb);
    const std::string& accepted = r.at("suite_ref_sha256");
    if (!accepted.empty()) {
      EXPECT_NE((";" + accepted + ";").find(";" + digest + ";"), std::string::npos)
          << "the picture differs from every rendering the suite accepts";
      ++checked;
    } else if (r.at("pillow_doubtful") == "no") {
      EXPECT_EQ(rgb, readAll(suite / "ref" / (rel + ".rgb")));
      ++checked;
    } else {
      EXPECT_EQ(r.at("category"), "b") << "a readable file without a reference";
      unchecked << "  " << rel << ": read, no reference to compare with\n";
    }
  }
  EXPECT_GT(checked, 0);

  std::cout << checked << " files read pixel-exact.\nGood files refused:\n"
            << refusedGood.str() << "Files opened without a reference:\n"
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
