// vantoril-balance --report DIR: the pages' structure, the files beside them, and a folder
// that is replaced only when it holds exactly what an earlier report's marker lists.
#include "report/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "../balance/testpict.h"
#include "../support/reporttree.h"
#include "../support/toolcall.h"
#include "balance_tool.h"
#include "engine/manifest.h"
#include "engine/names.h"
#include "jpegread.h"

using namespace testpict;

using toolcall::result_t;
using toolcall::tool;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The list items of a page, by position.
std::vector<std::string> items(const std::string& page) {
  std::vector<std::string> v;
  const std::regex li("<li id=\"p([0-9]+)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), li); it != std::sregex_iterator();
       ++it)
    v.push_back((*it)[1]);
  return v;
}

std::string itemOf(const std::string& page, std::size_t position) {
  const std::size_t at = page.find("<li id=\"p" + std::to_string(position) + "\"");
  if (at == std::string::npos) return {};
  return page.substr(at, page.find("</li>", at) - at);
}

using reporttree::tree;

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    write24(grey, 40, 30, [](auto, auto) { return testpict::grey; });
    write24(odd, 30, 30, [](auto i, auto j) { return i < 2 && j >= 28 ? blackPix : white; });
    write24(whiteOne, 3, 3, [](auto, auto) { return white; });
    writeText(junk, "not a picture");
  }
  tempDir_t dir;
  std::string grey = dir / "grey.bmp", whiteOne = dir / "white.bmp", junk = dir / "junk.bmp",
              // markup, an ampersand, quotes and a byte that is not UTF-8
      odd = dir / "<b>Tom & \"Jerry's\" \xFF.bmp";
  std::string out = dir / "report";
};

TEST_F(Report, EveryPictureOnceNamesAsTextReasonsShown) {
  const result_t r = tool({"--report", out, grey, odd, junk, whiteOne, grey});
  EXPECT_EQ(r.status, 1);  // junk is not a picture
  EXPECT_EQ(r.out, out + "/index.html\n");
  EXPECT_EQ(r.err,
            "vantoril-balance: " + junk + ": the file is not a picture of a format that is read\n");

  const std::string page = fileText(out + "/index.html");
  EXPECT_EQ(items(page), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // The odd name is text, never markup: escaped, its stray byte quoted as in the tool's
  // messages ($'\377').
  EXPECT_EQ(page.find("<b>Tom"), std::string::npos);
  EXPECT_EQ(page.find('\xFF'), std::string::npos);
  const std::string item = itemOf(page, 2);
  EXPECT_NE(item.find("&lt;b&gt;Tom &amp; &quot;Jerry"), std::string::npos) << item;
  EXPECT_NE(item.find("$&#39;\\377&#39;"), std::string::npos) << item;
  EXPECT_NE(item.find(balancetool::htmlText(balancetool::shellQuoted(odd))), std::string::npos);
  EXPECT_NE(itemOf(page, 2).find("<th>X_Balance</th><td>0.9000</td>"), std::string::npos);
  // The picture not measured shows why; the white one says its balance is not defined.
  EXPECT_NE(itemOf(page, 3).find("The picture cannot be measured: the file is not a picture of "
                                 "a format that is read."),
            std::string::npos);
  EXPECT_EQ(itemOf(page, 3).find("<img"), std::string::npos);
  EXPECT_NE(itemOf(page, 4).find(notDefinedText), std::string::npos);
  // Thumbnails by position: the same file twice is two thumbnails; none for junk.
  for (const char* n : {"1", "2", "4", "5"}) {
    EXPECT_TRUE(fs::is_regular_file(out + "/thumbs/" + n + ".jpg")) << n;
    EXPECT_NE(page.find("<a class=\"t\" href=\"#p" + std::string(n) + "\"><img src=\"thumbs/" + n +
                        ".jpg\""),
              std::string::npos);
  }
  EXPECT_FALSE(fs::exists(out + "/thumbs/3.jpg"));
  // The thumbnail shows the picture the right way up, its cross where the figures say: the
  // odd picture is black in its two top rows' last two pixels, the centre at row 0, column 28.
  // JPEG at quality 85 is near, not exact.
  jpegRead_t img;
  ASSERT_TRUE(readJpeg(out + "/thumbs/2.jpg", img));
  ASSERT_EQ(img.width, 256u);
  const auto near = [&](std::size_t i, std::size_t j, std::array<int, 3> want) {
    const std::uint8_t* p = &img.rgb[3 * (i * 256 + j)];
    for (std::size_t c = 0; c < 3; ++c)
      if (std::abs(p[c] - want[c]) > 40) return false;
    return true;
  };
  EXPECT_TRUE(near(12, 253, {0, 0, 0}));
  EXPECT_TRUE(near(200, 20, {255, 255, 255}));
  EXPECT_TRUE(near(4, 247, {255, 0, 0}));
  // The scatter plot: a point for each measured picture, leading to its entry.
  EXPECT_EQ(count(page, "<circle class=\"p\""), 3u);
  EXPECT_NE(page.find("<a href=\"#p2\" data-i=\"2\"><circle class=\"p\""), std::string::npos);
  // Nothing from elsewhere: no script, style, font or picture is fetched.
  EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));
  EXPECT_EQ(page.find("https://"), std::string::npos);
  // The one script fetched is the report's own records.js beside it.
  EXPECT_EQ(count(page, "<script src"), 1u);
  EXPECT_NE(page.find("<script src=\"records.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.find("<link rel=\"stylesheet\""), std::string::npos);

  // balance.csv holds exactly the --csv records.
  EXPECT_EQ(fileText(out + "/balance.csv"), tool({"--csv", grey, odd, junk, whiteOne, grey}).out);
}

