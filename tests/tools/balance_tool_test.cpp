// vantoril-balance: its formats, its result picture and its exit statuses.
#include "balance_tool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "../balance/testpict.h"
#include "../support/toolcall.h"
#include "balance/execute.h"
#include "engine/budget.h"
#include "pool/pool.h"

using namespace testpict;

using toolcall::result_t;
using toolcall::tool;

namespace {

// Splits at newlines. A final newline adds no empty element and empty text gives an empty vector,
// so size() is the number of lines printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

// The box texts that the Execute command shows for a picture, through a window that only
// listens.
struct listeningUi_t : executeUi_t {
  // Keeps the text in call order and drops the second argument; the tests read the boxes once
  // execute has returned.
  void messageBox(const std::string& text, const std::string&) override { boxes.push_back(text); }
  void beginWait() override {}
  void endWait() override {}
  std::vector<std::string> boxes;
};

// Gives each test a fresh folder with four inputs: one with a balance at its middle, one with its
// weight in a corner, one with no balance and one that is no picture.
class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected figures for this picture can be worked by hand. Its centre is row 19, column 19
    // of 40, so x is (2*19 + 1 - 40) / 40 = -0.025 and y, which grows upwards, is 0.025. The
    // brightness is 128/255 = 0.501961.
    write24(grey, 40, 40, [](auto, auto) { return testpict::grey; });
    // Four black pixels at the right end of the top two rows. The centre falls on row 0, column
    // 28: x is (2*28 + 1 - 30) / 30 = 0.9, y is (30 - 1) / 30 = 0.966667, and the brightness is
    // 896/900 = 0.995556.
    write24(corner, 30, 30, [](auto i, auto j) { return i < 2 && j >= 28 ? blackPix : white; });
    write24(whiteOne, 3, 3, [](auto, auto) { return white; });
    writeText(junk, "not a picture");
  }
  // Must stay declared before the paths: members are initialised in the order of declaration, and
  // each path below is built from this folder.
  tempDir_t dir;
  std::string grey = dir / "grey.bmp", corner = dir / "corner.bmp", whiteOne = dir / "white.bmp",
              junk = dir / "junk.bmp";
};

TEST_F(Tool, OnePicturePrintsTheWindowsText) {
  bmp_t pict(grey, bmp_t::in_e, 8);
  listeningUi_t ui;
  execute(&pict, ui, (dir / "out.bmp").c_str());
  // An ASSERT, because boxes[0] is read below and must exist.
  ASSERT_EQ(ui.boxes.size(), 1u);

  const result_t r = tool({grey});
  EXPECT_EQ(r.status, 0);
  // Compared first with what the window really showed, then with fixed figures, so a change made
  // to both sides at once is noticed too.
  EXPECT_EQ(r.out, ui.boxes[0] + "\n");
  EXPECT_EQ(r.out, report("-0.025", "0.025", "0.666875", "0.501961") + "\n");
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(tool({whiteOne}).out, std::string(notDefinedText) + "\n");
}

TEST_F(Tool, SeveralPicturesInInputOrder) {
  // The order is not alphabetical, so sorted output would fail. With more than one picture each
  // report gets its file name in front, which the single picture above does not.
  const result_t r = tool({corner, whiteOne, grey});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, corner + ": " + report("0.9", "0.966667", "0.966667", "0.995556") + "\n" +
                       whiteOne + ": " + notDefinedText + "\n" + grey + ": " +
                       report("-0.025", "0.025", "0.666875", "0.501961") + "\n");
}

TEST_F(Tool, UnreadablePictureIsAnErrorOnStderr) {
  const result_t r = tool({junk});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "vantoril-balance: " + junk + ": the file is not a picture of a format that is read\n");
  // One bad picture among good ones: the others are still measured.
  const result_t many = tool({grey, junk, corner});
  // One failure sets the status of the whole run. The text output has two lines for three pictures
  // because the failed one is reported on stderr.
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(lines(many.out).size(), 2u);
}

