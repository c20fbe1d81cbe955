// --report DIR: a folder a person looks at. index.html (the plots of every picture and the
// first pictures), further pages, balance.csv (the --csv records) and thumbs/<position>.jpg.
// It is built in a temporary folder beside DIR, every file synced, and put in DIR's place at
// the end, so that a failed or interrupted run leaves the previous report whole. Its marker
// lists every file (with its size and CRC-32) and folder it holds; a folder is replaced only
// while it holds exactly what its marker lists.
// report.cpp writes it; marker.cpp checks a folder against its marker and removes a replaced
// report; items.cpp keeps a part's pictures as items.csv; pages.cpp makes the pages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/filelist.h"
#include "engine/records.h"
#include "report/html.h"
#include "report/plots.h"

namespace balancetool {

inline constexpr std::size_t reportPagePictures = 500;
// Past this many measured pictures the scatter plot is a raster picture, not SVG points.
inline constexpr std::size_t reportRasterPoints = 4000;
// Up to this many pictures, records.js beside the pages carries every picture's figures, so
// that sorting and the name filter reach them all; past it they reach the page shown.
inline constexpr std::size_t reportScriptPictures = 100000;
// The file that lists what a report this tool wrote holds (so that it may be replaced).
inline constexpr const char* reportMarker = ".vantoril-report";

// Why `dir` must not be replaced by a report; empty when it may: it does not exist, is an
// empty folder, or holds exactly what its marker lists. `refused` tells a folder that is not
// ours to replace from one that could not be looked at.
std::string replaceRefusal(const std::filesystem::path& dir, bool& refused);
// Reads the whole file `path` (not through a link) into `text`. 0, or errno.
int readWhole(const std::string& path, std::string& text);

// What measured a report's pictures, for its first page: the version, the measures and the
// crop, and where the manifest is (with one).
std::string aboutText(const std::vector<std::string>& measures, const std::string& crop,
                      bool manifest);

// The folder that every name of the list lies in, with its '/' ("scans/" for "scans/a.png"
// and "scans/b/c.png"); empty where they share none.
std::string sharedFolder(const std::vector<listEntry_t>& list);

// One picture of a report as a part of a sharded report keeps it (parts/K-of-N/items.csv)
// and the join reads it back: what the pages show, and its balance.csv line.
struct reportItem_t {
  std::string file;
  balanceStatus_t status = balanceStatus_t::unusable_e;
  double x = 0, y = 0, rect = 0, avg = 0;
  bool bright = false;  // avg is defined
  std::string why;      // not measured: why, in words
  std::uint32_t thumbWidth = 0, thumbHeight = 0;
  std::string thumbNote;  // no thumbnail: why
  std::string csv;        // the record's balance.csv line
  fieldMeasures_t field;  // the measures asked for; those not defined are empty
};
// The item as a line of items.csv (position first, the measures asked for last), and back;
// nothing when the fields are not an item's of those measures.
std::string itemLine(const reportItem_t& item, std::size_t position);
std::optional<reportItem_t> parseItem(const std::vector<std::string>& fields, measureSet_t asked,
                                      std::size_t& position);
// items.csv's own columns.
inline constexpr const char* itemColumns =
    "position,status,x,y,rect,avg,bright,thumb_width,thumb_height,why,thumb_note,file,record";
// items.csv's first line: our columns, then those of the measures asked for.
std::string itemHeader(measureSet_t asked);
// The measures whose items.csv has this first line; nothing when it is not an items.csv's.
std::optional<measureSet_t> itemMeasures(const std::vector<std::string>& header);

// The summary of one figure over the measured pictures: quartiles by linear interpolation
// between the sorted values (the k-th of n at (k - 1) / (n - 1)), the deviation with n - 1.
struct summary_t {
  std::size_t count = 0;
  double mean = 0, sd = 0, min = 0, q1 = 0, median = 0, q3 = 0, max = 0;
  bool hasSd = false;  // two values or more
};
summary_t summarize(std::vector<double> values);
// A figure as the pages show it: four decimals, never an exponent, no minus on zero.
std::string shownFigure(double v);

// A figure the pages show: its key in the address and records.js, and its heading.
struct shownColumn_t {
  std::string key, head;
};

class reportWriter_t {
 public:
  explicit reportWriter_t(const std::string& dir);
  reportWriter_t(const reportWriter_t&) = delete;
  reportWriter_t& operator=(const reportWriter_t&) = delete;
  // Removes the temporary folder when the report was not put in place.
  ~reportWriter_t();