// The brightness histogram counts totally black and white pictures too; Rect_Balance's does not.
TEST_F(Report, BrightnessHistogramCountsTotallyBlackAndWhitePictures) {
  const std::string blackOne = dir / "black.bmp";
  write24(blackOne, 2, 2, [](auto, auto) { return blackPix; });
  ASSERT_EQ(tool({"--report", out, grey, whiteOne, blackOne}).status, 0);
  const std::string page = fileText(out + "/index.html");
  EXPECT_NE(page.find("<title>Average_Br-s 0.00 to 0.05: 1</title>"), std::string::npos);
  EXPECT_NE(page.find("<title>Average_Br-s 0.95 to 1.00: 1</title>"), std::string::npos);
  EXPECT_NE(page.find("<title>Average_Br-s 0.50 to 0.55: 1</title>"), std::string::npos);
  EXPECT_NE(page.find("<title>Rect_Balance 0.00 to 0.05: 0</title>"), std::string::npos);
  EXPECT_NE(page.find("<title>Rect_Balance 0.95 to 1.00: 0</title>"), std::string::npos);
}

TEST(ReportNames, SharedFolder) {
  const struct {
    std::vector<std::string> names;
    const char* shared;
  } cases[] = {
      {{}, ""},
      {{"a.png"}, ""},
      {{"/s/a.png"}, "/s/"},
      {{"/s/a.png", "/s/b/c.png"}, "/s/"},
      {{"/s/ab/c.png", "/s/ab/d.png", "/s/abc/e.png"}, "/s/"},  // not "/s/ab": a name's part
      {{"/s/a.png", "/t/a.png"}, "/"},
      {{"s/a.png", "/s/a.png"}, ""},
      {{"x/a.png", "b.png"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<balancetool::listEntry_t> list;
    for (const std::string& n : c.names) list.push_back({n, false, {}});
    EXPECT_EQ(balancetool::sharedFolder(list), c.shared) << testing::PrintToString(c.names);
  }
}

// Names below the folder all pictures share, able to break after each '/', the whole name in a
// tooltip.
TEST_F(Report, NamesShownBelowTheirSharedFolder) {
  fs::create_directory(dir / "sub");
  const std::string deep = dir / "sub/grey.bmp";
  fs::copy_file(grey, deep);
  ASSERT_EQ(tool({"--report", out, grey, deep}).status, 0);
  const std::string page = fileText(out + "/index.html");
  EXPECT_NE(itemOf(page, 1).find("<div class=\"n\" title=\"" + grey + "\">grey.bmp</div>"),
            std::string::npos)
      << itemOf(page, 1);
  EXPECT_NE(itemOf(page, 2).find("<div class=\"n\" title=\"" + deep + "\">sub/<wbr>grey.bmp</div>"),
            std::string::npos)
      << itemOf(page, 2);
}

// Points near the middle fill the scatter plot, the whole range marked beside them; points
// far apart keep -1 .. 1.
TEST_F(Report, ScatterRangeFitsThePoints) {
  const std::string near = dir / "near.bmp";
  write24(near, 40, 30,
          [](auto i, auto j) { return i == 15 && j < 20 ? blackPix : testpict::grey; });
  const auto circles = [](const std::string& page) {
    std::vector<std::array<double, 2>> v;
    const std::regex c("<circle class=\"p\" cx=\"([0-9.]+)\" cy=\"([0-9.]+)\"");
    for (auto m = std::sregex_iterator(page.begin(), page.end(), c); m != std::sregex_iterator();
         ++m)
      v.push_back({std::stod((*m)[1]), std::stod((*m)[2])});
    return v;
  };
  ASSERT_EQ(tool({"--report", out, grey, near}).status, 0);
  std::string page = fileText(out + "/index.html");
  auto xy = circles(page);
  ASSERT_EQ(xy.size(), 2u);
  // 0.0067 apart: 1.3 pixels at -1 .. 1, 20 times that here.
  EXPECT_GT(std::hypot(xy[0][0] - xy[1][0], xy[0][1] - xy[1][1]), 20);
  for (const auto& p : xy)
    for (const double v : p) EXPECT_TRUE(v >= 24 && v <= 424) << v;
  EXPECT_NE(page.find("<g class=\"whole\">"), std::string::npos);

  const std::string far = dir / "far.bmp";  // in the corner opposite odd's centre
  write24(far, 30, 30, [](auto i, auto j) { return i >= 28 && j < 2 ? blackPix : white; });
  ASSERT_EQ(tool({"--report", out, grey, odd, far}).status, 0);
  page = fileText(out + "/index.html");
  EXPECT_EQ(page.find("<g class=\"whole\">"), std::string::npos);
  EXPECT_NE(page.find(">-1.00</text>"), std::string::npos);
  xy = circles(page);
  ASSERT_EQ(xy.size(), 3u);
  EXPECT_NEAR(xy[0][0], 24 + (-1.0 / 30 + 1) * 200, 0.1);  // grey's X_Balance
}

TEST_F(Report, PagesOf500LinkedPlotsCoverAll) {
  // The same picture 1001 times: three pages, the last holding one.
  std::vector<std::string> args = {"--report", out};
  args.insert(args.end(), 1001, grey);
  ASSERT_EQ(tool(args).status, 0);
  const std::string p1 = fileText(out + "/index.html"), p2 = fileText(out + "/page2.html"),
                    p3 = fileText(out + "/page3.html");
  EXPECT_FALSE(fs::exists(out + "/page4.html"));
  std::vector<std::string> all;
  for (const std::string* p : {&p1, &p2, &p3}) {
    const auto v = items(*p);
    all.insert(all.end(), v.begin(), v.end());
  }
  ASSERT_EQ(all.size(), 1001u);
  for (std::size_t k = 0; k < all.size(); ++k) ASSERT_EQ(all[k], std::to_string(k + 1));
  EXPECT_EQ(items(p1).size(), 500u);
  EXPECT_EQ(items(p3).size(), 1u);

  // Each page links to every page, above and below its pictures; the middle one was written
  // before the number of pages was known.
  const std::string navs[] = {
      "First · Previous · Pages: <b>1</b> <a href=\"page2.html\">2</a> <a "
      "href=\"page3.html\">3</a> · <a href=\"page2.html\">Next</a> · <a "
      "href=\"page3.html\">Last</a>",
      "<a href=\"index.html\">First</a> · <a href=\"index.html\">Previous</a> · Pages: <a "
      "href=\"index.html\">1</a> <b>2</b> <a href=\"page3.html\">3</a> · <a "
      "href=\"page3.html\">Next</a> · <a href=\"page3.html\">Last</a>",
      "<a href=\"index.html\">First</a> · <a href=\"page2.html\">Previous</a> · Pages: <a "
      "href=\"index.html\">1</a> <a href=\"page2.html\">2</a> <b>3</b> · Next · Last"};
  const std::string* pages[] = {&p1, &p2, &p3};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(count(*pages[k], "<nav class=\"pages\">" + navs[k] + "</nav>"), 2u);
    EXPECT_EQ(pages[k]->find("data-pending"), std::string::npos);
  }
  // The first page's plot has every picture, each point leading to its page.
  EXPECT_EQ(count(p1, "<circle class=\"p\""), 1001u);
  EXPECT_NE(p1.find("<a href=\"page3.html#p1001\" data-i=\"1001\"><circle"), std::string::npos);
  EXPECT_EQ(count(p2, "<circle class=\"p\""), 0u);
}

TEST_F(Report, ManyPointsMakeARasterPlot) {
  std::vector<std::string> args = {"--report", out};
  args.insert(args.end(), balancetool::reportRasterPoints + 1, grey);
  ASSERT_EQ(tool(args).status, 0);
  const std::string p1 = fileText(out + "/index.html");
  EXPECT_EQ(count(p1, "<circle class=\"p\""), 0u);
  EXPECT_NE(p1.find("<image href=\"plots/scatter.png\""), std::string::npos);
  EXPECT_GT(fs::file_size(out + "/plots/scatter.png"), 100u);
  // A click on it finds the nearest point among them all: x, y and position of each.
  const std::size_t at = p1.find("var scatterPoints=[");
  ASSERT_NE(at, std::string::npos);
  const std::string data = p1.substr(at, p1.find(']', at) - at);
  EXPECT_EQ(count(data, ","), 4 * (balancetool::reportRasterPoints + 1) - 1);
  EXPECT_NE(data.find(",9,4001"), std::string::npos);  // page 9, position 4001
}

TEST_F(Report, PointsAmongManyNotMeasuredAndAMissingThumbnail) {
  // Few measured among many that are not: SVG points, each with its own name.
  std::vector<std::string> args = {"--report", out, grey};
  args.insert(args.end(), balancetool::reportRasterPoints + 1, junk);
  args.push_back(odd);
  EXPECT_EQ(tool(args).status, 1);
  const std::string p1 = fileText(out + "/index.html");
  EXPECT_EQ(count(p1, "<circle class=\"p\""), 2u);
  EXPECT_NE(p1.find("<title>" + balancetool::htmlText(balancetool::shellQuoted(odd)) + "</title>"),
            std::string::npos);

  // A thumbnail that could not be made from its picture is a line in the page; the report is
  // still written. One made but not written is a report not written.
  const std::string again = dir / "again";
  balancetool::record_t r;
  r.file = "big.bmp";
  r.m.status = balanceStatus_t::measured_e;
  r.thumbProblem = "out of memory";
  {
    balancetool::reportWriter_t w(again);
    ASSERT_EQ(w.start(), "");
    w.add(r, 1);
    ASSERT_EQ(w.finish(), "");
  }
  const std::string page = fileText(again + "/index.html");
  EXPECT_NE(itemOf(page, 1).find("No thumbnail: out of memory."), std::string::npos);
  EXPECT_EQ(itemOf(page, 1).find("<img"), std::string::npos);
  const auto before = tree(again);
  r.thumbWriteError = "No space left on device";
  {
    balancetool::reportWriter_t w(again);
    ASSERT_EQ(w.start(), "");
    w.add(r, 1);
    EXPECT_EQ(w.finish(), "cannot write the report: thumbs/1.jpg: No space left on device");
    EXPECT_FALSE(w.refused());
    EXPECT_FALSE(w.inPlace());
  }
  EXPECT_EQ(tree(again), before);
}

TEST_F(Report, FolderSearchedPassesOverTheReportItself) {
  // The report inside the folder searched: a second run does not measure its thumbnails.
  // junk.bmp, found while searching, is named as a picture: an error record, so status 1.
  ASSERT_EQ(tool({"--report", out, "-r", dir.path().string()}).status, 1);
  const std::string first = fileText(out + "/balance.csv");
  ASSERT_TRUE(fs::exists(out + "/thumbs/1.jpg"));
  EXPECT_NE(first.find("junk.bmp,error,"), std::string::npos) << first;
  ASSERT_EQ(tool({"--report", out, "-r", dir.path().string()}).status, 1);
  EXPECT_EQ(fileText(out + "/balance.csv"), first);
  EXPECT_EQ(first.find("thumbs"), std::string::npos);
}

// What a folder holds before the run, and whether a report may take its place.
struct folder_t {
  const char* name;
  std::function<void(const std::string& dir)> make;
  const char* refusal;  // part of the message; null when replaced
};

void PrintTo(const folder_t& f, std::ostream* os) {
  *os << f.name;
}

class ReportFolder : public Report, public ::testing::WithParamInterface<folder_t> {};

TEST_P(ReportFolder, ReplacedOnlyWhenNewEmptyOrAReport) {
  const folder_t& f = GetParam();
  f.make(out);
  const bool existed = fs::exists(fs::symlink_status(out));
  const auto before = existed && fs::is_directory(fs::symlink_status(out))
                          ? tree(out)
                          : std::map<std::string, std::string>{};
  const result_t r = tool({"--report", out, grey});
  if (f.refusal == nullptr) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(out + "/index.html"));
    EXPECT_TRUE(fs::is_regular_file(out + "/" + balancetool::reportMarker));
    EXPECT_FALSE(fs::exists(out + "/thumbs/2.jpg"));  // what the old report had is gone
  } else {
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(f.refusal), std::string::npos) << r.err;
    if (fs::is_directory(fs::symlink_status(out))) {
      EXPECT_EQ(tree(out), before);
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(out)));
  }
  // Nothing is left beside it.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".report."), std::string::npos) << e.path();
}