TEST_F(Tool, Csv) {
  // A comma and quotes in the name force the CSV quoting: the cell is put in quotes and each quote
  // inside it is doubled.
  const std::string odd = dir / "a,\"b\".bmp";
  fs::copy_file(corner, odd);
  const result_t r = tool({"--csv", grey, whiteOne, junk, odd});
  EXPECT_EQ(r.status, 1);
  const auto l = lines(r.out);
  // The header and four records. Unlike the text output, CSV gives the unreadable picture a row of
  // its own.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0],
            "file,status,x_balance,y_balance,rect_balance,average_brightness,centre_row,"
            "centre_column,message,reason,width,height,format");
  // The figures have up to 17 significant digits, enough to read the same double back. The two
  // empty cells after the centre are message and reason.
  EXPECT_EQ(l[1], grey +
                      ",measured,-0.025000000000000001,0.025000000000000001,0.666875,"
                      "0.50196078431372548,19,19,,,40,40,BMP");
  // No balance and no centre, so those cells are empty, yet the brightness of a white picture is
  // still known to be 1.
  EXPECT_EQ(l[2], whiteOne + ",undefined,,,,1,,,,,3,3,BMP");
  EXPECT_EQ(l[3], junk +
                      ",error,,,,,,,the file is not a picture of a format that is read,"
                      "not_picture,,,");
  // Just the start is compared: the quoting and the status matter here, while the figures are
  // those of the corner picture.
  const std::string quoted = "\"" + dir.path().string() + "/a,\"\"b\"\".bmp\",measured,";
  EXPECT_EQ(l[4].substr(0, quoted.size()), quoted);
}

TEST_F(Tool, CsvFiguresReadBackExactly) {
  bmp_t pict(corner, bmp_t::in_e, 8);
  const balance_t m = measure(pict);
  const auto l = lines(tool({"--csv", corner}).out);
  ASSERT_EQ(l.size(), 2u);
  std::vector<std::string> f;
  std::stringstream s(l[1]);
  // A plain split at commas is enough because this path needs no quoting; a quoted name with a
  // comma would shift every index below.
  for (std::string cell; std::getline(s, cell, ',');) f.push_back(cell);
  ASSERT_GE(f.size(), 8u);
  // Exact equality of doubles is meant here. A figure printed with fewer digits, such as 0.966667,
  // would read back as another number and fail.
  EXPECT_EQ(std::strtod(f[2].c_str(), nullptr), m.xBalance);
  EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), m.yBalance);
  EXPECT_EQ(std::strtod(f[4].c_str(), nullptr), m.rectBalance);
  EXPECT_EQ(std::strtod(f[5].c_str(), nullptr), m.averageBr);
  EXPECT_EQ(f[6], "0");
  EXPECT_EQ(f[7], "28");
}

TEST_F(Tool, Json) {
  // The option stands between two pictures, so this also checks that options may follow operands.
  const result_t r = tool({grey, "--json", whiteOne, junk});
  EXPECT_EQ(r.status, 1);
  const auto l = lines(r.out);
  // One object a line and no header line, so three pictures give three lines where CSV would give
  // four.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "{\"file\":\"" + grey +
                      "\",\"status\":\"measured\",\"x_balance\":-0.025000000000000001,"
                      "\"y_balance\":0.025000000000000001,\"rect_balance\":0.666875,"
                      "\"average_brightness\":0.50196078431372548,\"centre_row\":19,"
                      "\"centre_column\":19,\"message\":null,\"reason\":null,\"width\":40,"
                      "\"height\":40,\"format\":\"BMP\"}");
  // Every key is present in each record; what CSV leaves empty is null here.
  EXPECT_EQ(l[1], "{\"file\":\"" + whiteOne +
                      "\",\"status\":\"undefined\",\"x_balance\":null,\"y_balance\":null,"
                      "\"rect_balance\":null,\"average_brightness\":1,\"centre_row\":null,"
                      "\"centre_column\":null,\"message\":null,\"reason\":null,\"width\":3,"
                      "\"height\":3,\"format\":\"BMP\"}");
  EXPECT_NE(l[2].find("\"status\":\"error\""), std::string::npos);
  EXPECT_NE(l[2].find("\"message\":\"the file is not a picture of a format that is read\","
                      "\"reason\":\"not_picture\",\"width\":null,\"height\":null,"
                      "\"format\":null}"),
            std::string::npos);
}

