// Finding a file's format by its first bytes: signatures that hold zero bytes count whole.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "decode/decode.h"

namespace {

// Holds one file start that openMemory must refuse. The bytes are a std::string, not a C string,
// because its size() is the length handed to the decoder, so zero bytes inside or at the end still
// count.
struct sniffCase_t {
  const char* name;
  std::string bytes;
  decode::fault_t fault;
  const char* words;  // part of the refusal
};

class sniffTest : public ::testing::TestWithParam<sniffCase_t> {};

// Each row must fail already at opening: no decoder comes back, and the reason is read from why.
// The text is matched by a part only, so the wording around it may change without touching the
// table.
TEST_P(sniffTest, NamesWhatTheFileIs) {
  const sniffCase_t& c = GetParam();
  decode::problem_t why;
  const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
  const auto dec = decode::openMemory(data, c.bytes.size(), why, decode::limits_t{});
  EXPECT_EQ(dec, nullptr);
  EXPECT_EQ(why.fault, c.fault) << why.text;
  EXPECT_NE(why.text.find(c.words), std::string::npos) << why.text;
}

using std::string_literals::operator""s;
// A literal that holds \x00 needs the s suffix. Without it the string ends at the first zero, and
// the icon row, which begins with one, would test an empty file. The crx row is split before
// "ftyp" because f is a hex digit and would be drawn into the \x00 escape.
const sniffCase_t sniffCases[] = {
    {"text", "xxxxxxxxxxxxxxxxxxxx", decode::fault_t::notPicture_e, "not a picture"},
    {"zeros", std::string(20, '\0'), decode::fault_t::notPicture_e, "not a picture"},
    {"jpeg2000SignatureOnly", "\x00\x00\x00\x0CjP  \r\n\x87\n"s, decode::fault_t::truncated_e,
     "incomplete JPEG 2000"},
    {"jpegXr", "II\xBC\x01\x08\x00\x00\x00"s, decode::fault_t::otherFormat_e, "JPEG XR"},
    {"icon", "\x00\x00\x01\x00\x01\x00\x10\x10"s, decode::fault_t::otherFormat_e, "icon"},
    {"mmNotTiff", "MM__xxxxxxxx", decode::fault_t::notPicture_e, "not a picture"},
    {"empty", "", decode::fault_t::notPicture_e, "empty"},
    {"oneByte", "x", decode::fault_t::notPicture_e, "too short to be a picture: 1 byte"},
    {"fiveBytes", "GIF89", decode::fault_t::notPicture_e, "too short to be a picture: 5 bytes"},
    // Text that starts as a raw family's signature does, without the header behind it.
    {"textStartingIIRS", "IIRS is the first word of this line\n", decode::fault_t::notPicture_e,
     "not a picture"},
    {"textStartingIIRO", "IIRO is the first word of this line\n", decode::fault_t::notPicture_e,
     "not a picture"},
    {"textStartingMMOR", "MMORE words on a line\n", decode::fault_t::notPicture_e, "not a picture"},
    {"iiuAndText", "IIU\x00 and then words on a line\n"s, decode::fault_t::notPicture_e,
     "not a picture"},
    {"ftypCrxBoxBeyondTheEnd",
     "\x7F\x00\x00\x00"
     "ftypcrx \x00\x00\x00\x01"s,
     decode::fault_t::notPicture_e, "not a picture"},
    {"fujifilmText", "FUJIFILMCCD-RAW-ish words\n", decode::fault_t::notPicture_e, "not a picture"},
};
// GoogleTest takes only letters, digits and underscores in these names and wants them unique, so
// the name column has no spaces and no repeats.
INSTANTIATE_TEST_SUITE_P(Sniff, sniffTest, ::testing::ValuesIn(sniffCases),
                         [](const auto& p) { return std::string(p.param.name); });

// README's table of the pictures read names every format of ours with its extensions, and no
// other: a row's first cell is "NAME, NAME (`.ext`, `.ext`)".
TEST(formatTable, IsReadmesTable) {
  std::ifstream in(std::string(VANTORIL_TEST_SOURCE) + "/../README.md");
  ASSERT_TRUE(in) << "README.md";
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  // The heading is matched letter by letter, so rewording it in the README stops the test here
  // rather than letting it pass on an empty table.
  const std::size_t from = text.find("| format | what is read |");
  ASSERT_NE(from, std::string::npos);
  std::vector<std::pair<std::set<std::string>, std::set<std::string>>> rows;  // names, extensions
  std::set<std::string> readmeExtensions;
  std::istringstream lines(text.substr(from));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // | --- | --- |
  // The table ends at the first line that does not begin with "| ", such as the blank line after
  // it.
  while (std::getline(lines, line) && line.rfind("| ", 0) == 0) {
    const std::string cell = line.substr(2, line.find(" | ") - 2);
    const std::size_t paren = cell.find(" (");
    ASSERT_NE(paren, std::string::npos) << line;
    std::set<std::string> names, exts;
    std::istringstream list(cell.substr(0, paren));
    // Only commas part names, so a name with a space inside, like "JPEG XL", stays one name once
    // the leading space is dropped.
    for (std::string name; std::getline(list, name, ',');)
      names.insert(name.substr(name.find_first_not_of(' ')));
    for (std::size_t at = cell.find("`.", paren); at != std::string::npos;
         at = cell.find("`.", at + 1)) {
      // Takes what lies between "`." and the closing backquote: for "`.tif`" at 0 the close is at
      // 5, and 5 - 0 - 2 = 3 letters give "tif". The dot is left out because the extensions in
      // formats() are compared without it.
      const std::string ext = cell.substr(at + 2, cell.find('`', at + 2) - at - 2);
      exts.insert(ext);
      EXPECT_TRUE(readmeExtensions.insert(ext).second) << ext << " twice";
    }
    rows.emplace_back(names, exts);
  }
  std::set<std::string> ours;
  for (const decode::formatInfo_t& f : decode::formats()) {
    SCOPED_TRACE(f.name);
    bool named = false;
    for (const auto& [names, exts] : rows) {
      if (!names.count(f.name)) continue;
      named = true;
      for (const char* e : f.extensions) EXPECT_TRUE(exts.count(e)) << e;
    }
    EXPECT_TRUE(named);
    ours.insert(f.extensions.begin(), f.extensions.end());
  }
  // The loop above finds extensions the README lacks; comparing the sets also finds those it lists
  // that no format claims.
  EXPECT_EQ(ours, readmeExtensions);
}

// Each row's signature is its own: a file that starts as one format's does no other's, so
// the order of the rows (--help's) decides nothing.
TEST(formatTable, SignaturesDoNotOverlap) {
  using std::string_literals::operator""s;
  // The AVIF row that begins FF 0A has a box size whose first bytes are also those of a bare JPEG
  // XL stream, so the JPEG XL signature has to look further than two bytes.
  const std::pair<const char*, std::string> starts[] = {
      {"BMP", "BM\x36\x00\x00\x00\x00\x00\x00\x00\x36\x00"s},
      {"PNG", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s},
      {"JPEG", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01"s},
      {"TIFF", "II*\x00\x08\x00\x00\x00\x00\x00\x00\x00"s},
      {"TIFF", "MM\x00+\x00\x08\x00\x00\x00\x00\x00\x00"s},
      {"WebP", "RIFF\x24\x00\x00\x00WEBPVP8L"s},
      {"GIF", "GIF89a\x01\x00\x01\x00\x00\x00"s},
      {"Netpbm", "P6\n2 2\n255\n"s},
      {"JPEG XL", "\xFF\x0A\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s},
      {"JPEG XL", "\x00\x00\x00\x0CJXL \r\n\x87\n"s},
      {"HEIC",
       "\x00\x00\x00\x18"
       "ftypheic\x00\x00\x00\x00"s},
      {"HEIC",
       "\x00\x00\x00\x18"
       "ftypmif1\x00\x00\x00\x00"s},
      {"AVIF",
       "\x00\x00\x00\x18"
       "ftypavif\x00\x00\x00\x00"s},
      {"AVIF",
       "\xFF\x0A\x00\x18"
       "ftypavif\x00\x00\x00\x00"s},
      {"JPEG 2000", "\x00\x00\x00\x0CjP  \r\n\x87\n"s},
      {"JPEG 2000", "\xFF\x4F\xFF\x51\x00\x2F\x00\x00\x00\x00\x00\x00"s},
  };
  for (const auto& [format, bytes] : starts) {
    SCOPED_TRACE(format);
    std::vector<std::string> matched;
    const auto* h = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (const decode::formatInfo_t& f : decode::formats())
      if (f.signature(h, bytes.size())) matched.emplace_back(f.name);
    // Comparing the whole list fails on no match, on a wrong one and on a second one, and prints
    // the names that matched.
    EXPECT_EQ(matched, std::vector<std::string>{format});
  }
}

// HEIC and HEIF share their first three letters yet take different articles, so the first letter
// alone cannot decide.
TEST(formatTable, NamesTakeTheArticleOfTheirSound) {
  const std::pair<const char*, const char*> cases[] = {
      {"HEIC", "an HEIC"}, {"AVIF", "an AVIF"},          {"HEIF", "a HEIF"}, {"PAM", "a PAM"},
      {"JPEG", "a JPEG"},  {"JPEG 2000", "a JPEG 2000"}, {"WebP", "a WebP"},
  };
  for (const auto& [name, said] : cases) EXPECT_EQ(decode::withArticle(name), said);
}

}  // namespace