// An earlier report of two pictures, in d.
const auto previousReport = [](const std::string& d) {
  const std::string grey = (fs::path(d).parent_path() / "grey.bmp").string();
  ASSERT_EQ(tool({"--report", d, grey, grey}).status, 0);
};

// The earlier report, then `change` done to it.
std::function<void(const std::string&)> changed(std::function<void(const std::string&)> change) {
  return [change](const std::string& d) {
    previousReport(d);
    change(d);
  };
}

// A marker of the tool's own first lines, then `rest`.
std::string markerWith(const std::string& rest) {
  return "This folder is a report written by vantoril-balance.\nIt is replaced only while it "
         "holds exactly what is listed below (F: a file and its size in bytes, D: a "
         "folder).\n" +
         rest;
}

INSTANTIATE_TEST_SUITE_P(
    , ReportFolder,
    ::testing::Values(
        folder_t{"new", [](const std::string&) {}, nullptr},
        folder_t{"empty", [](const std::string& d) { fs::create_directory(d); }, nullptr},
        folder_t{"previous_report", previousReport, nullptr},
        folder_t{"users_files",
                 [](const std::string& d) {
                   fs::create_directory(d);
                   writeText(d + "/holiday.jpg", "mine");
                   writeText(d + "/index.html", "mine too");
                 },
                 "holds holiday.jpg and no report of vantoril-balance"},
        folder_t{"report_with_users_file",
                 changed([](const std::string& d) { writeText(d + "/notes.txt", "mine"); }),
                 "holds notes.txt, which the report there did not write"},
        folder_t{"file_added_to_thumbs",
                 changed([](const std::string& d) { writeText(d + "/thumbs/notes.txt", "x"); }),
                 "holds thumbs/notes.txt, which the report there did not write"},
        folder_t{"folder_added_to_thumbs", changed([](const std::string& d) {
                   fs::create_directories(d + "/thumbs/photos");
                   writeText(d + "/thumbs/photos/holiday.jpg", "mine");
                 }),
                 "holds thumbs/photos, which the report there did not write"},
        folder_t{"file_changed", changed([](const std::string& d) {
                   writeText(d + "/index.html", fileText(d + "/index.html") + "<!-- mine -->");
                 }),
                 "/index.html has changed since the report there was written"},
        folder_t{"file_made_a_folder", changed([](const std::string& d) {
                   fs::remove(d + "/balance.csv");
                   fs::create_directory(d + "/balance.csv");
                 }),
                 "/balance.csv has changed since the report there was written"},
        folder_t{"file_missing",
                 changed([](const std::string& d) { fs::remove(d + "/thumbs/2.jpg"); }),
                 "/thumbs/2.jpg, which the report there wrote, is missing"},
        folder_t{"marker_lists_nothing",
                 [](const std::string& d) {
                   fs::create_directories(d + "/balance.csv");
                   fs::create_directories(d + "/plots");
                   writeText(d + "/plots/mine.svg", "mine");
                   writeText(d + "/" + balancetool::reportMarker, "");
                 },
                 "/.vantoril-report lists nothing that a report wrote"},
        folder_t{"marker_lists_only_its_head",
                 [](const std::string& d) {
                   fs::create_directories(d + "/plots");
                   writeText(d + "/" + balancetool::reportMarker, markerWith(""));
                 },
                 "/.vantoril-report lists nothing that a report wrote"},
        folder_t{"marker_out_of_order",
                 [](const std::string& d) {
                   fs::create_directories(d);
                   writeText(d + "/a", "1");
                   writeText(d + "/" + balancetool::reportMarker, markerWith("F 1 a\nF 1 a\n"));
                 },
                 "/.vantoril-report is not a list of what a report wrote"},
        folder_t{"marker_a_folder",
                 [](const std::string& d) {
                   fs::create_directories(d + "/" + balancetool::reportMarker);
                 },
                 "/.vantoril-report is not a report's marker"},
        folder_t{"marker_a_link", changed([](const std::string& d) {
                   fs::rename(d + "/" + balancetool::reportMarker, d + "/marker");
                   fs::create_symlink("marker", d + "/" + balancetool::reportMarker);
                 }),
                 "/.vantoril-report is not a report's marker"},
        folder_t{"a_file", [](const std::string& d) { writeText(d, "mine"); },
                 "exists and is not a folder"},
        folder_t{"symbolic_link",
                 [](const std::string& d) {
                   fs::create_directory(d + "-real");
                   fs::create_directory_symlink(d + "-real", d);
                 },
                 "is a symbolic link"},
        folder_t{"file_changed_at_its_size", changed([](const std::string& d) {
                   std::string text = fileText(d + "/balance.csv");
                   text[text.size() - 3] = text[text.size() - 3] == '1' ? '2' : '1';
                   writeText(d + "/balance.csv", text);
                 }),
                 "/balance.csv has changed since the report there was written"}),
    [](const auto& p) { return std::string(p.param.name); });