// A totally black or white picture has a brightness, 0 or 1, though no balance; a picture of
// no pixels has none. The text output keeps the Execute command's words.
TEST_F(Tool, TotallyBlackOrWhitePicturesGiveTheirBrightness) {
  struct case_t {
    const char* name;
    std::uint32_t rows, clms;
    pixRGB_t colour;
    const char* csv;  // the brightness cell
    const char* json;
  };
  // The last case has four rows of no pixels. There is nothing to average, so its brightness is
  // empty or null rather than 0, while its size is still reported as 0 by 4.
  const case_t cases[] = {{"black", 3, 2, blackPix, "0", "0"},
                          {"white", 2, 5, white, "1", "1"},
                          {"no columns", 4, 0, white, "", "null"}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pict = dir / "flat.bmp";
    write24(pict, c.rows, c.clms, [&](auto, auto) { return c.colour; });
    const auto csv = lines(tool({"--csv", pict}).out);
    ASSERT_EQ(csv.size(), 2u);
    // write24 takes rows before columns, but the record gives width before height. The black case,
    // 3 rows of 2 columns, therefore ends in ",undefined,,,,0,,,,,2,3,BMP" after its name.
    EXPECT_EQ(csv[1], pict + ",undefined,,,," + c.csv + ",,,,," + std::to_string(c.clms) + "," +
                          std::to_string(c.rows) + ",BMP");
    const auto json = lines(tool({"--json", pict}).out);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find(std::string("\"rect_balance\":null,\"average_brightness\":") + c.json +
                           ",\"centre_row\":null,"),
              std::string::npos)
        << json[0];
    EXPECT_EQ(tool({pict}).out, notDefinedText + std::string("\n"));
  }
}

// README's worked lines are what the tool prints for the pictures they describe.
TEST_F(Tool, ReadmesWorkedLinesAreWhatTheToolPrints) {
  const std::string readme = fileText(std::string(VANTORIL_TEST_SOURCE) + "/../README.md");
  ASSERT_FALSE(readme.empty());
  const fs::path old = fs::current_path();
  // The records repeat the name as it was given, and README shows bare names, so the tool has to
  // run inside the folder that holds the pictures.
  fs::current_path(dir.path());
  write24("grey.bmp", 2, 4, [](auto, auto) { return pixRGB_t{128, 128, 128}; });
  write24("right.bmp", 10, 10, [](auto i, auto j) { return i == 5 && j == 9 ? blackPix : white; });
  write24("left.bmp", 10, 10, [](auto i, auto j) { return i == 5 && j == 0 ? blackPix : white; });
  write24("white.bmp", 3, 3, [](auto, auto) { return white; });
  for (const char* name : {"grey.bmp", "right.bmp", "left.bmp", "white.bmp"}) {
    const auto l = lines(tool({"--csv", name}).out);
    ASSERT_EQ(l.size(), 2u);
    // The whole record is looked for between backticks, so README has to change with any change to
    // the columns, the digits or the wording.
    EXPECT_NE(readme.find("`" + l[1] + "`"), std::string::npos) << l[1];
  }
  fs::current_path(old);
}