  // Writes part K of N of a report (items.csv and thumbs/, named by their position in the
  // whole list) instead of pages; before start().
  void asPart(shard_t shard) { Part = shard; }
  // The measures the records hold (their columns in balance.csv); before start().
  void measures(measureSet_t asked) { Measures = asked; }
  // Puts the report in place holding a lock on `folder`, so that runs writing the same part
  // at once replace each other's whole.
  void swapUnder(std::string folder) { SwapLock = std::move(folder); }
  // Checks DIR and makes the temporary folder. Empty, or why the report cannot be written.
  std::string start();
  // Whether the problem start() or finish() gave is DIR refused (not ours to replace), not a
  // write that failed.
  bool refused() const { return Refused; }
  // Whether the report is in DIR's place (finish() may still say its folder was not synced).
  bool inPlace() const { return Done; }
  // Whether a file of the report could not be written: the pictures still to come need not be
  // measured. Safe from any thread.
  bool failed() const noexcept { return Lost.load(std::memory_order_relaxed); }
  // After a report is in place: what was left of the previous one and why; else empty.
  const std::string& notice() const { return Notice; }
  // Where the picture at `position` (from 1, in list order) has its thumbnail written.
  // Empty when memory runs out.
  std::string thumbPath(std::size_t position) const noexcept;
  // Keeps the JPEG thumbnail of the picture at `position` (from 1, in list order): a link to
  // the same bytes in the report being replaced where it has them (nothing written, nothing
  // freed when it goes), else a file of its own. Empty, or why it could not be written (in
  // errno's words). Safe from any thread.
  std::string keepThumb(std::size_t position, const std::vector<std::uint8_t>& jpeg);
  // A part's position from 1 in the whole list, from its position in the part's share.
  std::size_t listPosition(std::size_t position) const noexcept {
    return Part.n > 1 ? static_cast<std::size_t>(Part.k + (position - 1) * Part.n) : position;
  }
  // Whether `path` lies in DIR or in the folders made beside it (a folder searched for pictures
  // must not measure the previous report's thumbnails).
  bool holds(const std::string& path) const noexcept;
  // The folder all names of the list lie in ("dir/", or empty): names are shown without it,
  // the whole name in a tooltip.
  void nameBase(std::string base) { Base = std::move(base); }
  // The next picture in list order, at `position` (from 1) in the list (in a part's share).
  void add(const record_t& r, std::size_t position) noexcept;
  // A picture read back from a part, at `position` in the whole list.
  void addItem(const reportItem_t& item, std::size_t position) noexcept;
  // A line the first page shows above its plots (parts missing from a join).
  void headNote(std::string text) { HeadNote = std::move(text); }
  // What measured the pictures (the version, the options), under the first page's heading.
  void about(std::string text) { About = std::move(text); }
  // The run's manifest, written into the folder as manifest.json by finish().
  void manifest(std::string text) { Manifest = std::move(text); }
  // A file of the report that could not be written: the report is not put in place.
  void lose(const std::string& why) { note(why); }
  // Writes what is left, syncs every file and puts the report in DIR's place. Empty, or why
  // not (DIR is then as it was, unless inPlace()).
  std::string finish();

  const std::filesystem::path& dir() const { return Dir; }

  using point_t = plotPoint_t;

 private:
  struct entry_t {
    std::size_t position;
    html::markup_t html;  // the picture's list item
  };
  void addEntry(const reportItem_t& item, std::size_t position);
  // The figures the pages show, made once: our four, then the measures asked for.
  const std::vector<shownColumn_t>& columns();
  std::vector<shownColumn_t> Columns;
  std::string pageName(std::size_t page) const;
  html::markup_t navText(std::size_t page, std::size_t pages) const;
  void linkPage(std::size_t page, std::size_t pages);
  void writePage(std::size_t page, bool last);
  void note(const std::string& why);
  void putCsv(const std::string& line);
  const char* csvName() const { return Part.n > 1 ? "items.csv" : "balance.csv"; }
  std::string seal();
  std::string swapIn();

  std::filesystem::path Dir, Temp;
  std::string DirProblem;  // why DIR has no absolute name
  std::string Base;        // nameBase()
  std::string HeadNote;    // headNote()
  std::string About;       // about()
  std::string Manifest;    // manifest()
  shard_t Part;            // asPart(): n > 1
  measureSet_t Measures;   // measures()
  std::string SwapLock;    // swapUnder()
  bool Started = false, Done = false, Refused = false;
  int Csv = -1;  // balance.csv (a part's items.csv), written through CsvBuffer
  std::string CsvBuffer;
  std::vector<point_t> Points;  // every picture, for the plots
  // Each shown figure's values over the measured pictures where it is defined, in list order,
  // for the summary and the histograms; Average_Br-s of every picture where it is defined.
  std::vector<std::vector<double>> Values;
  std::vector<double> BrightAvg;
  // The measured pictures' names as shown, for the points' titles; only while they are few
  // enough for SVG points.
  std::vector<std::string> Names;
  std::string Records;  // records.js's entries, while there are no more than reportScriptPictures
  std::vector<entry_t> First;    // the first page's pictures, written last
  std::vector<entry_t> Current;  // a later page's pictures until it is full
  std::size_t Count = 0, Undefined = 0, Unusable = 0;
  std::string Failure;  // the first write that failed
  std::atomic<bool> Lost{false};
  std::string Notice;
  // Thumbnails synced on threads of their own while the pictures after them are measured, so
  // that the sync before the swap finds little left to wait for.
  struct thumbSyncs_t;  // the thumbnails queued for a sync, those synced, the first failure
  struct thumbSyncsEnd_t {
    void operator()(thumbSyncs_t* s) const noexcept;
  };
  std::unique_ptr<thumbSyncs_t, thumbSyncsEnd_t> ThumbSyncs;
  void syncThumb(std::size_t position) noexcept;
  // The report being replaced, whose thumbnails new ones may be links to; and the names in
  // thumbs/ that are such links (their bytes are on the disk already: no sync).
  struct replacedThumbs_t;  // the replaced report's thumbs/, its files by name and by size
  std::unique_ptr<replacedThumbs_t> ReplacedThumbs;
  int Thumbs = -1;  // the temporary folder's thumbs/
  std::mutex LinkedMu;
  std::unordered_set<std::string> Linked;
  bool linkReplaced(const std::string& name, const std::vector<std::uint8_t>& jpeg);
  bool linked(const std::string& path);
  // Each thumbnail's CRC-32 by its position in the list (bit 32: known), taken from its bytes
  // as they were kept, so that the marker's checksums need not read them back.
  std::mutex CrcMu;
  std::vector<std::uint64_t> ThumbCrcs;
  void keptCrc(std::size_t listPos, std::uint32_t crc) noexcept;
  bool keptCrc(const std::string& path, std::uint32_t& crc);
};

}  // namespace balancetool