// Runs the tool as a program under a file size limit: writes past `kib` KiB fail (or, when
// `killed`, end the program as an interrupted run).
int limitedRun(const std::vector<std::string>& args, unsigned kib, bool killed) {
  std::string cmd = killed ? "" : "trap '' XFSZ; ";
  cmd += "ulimit -f " + std::to_string(kib) + "; exec '" + VANTORIL_BALANCE_TOOL + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >/dev/null 2>&1";
  return std::system(cmd.c_str());
}

TEST_F(Report, PreviousReportKeptWhenARunFails) {
  ASSERT_EQ(tool({"--report", out, whiteOne}).status, 0);
  const auto before = tree(out);
  std::vector<std::string> args = {"--report", out};
  args.insert(args.end(), 600, grey);  // pages far larger than the limit
  for (const bool killed : {false, true}) {
    const int status = limitedRun(args, 64, killed);
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
      // A failed run removes what it had made.
      for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind(".report.", 0), std::string::npos);
    }
    EXPECT_EQ(tree(out), before) << (killed ? "killed" : "write failed");
  }
}

// A replaced report's thumbnails that are byte for byte the new ones are kept as they are (its
// files linked, wherever their pictures moved in the list); any other is written anew.
TEST_F(Report, ThumbnailsTheSameAsTheReplacedReportsAreKept) {
  const std::string dots = dir / "dots.bmp", x = dir / "x.bmp";
  write24(dots, 20, 50, [](auto i, auto j) { return (i * j) % 7 == 0 ? blackPix : white; });
  write24(x, 25, 25, [](auto i, auto) { return i < 5 ? blackPix : white; });
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  ASSERT_EQ(tool({"--report", out, grey, odd, dots}).status, 0);
  const auto was = [&](int k) { return inode(out + "/thumbs/" + std::to_string(k) + ".jpg"); };
  const ino_t greyThumb = was(1), oddThumb = was(2), dotsThumb = was(3);
  // The same size, other bytes, and the marker's checksum made to match: the comparison
  // still tells.
  std::string changed = fileText(out + "/thumbs/2.jpg");
  changed[changed.size() / 2] ^= 1;
  writeText(out + "/thumbs/2.jpg", changed);
  const std::string marker = out + "/" + balancetool::reportMarker;
  std::string listed = fileText(marker);
  const std::string line = "F " + std::to_string(changed.size()) + " ";
  const std::size_t at = listed.find(line, listed.find(" thumbs/1.jpg\n")) + line.size();
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08lx",
                ::crc32(0, reinterpret_cast<const Bytef*>(changed.data()),
                        static_cast<uInt>(changed.size())));
  ASSERT_EQ(listed.compare(at + 9, 12, "thumbs/2.jpg"), 0) << listed;
  listed.replace(at, 8, crc);
  writeText(marker, listed);

  const result_t r = tool({"--report", out, x, grey, odd, dots});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(inode(out + "/thumbs/2.jpg"), greyThumb);
  EXPECT_NE(inode(out + "/thumbs/3.jpg"), oddThumb);
  EXPECT_EQ(inode(out + "/thumbs/4.jpg"), dotsThumb);
  const std::string fresh = dir / "fresh";
  ASSERT_EQ(tool({"--report", fresh, x, grey, odd, dots}).status, 0);
  EXPECT_EQ(tree(out), tree(fresh));
}