// Every record ends in the size of what was measured (after orientation, or the crop) and
// its format's one word, in both formats.
TEST_F(Tool, RecordsEndInTheSizeAndFormatMeasured) {
  const std::string data = std::string(VANTORIL_TEST_SOURCE) + "/balance/data/";
  // The JPEG stored turned a quarter (Exif orientation 6): shown 24 wide and 32 high.
  const std::string turned = dir / "turned.jpg";
  std::string jpeg = fileText(data + "picture.jpg");
  // The insertion below is at offset 2, just after the marker that begins a JPEG, so the file has
  // to be longer than that.
  ASSERT_GT(jpeg.size(), 2u);
  // The length is given because the bytes contain zeros, at the first of which a plain C string
  // would end. The literal is broken before "Exif" because E is a hex digit and would otherwise be
  // taken into the escape \x22.
  const std::string exif(
      "\xFF\xE1\0\x22"
      "Exif\0\0II\x2A\0\x08\0\0\0"
      "\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0",
      36);
  writeText(turned, jpeg.insert(2, exif));
  struct case_t {
    std::string path;
    std::vector<std::string> args;
    const char* width;
    const char* height;
    const char* format;
  };
  // Width stands before height, as in the records. With a crop the expected size is the
  // rectangle's: "3,2,10,7" gives 10 by 7.
  const std::vector<case_t> cases = {
      {grey, {}, "40", "40", "BMP"},
      {data + "picture.png", {}, "32", "24", "PNG"},
      {data + "picture.jpg", {}, "32", "24", "JPEG"},
      {data + "picture.tif", {}, "32", "24", "TIFF"},
      {data + "picture.webp", {}, "6", "6", "WebP"},
      {data + "picture.gif", {}, "32", "24", "GIF"},
      {data + "picture.heic", {}, "32", "32", "HEIF"},
      {data + "picture.avif", {}, "32", "32", "AVIF"},
      {data + "picture.j2k", {}, "32", "32", "JPEG2000"},
      {data + "picture.jxl", {}, "32", "32", "JPEGXL"},
      {data + "picture.ppm", {}, "12", "8", "PNM"},
      {turned, {}, "24", "32", "JPEG"},
      {data + "picture.png", {"--crop", "3,2,10,7"}, "10", "7", "PNG"},
      // A rectangle higher than the stored picture: it lies within the turned one.
      {turned, {"--crop", "2,1,20,30"}, "20", "30", "JPEG"},
  };
  for (const case_t& c : cases) {
    // args is either empty or an option with its value, so args[1] exists whenever it is read.
    SCOPED_TRACE(c.path + (c.args.empty() ? "" : " " + c.args[1]));
    std::vector<std::string> args = c.args;
    args.push_back(c.path);
    // The format option goes to the front so that args[0] can be changed to --json below while the
    // crop and the path stay the same.
    args.insert(args.begin(), "--csv");
    const result_t csv = tool(args);
    EXPECT_EQ(csv.status, 0) << csv.err;
    const auto l = lines(csv.out);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_NE(l[1].find(",measured,"), std::string::npos) << l[1];
    const std::string tail = std::string(",") + c.width + "," + c.height + "," + c.format;
    // Sizes are unsigned: without this check a record shorter than the tail would make the
    // subtraction below wrap round to a huge offset.
    ASSERT_GE(l[1].size(), tail.size());
    EXPECT_EQ(l[1].substr(l[1].size() - tail.size()), tail);
    args[0] = "--json";
    const auto json = lines(tool(args).out);
    ASSERT_EQ(json.size(), 1u);
    // The closing brace is part of what is compared, which proves that these three are the last
    // keys of the object.
    const std::string keys = std::string(",\"width\":") + c.width + ",\"height\":" + c.height +
                             ",\"format\":\"" + c.format + "\"}";
    ASSERT_GE(json[0].size(), keys.size());
    EXPECT_EQ(json[0].substr(json[0].size() - keys.size()), keys);
  }
}

// Each kind of failure carries its stable code beside its words, in both formats, and the
// picture's size and format where its header was read.
TEST_F(Tool, ReasonsAreStableCodes) {
  // The default for picture is three empty cells, for failures where no size or format is known; a
  // case that expects them to be known overrides it.
  struct reasonCase_t {
    const char* name;
    std::string content;  // empty: no file
    const char* reason;
    const char* picture = ",,";  // width, height and format in CSV
  };
  // Half the file still holds the whole header, so the size and format are known although the
  // pixels run out.
  std::string cut = fileText(grey);
  cut.resize(cut.size() / 2);
  std::string wide = fileText(grey);
  // Offset 28 is the low byte of the bit count in a bitmap's header. The rest of the file is left
  // as it was, so the bit count is the one cause of the failure.
  wide[28] = 64;  // 64 bits per pixel
  const std::vector<reasonCase_t> cases = {
      {"missing", "", "cannot_open"},
      {"junk", "not a picture", "not_picture"},
      {"incomplete", cut, "truncated", "40,40,BMP"},
      {"sixtyFourBits", wide, "unsupported"},
      {"photoshop", std::string("8BPS\0\x01\0\0\0\0\0\0\0\x03", 14), "other_format"},
  };
  for (const reasonCase_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The ending says nothing about the format; the cut bitmap is still named BMP in its record,
    // so the format comes from the content.
    const std::string p = dir / (std::string(c.name) + ".pic");
    if (!c.content.empty()) writeText(p, c.content);
    const auto csv = lines(tool({"--csv", p}).out);
    ASSERT_EQ(csv.size(), 2u);
    const std::string tail = std::string(",") + c.reason + "," + c.picture;
    // The min keeps the start at 0 or more. A record shorter than the tail is then compared whole
    // and fails with its text shown, instead of substr throwing.
    EXPECT_EQ(csv[1].substr(csv[1].size() - std::min(csv[1].size(), tail.size())), tail) << csv[1];
    const auto json = lines(tool({"--json", p}).out);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find(std::string(",\"reason\":\"") + c.reason + "\",\"width\":"),
              std::string::npos)
        << json[0];
  }
}

