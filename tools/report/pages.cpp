/*
 * Turns the measured pictures of a report into its HTML pages, with plots, a summary and a legend
 * on the first. addEntry() takes one picture at a time: it adds the figures to the running counts,
 * columns and script records, renders the list item at once, and writes each later page when the
 * next one begins. Page 1 is held back in First, since its counts, plots and summary need every
 * picture. Pages written early carry a placeholder that linkPage() later swaps for navText()'s
 * links. Columns are matched by position throughout, so shownColumns() and shownValues() must keep
 * the same order. A page that cannot be written is passed to note() and the work goes on.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>

#include "engine/manifest.h"
#include "engine/names.h"
#include "engine/status.h"
#include "report/assets.h"
#include "report/files.h"
#include "report/report.h"

namespace balancetool {

namespace fs = std::filesystem;

using reporting::errnoText;
using reporting::fullFigure;
using reporting::writeWhole;

namespace {

// A page's links before the number of pages is known; nothing written from names looks so.
const html::markup_t& navPending() {
  // linkPage() searches finished pages for exactly these bytes, so the placeholder is built once
  // and the same string serves both the writing and the search. Its end matches navText()'s, so
  // the swap leaves the lines around it as they were.
  static const html::markup_t nav = [] {
    html::writer_t w;
    w.open("nav", {{"class", "pages"}, {"data-pending"}}).close("nav").line();
    return w.take();
  }();
  return nav;
}

using column_t = shownColumn_t;
// The figures the pages show: our four, then the measures asked for under their names in
// balance.csv.
std::vector<column_t> shownColumns(measureSet_t asked) {
  // The keys x, y, r and a return as data- attributes on the list items, as data-key in the
  // summary and as values of the sort menu in writePage(), so a key changed here must change there
  // too.
  std::vector<column_t> c = {
      {"x", "X_Balance"}, {"y", "Y_Balance"}, {"r", "Rect_Balance"}, {"a", "Average_Br-s"}};
  // An item without figures is enough: only the names are taken from it. shownValues() walks
  // fieldFigures() for the same set, which is what lines up its values with these columns.
  fieldMeasures_t names;
  names.asked = asked;
  for (const auto& [name, v] : fieldFigures(names)) c.push_back({name, name});
  return c;
}
// Our figures have no histogram of their own past these (X and Y are the scatter plot).
constexpr std::size_t firstMeasure = 4;

// The item's shown figures in shownColumns' order, of which there are `columns`; all empty
// unless it was measured.
std::vector<std::optional<double>> shownValues(const reportItem_t& item, measureSet_t asked,
                                               std::size_t columns) {
  std::vector<std::optional<double>> v;
  // An unmeasured picture still gets one empty slot for each column, so callers can index by
  // column without looking at the status.
  if (item.status != balanceStatus_t::measured_e) {
    v.resize(columns);
    return v;
  }
  v = {item.x, item.y, item.rect, item.avg};
  fieldMeasures_t f = item.field;
  // The report's set replaces the item's own, so that each picture yields the columns of the
  // report.
  f.asked = asked;
  for (const auto& [name, value] : fieldFigures(f)) v.push_back(value);
  return v;
}

// The style sheet and the script, each on lines of its own between its tags.
const std::string& styleText() {
  static const std::string text = "\n" + std::string(reporting::styleSheet());
  return text;
}
const std::string& scriptText() {
  static const std::string text = "\n" + std::string(reporting::pageScript());
  return text;
}

}  // namespace

// A tiny negative figure such as -0.00003 rounds to "-0.0000"; it is shown as "0.0000", so that no
// zero carries a sign.
std::string shownFigure(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  if (std::strcmp(buf, "-0.0000") == 0) return "0.0000";
  return buf;
}

// Takes its values by copy because it sorts them; the caller's stay in the order of the pictures.
// Without values the count is 0 and the other fields keep their defaults, which putSummary() shows
// as blank cells. For 1, 2, 3, 4 it gives mean 2.5, standard deviation 1.291 (the root of 5 / 3),
// and quartiles 1.75, 2.5 and 3.25.
summary_t summarize(std::vector<double> values) {
  summary_t s;
  s.count = values.size();
  if (values.empty()) return s;
  double sum = 0;
  for (const double v : values) sum += v;
  s.mean = sum / static_cast<double>(s.count);
  // Dividing by n - 1 needs two values at least; with one, hasSd stays unset and the cell is left
  // blank.
  if (s.count > 1) {
    double squares = 0;
    for (const double v : values) squares += (v - s.mean) * (v - s.mean);
    s.sd = std::sqrt(squares / static_cast<double>(s.count - 1));
    s.hasSd = true;
  }
  std::sort(values.begin(), values.end());
  // Between the two values either side, from the nearer one (as numpy's default does).
  const auto at = [&](double p) {
    // The position among the sorted values, counted from 0. Of four values the first quartile lies
    // at 0.25 * 3 = 0.75: k is 0 and t 0.75, so with 1 and 2 either side it is 2 - 1 * 0.25 =
    // 1.75.
    const double pos = p * static_cast<double>(s.count - 1);
    const auto k = static_cast<std::size_t>(std::floor(pos));
    const double t = pos - static_cast<double>(k);
    // Reached with a single value, where there is no right-hand neighbour to read; each quartile
    // is then that value.
    if (k + 1 >= s.count) return values[k];
    const double a = values[k], b = values[k + 1];
    return t >= 0.5 ? b - (b - a) * (1 - t) : a + (b - a) * t;
  };
  s.min = values.front();
  s.q1 = at(0.25);
  s.median = at(0.5);
  s.q3 = at(0.75);
  s.max = values.back();
  return s;
}

namespace {

// A histogram's range for values of a measure: from below the least to above the largest, on
// a step of a tenth of the power of ten within their spread.
void histogramRange(const std::vector<double>& values, double& lo, double& hi) {
  // The range for a measure without values, and the guard before reading through minmax_element's
  // results, which would otherwise point at the end.
  lo = 0;
  hi = 1;
  if (values.empty()) return;
  const auto [least, most] = std::minmax_element(values.begin(), values.end());
  const double spread = *most - *least;
  // Equal values have no spread, so their size stands in for it, and at least 1, which keeps the
  // logarithm below off zero.
  const double base = spread > 0 ? spread : std::max(std::fabs(*least), 1.0);
  // From 12.34 to 57.8 the spread is 45.46, its power of ten 10 and the step 1, so the range
  // becomes 12 to 58.
  const double unit = std::pow(10.0, std::floor(std::log10(base)) - 1);
  lo = std::floor(*least / unit) * unit;
  hi = std::ceil(*most / unit) * unit;
  // Equal values that lie on a step would give an empty range: for values all 20 the step is 1 and
  // both ends come to 20, so the upper one moves to 21.
  if (hi <= lo) hi = lo + unit;
}

// The summary of every shown figure over the measured pictures: a column each, a statistic a
// row. The name filter computes its cells again over the pictures it keeps (data-key).
void putSummary(html::writer_t& w, const std::vector<column_t>& columns,
                const std::vector<std::vector<double>>& values) {
  // One summary for each column, in the order of `columns`; the header cells and the rows below
  // rely on that. The counts can differ between columns, as a figure undefined for a picture is
  // not among the values.
  std::vector<summary_t> sums;
  for (const std::vector<double>& v : values) sums.push_back(summarize(v));
  w.open("table", {{"class", "summary"}, {"id", "summary"}})
      .element("caption", "The measured pictures")
      .open("thead")
      .open("tr")
      .element("th", "");
  for (const column_t& c : columns) w.element("th", {{"data-key", c.key}}, c.head);
  w.close("tr").open("tr", {{"data-stat", "count"}}).element("th", "count");
  for (const summary_t& s : sums) w.element("td", std::to_string(s.count));
  w.close("tr").close("thead").open("tbody");
  // The names here, the headings below and the array v in the loop are matched by index: a
  // statistic added or moved must be so in all three, and the loop's bound and the test for k == 1
  // (the standard deviation) must follow.
  const char* const stats[] = {"mean", "sd", "min", "q1", "median", "q3", "max"};
  const char* const heads[] = {"mean",   "standard deviation", "minimum", "25 %", "median", "75 %",
                               "maximum"};
  for (std::size_t k = 0; k < 7; ++k) {
    w.open("tr", {{"data-stat", stats[k]}}).element("th", heads[k]);
    for (const summary_t& s : sums) {
      const double v[] = {s.mean, s.sd, s.min, s.q1, s.median, s.q3, s.max};
      const bool shown = s.count > 0 && (k != 1 || s.hasSd);
      w.element("td", shown ? shownFigure(v[k]) : std::string());
    }
    w.close("tr");
  }
  w.close("tbody").close("table").line();
}

// What the figures mean, below the plots.
void putLegend(html::writer_t& w, measureSet_t asked) {
  // The list stays open through the conditions below and is closed after the thumbnails' entry, so
  // a term can be added between them as a further dt and dd pair. Terms of measures not asked for
  // are left out, as their columns are.
  w.open("dl", {{"class", "legend"}})
      .element("dt", "X_Balance, Y_Balance")
      .open("dd")
      .text("where the centre of blackness lies relative to the middle of the picture, each from ")
      .charRef("minus")
      .text(
          "1 to +1, x to the right, y upward. A pixel's blackness is 765 minus the sum of its "
          "three 8-bit colour values.")
      .close("dd")
      .element("dt", "Rect_Balance")
      .element("dd",
               "how far from the middle the blackness lies on average, measured on rectangles of "
               "the picture's own proportions: 0 at the middle, 1 on the border.")
      .element("dt", "Average_Br-s")
      .element("dd", "the average brightness: 0 black, 1 white.")
      .element("dt", "Summary")
      .open("dd")
      .text(
          "over the measured pictures where the figure is defined: the standard deviation "
          "with n ")
      .charRef("minus")
      .text(" 1; the quartiles between the two values either side, by their distance.")
      .close("dd");
  if (asked.dcm)
    w.element("dt", "dcm, dcm_x, dcm_y")
        .element("dd",
                 "the deviation of the centre of mass from the middle, in percent of half a side; "
                 "dcm_x and dcm_y its parts across and down.");
  if (asked.axes)
    w.element("dt", "axes_balance")
        .element("dd",
                 "the mean difference of mass either side of eight axes, in percent of the mass.");
  if (asked.symmetry)
    w.element("dt", "mirror_symmetry")
        .element("dd",
                 "dark pixels mirrored about the middle row and column (and a square's "
                 "diagonals), as a share of all pixel pairs, weighted towards the middle: a "
                 "uniform picture scores about 100, a white one nearly the most.");
  if (asked.homogeneity)
    w.element("dt", "homogeneity")
        .open("dd")
        .text("the entropy of the heavy part over a 10 ")
        .charRef("times")
        .text(" 10 grid, in percent of an even spread.")
        .close("dd");
  w.element("dt", "Thumbnails")
      .element("dd",
               "the red cross is the centre of blackness, the blue square the picture's middle.")
      .close("dl")
      .line();
}

}  // namespace

// The longest folder, with its final '/', that begins every name, or empty when there is none. It
// starts from the first name's folder and can only shrink. "a/b/x.jpg" and "a/c/y.jpg" give "a/".
std::string sharedFolder(const std::vector<listEntry_t>& list) {
  if (list.empty()) return {};
  std::size_t shared = list[0].name.rfind('/') + 1;  // 0 without a '/'
  for (const listEntry_t& e : list) {
    std::size_t k = 0;
    while (k < shared && k < e.name.size() && e.name[k] == list[0].name[k]) ++k;
    // Cuts back to the last '/' within the part that matched, so that half a folder's name never
    // counts: "a/b/x" and "a/bc/y" agree on "a/b", but only "a/" is shared.
    if (k < shared) shared = list[0].name.rfind('/', k == 0 ? 0 : k - 1) + 1;
    if (k == 0 || shared == 0) return {};
  }
  return list[0].name.substr(0, shared);
}

// Pages count from 1. Both the links and the files get their names here, so the two cannot drift
// apart.
std::string reportWriter_t::pageName(std::size_t page) const {
  return page == 1 ? "index.html" : "page" + std::to_string(page) + ".html";
}

// Links to every page: first, previous, each by its number, next and last.
html::markup_t reportWriter_t::navText(std::size_t page, std::size_t pages) const {
  html::writer_t w;
  // A report of one page still gets the element, but empty.
  w.open("nav", {{"class", "pages"}});
  if (pages > 1) {
    const auto link = [&](std::size_t p, const std::string& text) {
      w.element("a", {{"href", pageName(p)}}, text);
    };
    // At either end the words stay as plain text, so the row keeps its shape from page to page:
    // page 1 of 3 shows First and Previous unlinked, page 3 Next and Last.
    if (page > 1) {
      link(1, "First");
      w.text(" · ");
      link(page - 1, "Previous");
    } else {
      w.text("First · Previous");
    }
    w.text(" · Pages:");
    for (std::size_t p = 1; p <= pages; ++p) {
      w.text(" ");
      if (p == page)
        w.element("b", std::to_string(p));
      else
        link(p, std::to_string(p));
    }
    w.text(" · ");
    if (page < pages) {
      link(page + 1, "Next");
      w.text(" · ");
      link(pages, "Last");
    } else {
      w.text("Next · Last");
    }
  }
  w.close("nav").line();
  return w.take();
}

// Puts the links into a page written before the number of pages was known.
void reportWriter_t::linkPage(std::size_t page, std::size_t pages) {
  const std::string path = (Temp / pageName(page)).string();
  std::string text;
  int err = readWhole(path, text);
  if (err == 0) {
    const std::string& pending = navPending().str();
    const html::markup_t nav = navText(page, pages);
    // The placeholder stands twice in a page, above and below the pictures, so every occurrence is
    // replaced; the search goes on after the text just put in.
    for (std::size_t at = 0; (at = text.find(pending, at)) != std::string::npos;) {
      text.replace(at, pending.size(), nav.str());
      at += nav.str().size();
    }
    // The old file goes first and the page is written anew under its name. If it cannot be
    // removed, nothing is written and the page keeps its placeholder.
    err = ::unlink(path.c_str()) == 0 ? writeWhole(path, text, false) : errno;
  }
  if (err != 0) note(pageName(page) + ": " + errnoText(err));
}

// Worked out at the first call and kept, so Measures has to be set before then. An empty Columns
// can only mean not yet worked out, since our four figures are there whatever is asked.
const std::vector<shownColumn_t>& reportWriter_t::columns() {
  if (Columns.empty()) Columns = shownColumns(Measures);
  return Columns;
}

// The running number Count decides the page and the limits, while `position` names the picture in
// its id, its thumbnail and the records. The CSV line is written for every picture, whatever its
// status.
void reportWriter_t::addEntry(const reportItem_t& r, std::size_t position) {
  const std::size_t seq = ++Count;
  const std::size_t pos = position;
  putCsv(r.csv);
  const bool measured = r.status == balanceStatus_t::measured_e;
  Undefined += r.status == balanceStatus_t::undefined_e;
  Unusable += r.status == balanceStatus_t::unusable_e;
  // Named as the tool names files in its messages: control characters and bytes that are
  // not UTF-8 quoted as a shell reads them back.
  // Shown below the folder that all names share, able to break after each '/'.
  const bool below = !Base.empty() && r.file.size() > Base.size() && r.file.rfind(Base, 0) == 0;
  const std::string whole = shellQuoted(r.file);
  // The folder is cut from the raw name and the rest quoted afterwards: quoting can change the
  // text, and a length taken from the raw name would no longer fit it.
  const std::string plain = below ? shellQuoted(r.file.substr(Base.size())) : whole;
  // Every picture gets a point, measured or not; writePage() counts the measured ones from these.
  Points.push_back({static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.rect),
                    static_cast<float>(r.avg), pos, measured, r.bright});
  // The bound lets in one name more than the limit. Up to the limit every measured picture has its
  // name; past it the plot becomes a raster image and the list need not grow.
  if (measured && Names.size() <= reportRasterPoints) Names.push_back(whole);  // tooltips
  const std::vector<column_t>& columns = this->columns();
  const std::vector<std::optional<double>> values = shownValues(r, Measures, columns.size());
  Values.resize(columns.size());
  // Only figures that are defined are kept, so a place in Values[k] does not tell which picture it
  // came from.
  for (std::size_t k = 0; k < values.size(); ++k)
    if (values[k]) Values[k].push_back(*values[k]);
  // Brightness is kept wherever it is defined, even for a picture not measured. The histogram of
  // Average_Br-s draws on this list, while the summary's column holds measured pictures only.
  if (r.bright) BrightAvg.push_back(r.avg);
  if (seq <= reportScriptPictures) {
    // [position, page, x, y, rect, avg, thumbnail width, height, name shown, whole name, why,
    // avg where defined, the measures asked for...]
    const auto figureOrNull = [&](double v) { return measured ? fullFigure(v) : "null"; };
    // The page comes from the running number: with 100 pictures to a page, numbers 1 to 100 give
    // page 1 and 101 gives page 2. The order of the fields is the one the script has to read, so
    // new ones belong at the end.
    Records += "[" + std::to_string(pos) + "," +
               std::to_string((seq - 1) / reportPagePictures + 1) + "," + figureOrNull(r.x) + "," +
               figureOrNull(r.y) + "," + figureOrNull(r.rect) + "," + figureOrNull(r.avg) + "," +
               std::to_string(r.thumbWidth) + "," + std::to_string(r.thumbHeight) + "," +
               jsonString(below ? shellQuoted(r.file.substr(Base.size())) : shellQuoted(r.file)) +
               "," + jsonString(shellQuoted(r.file)) + "," + jsonString(r.why) + "," +
               (r.bright ? fullFigure(r.avg) : "null");
    for (std::size_t k = firstMeasure; k < values.size(); ++k)
      Records += "," + (values[k] ? fullFigure(*values[k]) : std::string("null"));
    Records += "],\n";
  } else {
    // The records cover all pictures or none: the first picture past the limit drops those
    // gathered so far and gives their memory back.
    Records.clear();
    Records.shrink_to_fit();
  }

  const std::string id = "p" + std::to_string(pos);
  std::vector<html::attr_t> attrs = {{"id", id}};
  const std::string at = std::to_string(pos);
  attrs.push_back({"data-i", at});
  // Sort keys of the page's own pictures, where records.js holds none.
  std::vector<std::string> names, figures;
  // An undefined figure gets no attribute at all, rather than an empty one. Both vectors are
  // complete before attributes are made from their strings, so no string moves once an attribute
  // may refer to it.
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!values[k]) continue;
    names.push_back("data-" + columns[k].key);
    figures.push_back(fullFigure(*values[k]));
  }
  for (std::size_t k = 0; k < names.size(); ++k) attrs.push_back({names[k], figures[k]});
  html::writer_t w;
  w.open("li", attrs).open("a", {{"class", "t"}, {"href", "#" + id}});
  if (r.thumbWidth != 0)
    w.single("img", {{"src", "thumbs/" + at + ".jpg"},
                     {"width", std::to_string(r.thumbWidth)},
                     {"height", std::to_string(r.thumbHeight)},
                     {"alt", ""},
                     {"loading", "lazy"}});
  w.close("a");
  if (below)
    w.open("div", {{"class", "n"}, {"title", whole}});
  else
    w.open("div", {{"class", "n"}});
  // Able to break after each '/'.
  for (std::size_t from = 0; from < plain.size();) {
    // Writes up to and with each '/', then a place to break: "a/b.jpg" becomes "a/", a break and
    // "b.jpg". A name that ends in '/' ends the loop without an empty piece.
    const std::size_t slash = plain.find('/', from);
    if (slash == std::string::npos) {
      w.text(std::string_view(plain).substr(from));
      break;
    }
    w.text(std::string_view(plain).substr(from, slash + 1 - from)).single("wbr", {});
    from = slash + 1;
  }
  w.close("div");
  if (measured) {
    w.open("table", {{"class", "f"}});
    for (std::size_t k = 0; k < values.size(); ++k)
      w.open("tr")
          .element("th", columns[k].head)
          .element("td", values[k] ? shownFigure(*values[k]) : std::string("–"))
          .close("tr");
    w.close("table");
  } else {
    w.element("p", {{"class", "why"}}, r.why);
  }
  // A picture that was read but has no thumbnail says why, even when its figures are undefined and
  // the paragraph above has already given that reason.
  if (r.status != balanceStatus_t::unusable_e && r.thumbWidth == 0 && !r.thumbNote.empty())
    w.open("p", {{"class", "why"}}).text("No thumbnail: ").text(r.thumbNote).text(".").close("p");
  w.close("li").line();

  // First is never written from here. Current is written when the first picture of the following
  // page arrives: with 100 to a page, picture 201 finds 101 to 200 there and writes page (201 - 2)
  // / 100 + 1 = 2. Picture 101 finds it empty and writes nothing.
  std::vector<entry_t>& page = seq <= reportPagePictures ? First : Current;
  if (&page == &Current && !Current.empty() && (seq - 1) % reportPagePictures == 0)
    writePage((seq - 2) / reportPagePictures + 1, false);
  // The reference still holds after writePage(), which empties the vector but does not replace it.
  page.push_back({pos, w.take()});
}

// Writes one page from the items held for it and empties them. `last` says that Count is final, so
// that the links can be written outright. Page 1 also shows totals over all pictures, so it has to
// be written after the last addEntry().
void reportWriter_t::writePage(std::size_t page, bool last) {
  std::vector<entry_t>& entries = page == 1 ? First : Current;
  bool rasterPlot = false;
  // Rounded up: with 100 to a page, 201 pictures make 3 pages. While pictures are still being
  // added this is only the number so far, which is why the links then wait.
  const std::size_t pages = (Count + reportPagePictures - 1) / reportPagePictures;
  const std::string range = entries.empty() ? std::string()
                                            : std::to_string(entries.front().position) + "–" +
                                                  std::to_string(entries.back().position);
  html::writer_t w;
  w.doctype()
      .line()
      .open("html", {{"lang", "en"}})
      .open("head")
      .single("meta", {{"charset", "utf-8"}})
      .single("meta", {{"name", "viewport"}, {"content", "width=device-width"}})
      .single("link", {{"rel", "icon"}, {"href", "data:,"}})
      .element("title", page == 1 ? "Blackness balance of " + std::to_string(Count) + " pictures"
                                  : "Pictures " + range)
      .style(styleText())
      .close("head")
      .open("body")
      .line()
      .element("h1", page == 1 ? "Blackness balance of " + std::to_string(Count) +
                                     (Count == 1 ? " picture" : " pictures")
                               : "Pictures " + range)
      .line();

  // A page written before the last is not yet known to have followers: finish() puts in its
  // links.
  const html::markup_t nav = last ? navText(page, pages) : navPending();
  w.put(nav);
  if (page == 1 && !About.empty()) w.element("p", {{"class", "about"}}, About).line();
  if (page == 1 && !HeadNote.empty())
    w.element("p", {{"class", "why"}, {"id", "missing"}}, HeadNote).line();

  const std::vector<column_t>& columns = this->columns();
  // With no picture added, Values would still be empty, and the histograms and the summary below
  // index it by column.
  Values.resize(columns.size());
  if (page == 1) {
    std::size_t measured = 0;
    // Adds a bool for each point, which counts the measured ones.
    for (const point_t& p : Points) measured += p.measured;
    w.open("p")
        .text(std::to_string(measured) + " measured, " + std::to_string(Undefined) +
              " totally black or white, " + std::to_string(Unusable) +
              " not measured. The figures of every picture are in ")
        .element("a", {{"href", "balance.csv"}}, "balance.csv")
        .text(".")
        .close("p")
        .line();
    w.open("div", {{"class", "plots"}})
        .open("figure")
        .element("figcaption", "X_Balance against Y_Balance");
    const plotView_t view = fitView(Points);
    // Past the limit the points go into an image instead of one shape each in the page. A folder
    // or image that cannot be made is noted, and the page is written all the same.
    const bool raster = measured > reportRasterPoints;
    rasterPlot = raster;
    if (raster) {
      std::error_code ec;
      fs::create_directory(Temp / "plots", ec);
      const std::string why =
          ec ? ec.message()
             : writeScatterPng((Temp / "plots" / "scatter.png").string(), Points, view);
      if (!why.empty()) note("plots/scatter.png: " + why);
    }
    scatterSvg(w, Points, Names, view, raster);
    w.close("figure").line();
    // Each histogram names the column of records.js it counts, so that the name filter can
    // count again over the pictures it keeps.
    const auto histogram = [&](const std::string& head, const std::vector<double>& values,
                               const std::string& key, double lo, double hi) {
      w.open("figure").element("figcaption", head);
      histogramSvg(w, values, head.c_str(), lo, hi, key);
      w.close("figure").line();
    };
    w.open("div", {{"class", "hists"}});
    // Index 2 is Rect_Balance in shownColumns' order. These two figures lie between 0 and 1 by
    // definition, so their range is fixed; the measures below get theirs from their values.
    histogram("Rect_Balance", Values[2], "r", 0, 1);
    histogram("Average_Br-s", BrightAvg, "b", 0, 1);
    for (std::size_t k = firstMeasure; k < columns.size(); ++k) {
      double lo = 0, hi = 1;
      histogramRange(Values[k], lo, hi);
      histogram(columns[k].head, Values[k], columns[k].key, lo, hi);
    }
    w.close("div").close("div").line();
    putSummary(w, columns, Values);
    putLegend(w, Measures);
  }

  // Sorting and the filter reach every picture through records.js, where there is one.
  if (page == 1 && pages > 1 && Count > reportScriptPictures)
    w.element("p", "This report holds more than " + std::to_string(reportScriptPictures) +
                       " pictures: sorting and the name filter reach the pictures of the page "
                       "shown.")
        .line();
  w.open("div", {{"id", "tools"}, {"hidden"}})
      .open("label")
      .element("span", {{"id", "keyt"}}, "Sort by")
      .text(" ")
      .open("select", {{"id", "key"}})
      .element("option", {{"value", ""}}, "the order given")
      .element("option", {{"value", "x"}}, "X_Balance")
      .element("option", {{"value", "y"}}, "Y_Balance")
      .element("option", {{"value", "r"}}, "Rect_Balance")
      .element("option", {{"value", "a"}}, "Average_Br-s");
  for (std::size_t k = firstMeasure; k < columns.size(); ++k)
    w.element("option", {{"value", columns[k].key}}, columns[k].head);
  // The keys of the measures, joined by commas in the order in which addEntry() appends their
  // figures to a record, so that the script can tell which figure is which.
  std::string measureKeys;
  for (std::size_t k = firstMeasure; k < columns.size(); ++k)
    measureKeys += (measureKeys.empty() ? "" : ",") + columns[k].key;
  w.close("select")
      .close("label")
      .open("label")
      .single("input", {{"type", "checkbox"}, {"id", "desc"}})
      .text(" descending")
      .close("label")
      .open("label")
      .element("span", {{"id", "qt"}}, "Name contains")
      .text(" ")
      .single("input", {{"type", "search"}, {"id", "q"}})
      .close("label")
      .element("span", {{"id", "shown"}}, "")
      .close("div")
      .line()
      .open("ul", {{"class", "pics"},
                   {"id", "pics"},
                   {"data-page", std::to_string(page)},
                   {"data-measures", measureKeys}})
      .line();
  // The items were rendered and escaped in addEntry(), so they go in as markup; as text they would
  // be escaped a second time.
  for (const entry_t& e : entries) w.put(e.html);
  w.close("ul")
      .line()
      .open("p")
      .element("button", {{"type", "button"}, {"id", "more"}, {"hidden"}}, "Show more")
      .close("p")
      .line()
      .put(nav)
      .script("", {{"src", "records.js"}})
      .line()
      .script(scriptText())
      .line();
  // The view above is local to its block, so it is fitted again; from the same Points it matches
  // the one the image was drawn with, and clicks land on the right points.
  if (page == 1 && rasterPlot) rasterClickScript(w, Points, fitView(Points));
  w.close("body").close("html").line();
  // The items are already in the writer. Emptying the vector lets Current start on the next page,
  // and addEntry() takes an empty Current as nothing to write.
  entries.clear();

  if (const int err = writeWhole((Temp / pageName(page)).string(), w.str(), false))
    note(pageName(page) + ": " + errnoText(err));
}

// One line of plain text that tells how the report was made. An empty list of measures reads
// "none" and an empty crop "none (whole pictures)", so neither part is ever blank.
std::string aboutText(const std::vector<std::string>& measures, const std::string& crop,
                      bool manifest) {
  std::string t = std::string("Measured by ") + programName + " " + versionText() + "; measures: ";
  for (std::size_t k = 0; k < measures.size(); ++k) t += (k ? ", " : "") + measures[k];
  if (measures.empty()) t += "none";
  t += "; crop: " + (crop.empty() ? std::string("none (whole pictures)") : crop);
  if (manifest) t += "; each file measured, with its SHA-256, in manifest.json";
  return t;
}

}  // namespace balancetool