TEST(ReportText, EscapedAndValidUtf8) {
  struct row_t {
    const char* in;
    const char* out;
  };
  for (const row_t r :
       {row_t{"a<b>&c", "a&lt;b&gt;&amp;c"}, row_t{"\"'", "&quot;&#39;"},
        row_t{"caf\xC3\xA9", "caf\xC3\xA9"}, row_t{"\xFF\xC3", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        row_t{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        row_t{"tab\there\x01", "tab\xEF\xBF\xBDhere\xEF\xBF\xBD"}})
    EXPECT_EQ(balancetool::htmlText(r.in), r.out) << r.in;
}

// Whatever a name holds, it reaches the page as text: in an attribute, in an element, or in a
// void or empty element's attribute, and a writer's markup moves whole into another.
TEST(ReportText, MarkupEscapesEveryTextAndAttribute) {
  namespace html = balancetool::html;
  const std::string name = "\"><script>x</script>&'\x01";
  const std::string shown = "&quot;&gt;&lt;script&gt;x&lt;/script&gt;&amp;&#39;\xEF\xBF\xBD";
  html::writer_t item;
  item.open("li", {{"title", name}, {"hidden"}})
      .text(name)
      .single("img", {{"alt", name}})
      .empty("rect", {{"x", name}})
      .charRef("minus")
      .close("li")
      .line();
  const html::markup_t li = item.take();
  EXPECT_EQ(item.str(), "");
  html::writer_t page;
  page.open("ul").put(li).close("ul");
  EXPECT_EQ(page.str(), "<ul><li title=\"" + shown + "\" hidden>" + shown + "<img alt=\"" + shown +
                            "\"><rect x=\"" + shown + "\"/>&minus;</li>\n</ul>");
}

// The quartiles by the linear rule, worked here from the sorted values.
double linearQuartile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(pos)), hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

TEST(ReportSummary, CountMeanDeviationAndLinearQuartiles) {
  struct row_t {
    std::vector<double> values;
    double mean, sd;  // sd < 0: not defined (fewer than two)
  };
  for (const row_t& r : {row_t{{4, 1, 3, 2}, 2.5, 1.2909944487358056},
                         row_t{{0.5, -1, 10, 2.25, 3}, 2.95, 4.236744032862972}, row_t{{7}, 7, -1},
                         row_t{{-2, -2, -2}, -2, 0},
                         row_t{{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, 0.4, 0.21602468994692867}}) {
    SCOPED_TRACE(r.values.size());
    const balancetool::summary_t s = balancetool::summarize(r.values);
    EXPECT_EQ(s.count, r.values.size());
    EXPECT_NEAR(s.mean, r.mean, 1e-12);
    EXPECT_EQ(s.hasSd, r.sd >= 0);
    if (r.sd >= 0) {
      EXPECT_NEAR(s.sd, r.sd, 1e-12);
    }
    EXPECT_EQ(s.min, *std::min_element(r.values.begin(), r.values.end()));
    EXPECT_EQ(s.max, *std::max_element(r.values.begin(), r.values.end()));
    EXPECT_NEAR(s.q1, linearQuartile(r.values, 0.25), 1e-12);
    EXPECT_NEAR(s.median, linearQuartile(r.values, 0.5), 1e-12);
    EXPECT_NEAR(s.q3, linearQuartile(r.values, 0.75), 1e-12);
  }
  EXPECT_EQ(balancetool::summarize({}).count, 0u);
}

// One notation on the pages: four decimals, no exponent, no minus on a zero, ties to even.
TEST(ReportSummary, FiguresShownWithFourDecimals) {
  struct row_t {
    double v;
    const char* shown;
  };
  for (const row_t& r :
       {row_t{3.27994e-05, "0.0000"}, row_t{0.65834, "0.6583"}, row_t{-0.00004, "0.0000"},
        row_t{-0.25, "-0.2500"}, row_t{141.4213562, "141.4214"}, row_t{1e6, "1000000.0000"},
        row_t{0.03125, "0.0312"}, row_t{0.09375, "0.0938"}})
    EXPECT_EQ(balancetool::shownFigure(r.v), r.shown) << r.v;
}

// A --csv output's records of measured pictures, as fields.
std::vector<std::vector<std::string>> measuredRecords(const std::string& csv) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    if (line.back() == ',') f.push_back("");
    if (f.size() > 1 && f[1] == "measured") rows.push_back(f);
  }
  return rows;
}