// The pool's threads beside the workers (a lone picture's readers, lanes, bands and sums) each
// hold a block of their own: the budget leaves room for them, and a batch whose workers hold
// every core leaves none.
TEST(ToolSchedule, TheBudgetLeavesRoomForThePoolsThreads) {
  // Fixes the number of cores so that the expected budgets do not depend on the machine that runs
  // the test.
  pool::setCpus(8);
  const std::uint64_t mib = std::uint64_t{1} << 20, given = 100 * mib;
  struct case_t {
    std::size_t pictures;
    unsigned workers;
    std::uint64_t budget;
  } cases[] = {
      {1, 1, given - 7 * pool::threadBytes},
      {3, 3, given - 5 * pool::threadBytes},
      {50, 8, given},
  };
  // Workers are the smaller of pictures and cores, and each core without a worker costs one
  // threadBytes: 1 picture on 8 cores leaves 7 blocks to take off, 3 pictures leave 5, and 50
  // pictures fill all 8 cores and leave 0.
  for (const case_t& c : cases) {
    const balancetool::schedule_t s = balancetool::scheduleFor(c.pictures, 8, given);
    EXPECT_EQ(s.workers, c.workers) << c.pictures;
    EXPECT_EQ(s.budget, c.budget) << c.pictures;
  }
  pool::setCpus(0);
}

TEST(ToolJson, NamesAreEscapedAndValidUtf8WithForeignBytesAsSurrogates) {
  balancetool::record_t r;
  // One of each kind: a quote, a backslash, a control character, a valid two-byte UTF-8 letter and
  // a byte that is not valid UTF-8.
  r.file = "a\"b\\c\n\xC3\xA9\xFF.bmp";
  r.m.problem = "x";
  // 35 bytes reach exactly to the quote that closes the name. The valid letter passes unchanged,
  // while the stray byte 0xFF becomes the lone surrogate 0xDC00 + 0xFF = 0xDCFF, so the name can
  // be turned back into its bytes.
  EXPECT_EQ(balancetool::jsonLine(r).substr(0, 35),
            "{\"file\":\"a\\\"b\\\\c\\u000a\xC3\xA9\\udcff.bmp\"");
}

TEST_F(Tool, ResultPictureIsWhatTheWindowWrites) {
  bmp_t pict(corner, bmp_t::in_e, 8);
  listeningUi_t ui;
  execute(&pict, ui, (dir / "window.bmp").c_str());
  const result_t r = tool({"-o", dir / "tool.bmp", corner});
  EXPECT_EQ(r.status, 0);
  // The files are compared byte for byte, so the tool and the window have to agree on the header
  // as well as on the pixels.
  EXPECT_EQ(fileText(dir / "tool.bmp"), fileText(dir / "window.bmp"));
  // Here the option comes after the picture with its value joined on. A picture with no balance
  // still gets a result file and status 0.
  EXPECT_EQ(tool({whiteOne, "-o" + (dir / "black.bmp")}).status, 0);
  EXPECT_EQ(fileText(dir / "black.bmp").size(), 92u);
}