// The cells of the summary table's row of `stat`.
std::vector<std::string> summaryRow(const std::string& page, const std::string& stat) {
  const std::size_t at = page.find("<tr data-stat=\"" + stat + "\">");
  if (at == std::string::npos) return {};
  const std::string row = page.substr(at, page.find("</tr>", at) - at);
  std::vector<std::string> cells;
  const std::regex td("<td>([^<]*)</td>");
  for (auto it = std::sregex_iterator(row.begin(), row.end(), td); it != std::sregex_iterator();
       ++it)
    cells.push_back((*it)[1]);
  return cells;
}

// The summary's cells as the test works them out from --csv records: every figure's column
// (x_balance.. average_brightness, then the measures) over the measured pictures.
std::vector<std::string> expectedSummary(const std::vector<std::vector<std::string>>& rows,
                                         const std::string& stat) {
  std::vector<std::string> cells;
  for (const std::size_t c : {2u, 3u, 4u, 5u, 10u, 11u, 12u, 13u, 14u, 15u}) {
    std::vector<double> v;
    for (const auto& f : rows)
      if (!f[c].empty()) v.push_back(std::stod(f[c]));
    if (stat == "count") {
      cells.push_back(std::to_string(v.size()));
      continue;
    }
    double sum = 0;
    for (const double x : v) sum += x;
    const double mean = v.empty() ? 0 : sum / static_cast<double>(v.size());
    const double q = stat == "q1" ? 0.25 : stat == "median" ? 0.5 : 0.75;
    cells.push_back(v.empty()        ? std::string()
                    : stat == "mean" ? balancetool::shownFigure(mean)
                    : stat == "min"
                        ? balancetool::shownFigure(*std::min_element(v.begin(), v.end()))
                        : balancetool::shownFigure(linearQuartile(v, q)));
  }
  return cells;
}

TEST_F(Report, MeasuresOnTheCardsInTheSummaryAndInBalanceCsv) {
  // A black band of 20 columns down the middle of 120 x 100; four black corners of a 4 x 4
  // (too small for homogeneity).
  const std::string band = dir / "band.bmp", corners = dir / "corners.bmp";
  write24(band, 100, 120, [](auto, auto j) { return j >= 50 && j < 70 ? blackPix : white; });
  write24(corners, 4, 4, [](auto i, auto j) {
    return (i == 0 || i == 3) && (j == 0 || j == 3) ? blackPix : white;
  });
  const std::vector<std::string> pictures = {band, corners, odd, junk, whiteOne};
  std::vector<std::string> args = {"--report", out, "--measures", "all"};
  args.insert(args.end(), pictures.begin(), pictures.end());
  ASSERT_EQ(tool(args).status, 1);  // junk
  std::vector<std::string> csv = {"--csv", "--measures", "all"};
  csv.insert(csv.end(), pictures.begin(), pictures.end());
  const result_t records = tool(csv);
  EXPECT_EQ(fileText(out + "/balance.csv"), records.out);

  const std::string page = fileText(out + "/index.html");
  EXPECT_NE(itemOf(page, 1).find("<th>mirror_symmetry</th><td>19.0207</td>"), std::string::npos)
      << itemOf(page, 1);
  EXPECT_NE(itemOf(page, 2).find("<th>mirror_symmetry</th><td>15.7407</td>"), std::string::npos);
  EXPECT_NE(itemOf(page, 2).find("<th>homogeneity</th><td>–</td>"), std::string::npos);
  EXPECT_NE(itemOf(page, 1).find(" data-mirror_symmetry=\"19.02"), std::string::npos);
  for (const char* key :
       {"dcm", "dcm_x", "dcm_y", "axes_balance", "mirror_symmetry", "homogeneity"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(page.find("<option value=\"" + std::string(key) + "\">"), std::string::npos);
    EXPECT_NE(page.find("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"hist\" data-key=\"" +
                        std::string(key) + "\""),
              std::string::npos);
  }
  const auto rows = measuredRecords(records.out);
  ASSERT_EQ(rows.size(), 3u);
  for (const char* stat : {"count", "mean", "min", "q1", "median", "q3"})
    EXPECT_EQ(summaryRow(page, stat), expectedSummary(rows, stat)) << stat;
  // Nothing on the page has an exponent.
  EXPECT_FALSE(std::regex_search(page, std::regex(">[-0-9.]+e[-+][0-9]+<")));
}

TEST_F(Report, UsageAndRootRefused) {
  EXPECT_EQ(tool({"--report", out, "--csv", grey}).status, 2);
  EXPECT_EQ(tool({"--report"}).status, 2);
  EXPECT_EQ(tool({"--report=", grey}).status, 2);
  const result_t r = tool({"--report", "/", grey});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("root folder"), std::string::npos);
  EXPECT_EQ(tool({"--report=" + out, grey}).status, 0);
}

TEST_F(Report, PagesCarryTheStyleSheetAndTheScriptAsTheirFilesHoldThem) {
  ASSERT_EQ(tool({"--report", out, grey}).status, 0);
  const std::string page = fileText(out + "/index.html");
  const std::string source = std::string(VANTORIL_TEST_SOURCE) + "/../tools/report/";
  EXPECT_NE(page.find("<style>\n" + fileText(source + "report.css") + "</style>"),
            std::string::npos);
  EXPECT_NE(page.find("<script>\n" + fileText(source + "report.js") + "</script>"),
            std::string::npos);
}

}  // namespace

namespace {

// The page at `url` as headless Chromium leaves it once its scripts ran; empty without one.
std::string renderedPage(const std::string& url, const fs::path& scratch) {
  const std::string chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) return {};
  const fs::path profile = scratch / "profile", dom = scratch / "dom.html";
  fs::remove_all(profile);
  std::string cmd = chromium +
                    " --headless --no-sandbox --disable-gpu --no-first-run "
                    "--disable-background-networking --disable-component-update --disable-sync "
                    "--virtual-time-budget=5000 --user-data-dir='" +
                    profile.string() + "' --dump-dom '" + url + "' >'" + dom.string() +
                    "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return fileText(dom);
}

}  // namespace

TEST_F(Report, SortingAndFilterCoverEveryPageInChromium) {
  if (!fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps.sh --chromium installs it)";
  // 510 pictures of one row, the black pixel further right in each: X_Balance grows with the
  // position, so sorted descending the last page's pictures come first.
  std::vector<std::string> args = {"--report", out};
  for (std::uint32_t k = 0; k < 510; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "p%04u.bmp", k);
    args.push_back(dir / name);
    write24(args.back(), 1, 520, [k](auto, auto j) { return j == k ? blackPix : white; });
  }
  ASSERT_EQ(tool(args).status, 0);
  const std::string base = "file://" + out + "/";

  std::vector<std::string> sorted =
      items(renderedPage(base + "index.html?key=x&desc=1", dir.path()));
  ASSERT_EQ(sorted.size(), 500u);  // the first 500, then "Show more"
  for (std::size_t k = 0; k < sorted.size(); ++k) EXPECT_EQ(sorted[k], std::to_string(510 - k));

  const std::string filtered = renderedPage(base + "page2.html?q=9.bmp", dir.path());
  std::vector<std::string> expected;
  for (std::size_t k = 10; k <= 510; k += 10) expected.push_back(std::to_string(k));
  EXPECT_EQ(items(filtered), expected);
  EXPECT_NE(filtered.find(">51 of 510 shown<"), std::string::npos);
  EXPECT_NE(itemOf(filtered, 10).find("<th>X_Balance</th><td>"), std::string::npos);
  EXPECT_NE(itemOf(filtered, 10).find("src=\"thumbs/10.jpg\""), std::string::npos);

  // Without records.js a page sorts its own pictures and says so.
  fs::remove(out + "/records.js");
  const std::string own = renderedPage(base + "page2.html?key=x&desc=1", dir.path());
  EXPECT_EQ(items(own), (std::vector<std::string>{"510", "509", "508", "507", "506", "505", "504",
                                                  "503", "502", "501"}));
  EXPECT_NE(own.find(">Sort this page by<"), std::string::npos);
}