TEST_F(Tool, ResultPictureFailures) {
  // An unreadable picture leaves the file alone.
  writeText(dir / "keep.bmp", "keep");
  // Protects a file that already exists: the output must not be opened or emptied before the input
  // is known to be readable.
  EXPECT_EQ(tool({"-o", dir / "keep.bmp", junk}).status, 1);
  EXPECT_EQ(fileText(dir / "keep.bmp"), "keep");
  // One that cannot be written: the report still comes, then why, exit status 3.
  const std::string nowhere = dir / "no/such/out.bmp";
  const result_t r = tool({"-o", nowhere, grey});
  // Status 3 tells a failed write from a failed measurement, which is 1; the report on stdout is
  // whole in this case.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, report("-0.025", "0.025", "0.666875", "0.501961") + "\n");
  EXPECT_EQ(r.err, "vantoril-balance: " + nowhere +
                       ": cannot write the result picture: the file cannot be opened: No such "
                       "file or directory\n");
}

// -o writes a bitmap or PNG: a name ending as another kind of picture is bad usage, and
// nothing is written.
TEST_F(Tool, ResultPictureNameEndsAsWhatIsWritten) {
  struct case_t {
    const char* name;
    int status;
  };
  // Letter case does not matter, and the last ending decides, so "out.bmp.gif" is refused. A dot
  // in a folder's name or at the start of the name makes no ending, but a dot at the end counts as
  // an empty one and is refused.
  const case_t cases[] = {{"out.bmp", 0}, {"out.DIB", 0},  {"out.png", 0},     {"out", 0},
                          {"a.d/out", 0}, {".out", 0},     {"out.jpg", 2},     {"out.JPG", 2},
                          {"out.tif", 2}, {"out.webp", 2}, {"out.bmp.gif", 2}, {"out.", 2}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder has to exist, or the "a.d/out" case would fail to open its file whatever the rule
    // on endings says.
    fs::create_directories(dir / "a.d");
    const std::string out = dir / c.name;
    const result_t r = tool({"-o", out, grey});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(fs::exists(out), c.status == 0);
    if (c.status == 2) {
      EXPECT_NE(r.err.find(".bmp, .dib, .png or has no ending"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    fs::remove(out);
  }
}

// One wrong command line. The word PIC in args stands for a readable picture, and firstLine is the
// message without the program's name in front.
struct usage_t {
  const char* name;
  std::vector<std::string> args;
  const char* firstLine;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter; without it a failure
// would print the raw bytes of the struct.
void PrintTo(const usage_t& u, std::ostream* os) {
  *os << u.name;
}

// Derives from Tool so that SetUp has written the pictures before the test body runs.
class Usage : public Tool, public ::testing::WithParamInterface<usage_t> {};

TEST_P(Usage, ExitsTwoWithAHint) {
  // A copy, since parameters are const. PIC is replaced here because the parameters are made
  // before any test's folder exists.
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args)
    if (a == "PIC") a = grey;
  const result_t r = tool(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // All of stderr is compared, so a second message or a missing hint fails as well.
  EXPECT_EQ(r.err, std::string("vantoril-balance: ") + GetParam().firstLine +
                       "\nTry 'vantoril-balance --help' for more information.\n");
}

// The lambda at the end makes each case's name part of the test's name, so names have to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Tool, Usage,
    ::testing::Values(
        usage_t{"NoPicture", {}, "missing picture operand"},
        usage_t{"UnknownLong", {"--cvs", "PIC"}, "unrecognized option '--cvs'"},
        usage_t{"UnknownShort", {"-q", "PIC"}, "invalid option -- 'q'"},
        usage_t{"OutputWithoutFile", {"PIC", "-o"}, "option requires an argument -- 'o'"},
        usage_t{"OutputForTwo",
                {"-o", "x.bmp", "PIC", "PIC"},
                "-o writes one result picture: give exactly one picture"},
        usage_t{
            "BothFormats", {"--csv", "--json", "PIC"}, "--csv and --json cannot be used together"},
        usage_t{"FlagGivenAValue", {"--csv=1", "PIC"}, "unrecognized option '--csv=1'"},
        usage_t{"ValueLetterAmongFlags", {"-ro", "x.bmp", "PIC"}, "invalid option -- 'o'"},
        usage_t{"ResumeWithoutCsv", {"--resume", "r.csv", "PIC"}, "--resume works with --csv only"},
        usage_t{"ResumeWithJson",
                {"--json", "--resume", "r.csv", "PIC"},
                "--resume works with --csv only"},
        usage_t{"ResumeWithOutput",
                {"--csv", "--resume", "r.csv", "-o", "x.bmp", "PIC"},
                "--resume cannot be used with -o"},
        // Values are checked before any list is read.
        usage_t{"ValueBeforeList",
                {"--files-from", "no-such-list", "--shard", "0/2"},
                "--shard takes K/N with K from 1 to N, not '0/2'"},
        usage_t{"JoinWithPictures",
                {"--report-join", "x", "PIC"},
                "--report-join takes the report's folder and nothing else"}),
    [](const auto& param) { return std::string(param.param.name); });

// --help and --version end the options: what follows is not looked at, what came before is.
TEST_F(Tool, HelpEndsTheOptions) {
  // "--bogus" and an "-o" without its file would each be bad usage if they were looked at.
  const result_t help = tool({"--csv", "--help", "--bogus", "-o"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out, tool({"--help"}).out);
  EXPECT_EQ(tool({"--version", "--json", "--csv"}).status, 0);
  // The other way round, the unknown option is met first, so its error wins over the help.
  EXPECT_EQ(tool({"--bogus", "--help"}).status, 2);
}

TEST_F(Tool, HelpVersionAndDashes) {
  const result_t help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match at the start alone, so this asks whether the text begins with
  // the usage line.
  EXPECT_EQ(help.out.rfind("Usage: vantoril-balance [OPTION]... PICTURE...\n", 0), 0u);
  EXPECT_NE(help.out.find("share/doc/vantoril/README.md"), std::string::npos);
  // Each option's help is one paragraph: its lines after the first start at the column its
  // first line does (so that the man page made from it breaks no sentence).
  std::size_t column = 0;
  for (const std::string& l : lines(help.out)) {
    if (l.rfind("  -", 0) == 0) {
      // The search starts at 2 to step over the indent, finds the gap of two or more spaces after
      // the option, and takes the first character beyond it. An option line without such a gap
      // gives npos and fails the check.
      column = l.find_first_not_of(' ', l.find("  ", 2));
      EXPECT_EQ(column, 21u) << l;
    } else if (column != 0 && !l.empty() && l[0] == ' ') {
      EXPECT_EQ(l.find_first_not_of(' '), column) << l;
    } else {
      // A blank line or a heading ends the paragraph, so indented text outside the options is not
      // held to the column.
      column = 0;
    }
  }
  const result_t version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("vantoril-balance ", 0), 0u);
  // After "--" a name that looks like an option is a picture.
  const std::string dashed = dir / "-o.bmp";
  fs::copy_file(grey, dashed);
  const fs::path here = fs::current_path();
  // The name has to begin with a dash to test anything, and a full path would begin with the
  // folder instead.
  fs::current_path(dir.path());
  EXPECT_EQ(tool({"--", "-o.bmp"}).status, 0);
  fs::current_path(here);
}

// Many pictures are measured in parallel; the records still come in input order, each as
// measuring it alone gives.
TEST_F(Tool, ManyPicturesInOrderWithProgress) {
  std::vector<std::string> args = {"--csv"};
  std::string expected = balancetool::csvHeader() + "\n";
  for (std::uint32_t k = 0; k < 60; ++k) {
    const std::string p = dir / ("p" + std::to_string(k) + ".bmp");
    // True for k = 3, 10, 17 and so on up to 59: nine files that are no pictures, spread among the
    // good ones. This is where the 9 error lines expected below come from.
    if (k % 7 == 3) {
      writeText(p, "junk");
    } else {
      // Sizes run from 5 to 13 rows and 3 to 13 columns and the colours depend on k, so records
      // put in the wrong order would be seen.
      write24(p, 5 + k % 9, 3 + k % 11, [k](auto i, auto j) {
        return pixRGB_t{static_cast<std::uint8_t>(i * k), static_cast<std::uint8_t>(j + k),
                        static_cast<std::uint8_t>(i * j)};
      });
    }
    args.push_back(p);
    // Each picture is first measured alone. Element 1 is its record after the header, and at()
    // throws if the record is missing.
    expected += lines(tool({"--csv", p}).out).at(1) + "\n";
  }
  const result_t r = tool(args, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, expected);
  // Searched for rather than compared, because the error lines of the nine bad files share stderr
  // with the progress.
  EXPECT_NE(r.err.find("vantoril-balance: 60 of 60 pictures measured"), std::string::npos);
  // Not a terminal: only the error lines.
  const auto errors = lines(tool(args, false).err);
  EXPECT_EQ(errors.size(), 9u);
  for (const std::string& l : errors)
    EXPECT_NE(l.find(": the file is too short to be a picture: 4 bytes"), std::string::npos) << l;
}

// The built program: stdout and stderr apart, and its exit statuses.
int runProgram(const std::string& args, const tempDir_t& dir, std::string& out, std::string& err) {
  // Both streams go to files in the test's folder, which each run overwrites. The caller has to
  // quote the names in args itself, since the shell reads the whole line.
  const std::string cmd = std::string("'") + VANTORIL_BALANCE_TOOL + "' " + args + " >'" +
                          (dir / "stdout") + "' 2>'" + (dir / "stderr") + "'";
  const int status = std::system(cmd.c_str());
  out = fileText(dir / "stdout");
  err = fileText(dir / "stderr");
  // std::system returns a wait status, not an exit status. The -1 stands for a program that did
  // not exit normally, and no exit status can equal it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Tool, ProgramExitStatuses) {
  std::string out, err;
  EXPECT_EQ(runProgram("'" + grey + "'", dir, out, err), 0);
  EXPECT_EQ(out, report("-0.025", "0.025", "0.666875", "0.501961") + "\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(runProgram("'" + grey + "' '" + junk + "'", dir, out, err), 1);
  EXPECT_EQ(err,
            "vantoril-balance: " + junk + ": the file is not a picture of a format that is read\n");
  EXPECT_EQ(runProgram("--bogus", dir, out, err), 2);
  EXPECT_EQ(out, "");
}

}  // namespace

TEST_F(Tool, MemorySizesTakePowersOf1024AndNothingElse) {
  // Suffix letters are taken in either case. The last entry is 2^34 * 2^30 = 2^64, one more than
  // 64 bits can hold, so it tests the overflow in the multiplication; the row of nines overflows
  // in its digits alone.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"512", 512},
      {"4K", 4096},
      {"3m", std::uint64_t{3} << 20},
      {"2G", std::uint64_t{2} << 30},
      {"1GiB", std::uint64_t{1} << 30},
      {"1T", std::uint64_t{1} << 40},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"12Q", std::nullopt},
      {"1.5G", std::nullopt},
      {"-1", std::nullopt},
      {"1KB", std::nullopt},  // KB is 1000 to some tools: refused rather than guessed
      {"99999999999999999999", std::nullopt},
      {"17179869184G", std::nullopt},  // beyond 64 bits
  };
  for (const auto& [text, size] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(balancetool::parseSize(text), size);
  }
  const result_t r = tool({"--memory", "lots", grey});
  EXPECT_EQ(r.status, 2);
  // Just the first line is compared here.
  EXPECT_EQ(r.err.rfind("vantoril-balance: invalid memory size 'lots'\n", 0), 0u) << r.err;
  EXPECT_EQ(tool({"--memory=1K", grey}).status, 0);  // larger than the budget: measured alone
  EXPECT_EQ(tool({grey, "--memory"}).status, 2);
}

TEST_F(Tool, AStoppedBatchMeasuresNothingMore) {
  const std::vector<balancetool::listEntry_t> list = {
      {grey, false, {}}, {corner, false, {}}, {junk, false, {}}};
  for (unsigned cores : {1u, 2u}) {
    for (bool stopped : {false, true}) {
      // Set before measureAll begins, so the stopped runs test that not even the first picture is
      // measured.
      std::atomic<bool> stop{stopped};
      std::vector<balancetool::record_t> got;
      // The callback appends to got without a lock, so this test relies on records being handed
      // over one at a time, also with two cores.
      balancetool::measureAll(
          list, {}, balancetool::scheduleFor(list.size(), cores, std::nullopt), nullptr,
          [&](balancetool::record_t&& r) noexcept { got.push_back(std::move(r)); }, &stop);
      // The unreadable picture gives a record as well, hence 3 and not 2. The check has to come
      // before the loop, which uses the same index in list.
      ASSERT_EQ(got.size(), stopped ? 0u : 3u);
      for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].file, list[k].name);
    }
  }
}