// --measures all in the browser: sorting by a measure reaches every picture, and the name
// filter redraws the summary, the histograms and the scatter plot over the pictures it keeps.
TEST_F(Report, MeasuresSortedAndFilteredInChromium) {
  if (!fs::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "no /usr/bin/chromium (scripts/install-deps.sh --chromium installs it)";
  // Bands of 2 to 24 columns down 40 x 30 pictures, each to the right of the middle by k:
  // mirror_symmetry falls as the band moves and grows with its width.
  std::vector<std::string> args = {"--report", out, "--measures", "all"}, pictures;
  for (std::uint32_t k = 0; k < 12; ++k) {
    const std::string name = dir / ((k % 2 ? "right-" : "left-") + std::to_string(k) + ".bmp");
    const std::uint32_t from = 19 - k / 2 + k % 3, to = from + 2 * (k / 2) + 2;
    write24(name, 30, 40, [&](auto, auto j) { return j >= from && j < to ? blackPix : white; });
    pictures.push_back(name);
  }
  args.insert(args.end(), pictures.begin(), pictures.end());
  ASSERT_EQ(tool(args).status, 0);
  std::vector<std::string> csv = {"--csv", "--measures", "all"};
  csv.insert(csv.end(), pictures.begin(), pictures.end());
  const auto rows = measuredRecords(tool(csv).out);
  ASSERT_EQ(rows.size(), 12u);
  const std::string base = "file://" + out + "/index.html";

  // Descending by mirror_symmetry, ties in list order.
  std::vector<std::size_t> order(12);
  for (std::size_t k = 0; k < 12; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::stod(rows[a][14]) > std::stod(rows[b][14]);
  });
  std::vector<std::string> expected;
  for (const std::size_t k : order) expected.push_back(std::to_string(k + 1));
  const std::string sorted = renderedPage(base + "?key=mirror_symmetry&desc=1", dir.path());
  EXPECT_EQ(items(sorted), expected);
  // A card the script made shows the measures as the page does.
  EXPECT_NE(itemOf(sorted, 2).find("<th>mirror_symmetry</th><td>" +
                                   balancetool::shownFigure(std::stod(rows[1][14])) + "</td>"),
            std::string::npos)
      << itemOf(sorted, 2);

  const std::string filtered = renderedPage(base + "?q=left", dir.path());
  EXPECT_NE(filtered.find(">6 of 12 shown<"), std::string::npos);
  std::vector<std::vector<std::string>> left;
  for (std::size_t k = 0; k < 12; k += 2) left.push_back(rows[k]);
  for (const char* stat : {"count", "mean", "min", "q1", "median", "q3"})
    EXPECT_EQ(summaryRow(filtered, stat), expectedSummary(left, stat)) << stat;
  // Each histogram's bars count the six; the right pictures' points are hidden.
  const std::regex hist("class=\"hist\" data-key=\"([a-z_]+)\"");
  std::size_t histograms = 0;
  for (auto it = std::sregex_iterator(filtered.begin(), filtered.end(), hist);
       it != std::sregex_iterator(); ++it, ++histograms) {
    const std::size_t from = static_cast<std::size_t>(it->position());
    const std::string svg = filtered.substr(from, filtered.find("</svg>", from) - from);
    std::size_t bars = 0;
    const std::regex title(": ([0-9]+)</title>");
    for (auto t = std::sregex_iterator(svg.begin(), svg.end(), title); t != std::sregex_iterator();
         ++t)
      bars += std::stoul((*t)[1]);
    EXPECT_EQ(bars, 6u) << (*it)[1];
  }
  EXPECT_EQ(histograms, 8u);  // Rect_Balance, Average_Br-s and the six measures
  EXPECT_EQ(count(filtered, "style=\"display: none;\"><circle class=\"p\""), 6u);
}

namespace {

// A report names what measured it on its first page and lists each file's hash in its folder.
TEST_F(Report, ItsManifestListsEachFileAndItsFirstPageTheOptions) {
  ASSERT_EQ(
      tool({"--report", out, "--measures", "dcm", "--crop", "0,0,50%,50%", grey, junk}).status, 1);
  const std::string page = fileText(out + "/index.html");
  EXPECT_NE(page.find("<p class=\"about\">Measured by vantoril-balance "), std::string::npos);
  EXPECT_NE(page.find("measures: dcm; crop: 0,0,50%,50%; each file measured, with its SHA-256, "
                      "in manifest.json</p>"),
            std::string::npos);
  std::string why;
  const auto m = balancetool::readManifest(out + "/manifest.json", why);
  ASSERT_TRUE(m) << why;
  ASSERT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(m->entries[0].file, grey);
  EXPECT_EQ(m->entries[1].status, "error");
  problem_t p;
  const auto facts = balancetool::hashFile(grey, p);
  ASSERT_TRUE(facts && m->entries[0].facts);
  EXPECT_EQ(m->entries[0].facts->sha256, facts->sha256);
  EXPECT_EQ(m->run.crop, "0,0,50%,50%");
  // Listed in the marker: the report is replaced as one of ours.
  EXPECT_EQ(tool({"--report", out, grey}).status, 0);
}

}  // namespace
