#include "balance_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <system_error>

#include "balance/accumulate.h"
#include "budget.h"
#include "decode/decode.h"
#include "filelist.h"
#include "names.h"
#include "pool/pool.h"
#include "report.h"
#include "resultout.h"
#include "resume.h"
#include "shards.h"
#include "thumbnail.h"

#ifndef VANTORIL_VERSION
#define VANTORIL_VERSION "unknown"
#endif

namespace balancetool {

namespace {

enum class format_t { text_e, csv_e, json_e };

struct options_t {
  format_t format = format_t::text_e;
  std::string output;                   // -o FILE
  std::string report;                   // --report DIR
  std::string join;                     // --report-join DIR
  shard_t shard;                        // --shard K/N
  std::string resume;                   // --resume FILE
  std::optional<std::uint64_t> memory;  // --memory SIZE
  measureSet_t measures;                // --measures LIST
  std::optional<cropAsked_t> crop;      // --crop X,Y,W,H
  std::vector<listEntry_t> pictures;
  bool listed = false;  // pictures came from a list or a folder: each report names its file
};

// The formats read, as --help names them: "BMP, PNG, JPEG, TIFF, WebP and GIF".
std::string formatList() {
  const auto& all = decode::formats();
  std::string list;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k > 0) list += k + 1 == all.size() ? " and " : ", ";
    list += all[k].name;
  }
  return list;
}

// Where README.md is installed: beside the bin folder the program runs from.
std::string readmePath() {
  const std::filesystem::path tail = "share/doc/vantoril/README.md";
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path installed = exe.parent_path().parent_path() / tail;
  if (!ec && std::filesystem::is_regular_file(installed, ec)) return installed.string();
  return "PREFIX/" + tail.string() + ", PREFIX being the folder above bin/vantoril-balance";
}

std::string usageText() {
  return "Usage: vantoril-balance [OPTION]... PICTURE...\n"
         "  or:  vantoril-balance [OPTION]... --files-from FILE [PICTURE]...\n"
         "Measure how the blackness of pictures is distributed: X and Y balance of the\n"
         "centre of blackness, Rect_Balance and the average brightness.\n"
         "\n"
         "Pictures read, known by their content rather than their name:\n  " +
         formatList() +
         "\n(every kind of Windows bitmap but embedded JPEG or PNG, OS/2 Huffman and RLE24\n"
         "and 64 bits per pixel). Colour profiles and gamma are not applied; transparent\n"
         "pixels are measured as they show on white paper. Camera raw files (CR2, CR3, NEF,\n"
         "ARW, DNG...) are refused: develop them to TIFF or JPEG first.\n"
         "\n"
         "With one picture and no format option the report is printed as the Execute command\n"
         "shows it; with several, each report follows its file's name.\n"
         "\n"
         "  --csv      a header line, then one comma-separated line per picture\n"
         "  --json     one JSON object per line per picture\n"
         "  -o FILE    write the result picture (a 24-bit copy with a red cross on the centre\n"
         "             of blackness) to FILE; only with one picture. FILE is replaced only\n"
         "             once the picture is written whole. A bitmap, or PNG when FILE ends\n"
         "             in .png (needed beyond a bitmap's 4 GiB); FILE ends in .bmp, .dib,\n"
         "             .png or has no ending\n"
         "  --files-from FILE  measure the pictures named in FILE, one name a line (- reads\n"
         "             the names from standard input); may be given more than once\n"
         "  -0         names in --files-from lists are separated by NUL bytes, not lines\n"
         "  -r         a folder given is searched, with its subfolders, for pictures (files\n"
         "             recognised by their first bytes; names in sorted order; links to\n"
         "             folders inside it are not followed)\n"
         "  --shard K/N  measure only the files at positions K, K+N, K+2N... of the list\n"
         "             (K from 1 to N), so that N runs share it; each run writes its own\n"
         "             records, in list order\n"
         "  --memory SIZE\n"
         "             let the pictures measured at once hold at most SIZE bytes (suffixes\n"
         "             K, M, G, T: powers of 1024); a larger picture is measured alone, and\n"
         "             one needing more than the process may use at all is too_large. The\n"
         "             default is half of the memory the process may use\n"
         "  --resume FILE\n"
         "             with --csv: append the records to FILE, which holds those of an\n"
         "             earlier run of the same list, each as its picture completes; pictures\n"
         "             with a record there are not measured again (nothing goes to standard\n"
         "             output)\n"
         "  --report DIR\n"
         "             write a report to look at into the folder DIR: index.html with\n"
         "             thumbnails and plots, balance.csv (the --csv records) and thumbs/; DIR\n"
         "             must be new, empty or an earlier report holding just what it wrote,\n"
         "             which is then replaced\n"
         "             With --shard K/N, part K of N goes into DIR/parts/K-of-N, a folder of\n"
         "             its own; the run that completes the last part writes DIR/report/ and\n"
         "             DIR/balance.csv over all of them\n"
         "  --report-join DIR\n"
         "             write those from the parts in DIR present, without reading the\n"
         "             pictures again; its first page names any part missing (exit status 1)\n"
         "  --measures LIST\n"
         "             also give the balance measures of empirical aesthetics named in LIST,\n"
         "             comma-separated: dcm, axes, symmetry, homogeneity, or all (see below)\n"
         "  --crop X,Y,W,H\n"
         "             measure only the rectangle of W x H pixels whose top left pixel is at\n"
         "             column X, row Y (after orientation), every figure as if the picture\n"
         "             were cut to it; each may be a percentage (X and W of the width, Y and\n"
         "             H of the height, rounded down). -o writes the cut picture's result. A\n"
         "             rectangle outside a picture is that picture's error (bad_size)\n"
         "  --help     show this help and exit\n"
         "  --version  show the version and exit\n"
         "\n"
         "Status is measured, undefined (totally black or white) or error. Figures have 17\n"
         "significant digits in --csv and --json. An error's reason is a stable code beside\n"
         "its message: cannot_open, not_regular, read_failed, not_picture, other_format,\n"
         "unsupported, compression, damaged, bad_size, too_large, truncated, no_memory,\n"
         "internal (any other failure), or write_failed when the result picture could not\n"
         "be written.\n"
         "\n"
         "File names are given byte for byte in --csv. In the text output and in messages a\n"
         "name with control characters is quoted as a shell reads it ('a'$'\\n''b'). In\n"
         "--json each byte of a name that is not UTF-8 is written as \\udcXX, XX its value\n"
         "in hexadecimal (80 to ff), so that no two names look the same.\n"
         "\n"
         "The measures (Hubner and Fillinger, Front. Psychol. 7:335, 2016; definitions as the\n"
         "Aesthetics Toolbox computes them) are taken on grey values g = (19595 R + 38470 G +\n"
         "7471 B + 32768) >> 16 as masses 255 - g, or g when dark pixels are the more:\n"
         "  dcm, dcm_x, dcm_y  the deviation of the centre of mass from the middle, in\n"
         "             percent of half a side (200 times its distance, sides taken as 1),\n"
         "             and its parts 0.5 - centre column / width, 0.5 - centre row / height\n"
         "  axes_balance  the mean difference of mass either side of eight axes (halves,\n"
         "             inner against outer parts, both diagonals) in percent of the mass\n"
         "  mirror_symmetry  how much of the picture's dark part (Otsu's threshold or below)\n"
         "             mirrors about the middle row and column (and the diagonals of a\n"
         "             square), weighted towards the middle, in percent\n"
         "  homogeneity  the entropy of the heavy part over a 10 x 10 grid's columns and\n"
         "             rows, in percent of an even spread\n"
         "Each is empty in --csv and null in --json where it is not defined (no mass; sides\n"
         "below 4, or 10 for homogeneity); 17 significant digits.\n"
         "\n"
         "Exit status: 0 if every picture was measured or found totally black or white,\n"
         "1 if any could not be read or measured, 3 if any record, result picture or report\n"
         "file could not be written, 2 on bad usage; where several hold, 2 before 3 before 1.\n"
         "\n"
         "The figures' conventions (rows and columns from the top left, the ranges of X and\n"
         "Y, Rect_Balance on the borders, the centre's row and column), with worked\n"
         "examples, are in README.md, installed as\n"
         "  " +
         readmePath() + "\n";
}

// Whether -o's name has an ending we write under: .bmp, .dib, .png (any case) or none.
bool writtenEnding(const std::string& name) {
  std::string ext = std::filesystem::path(name).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext.empty() || ext == ".bmp" || ext == ".dib" || ext == ".png";
}

// Bad usage: the message, then the hint, as Unix tools word them.
int usageError(std::ostream& err, const std::string& message) {
  err << programName << ": " << message << "\n"
      << "Try '" << programName << " --help' for more information.\n";
  return 2;
}

// A long option's value: "--name=VALUE" or "--name VALUE". False when it has none.
bool longValue(const std::vector<std::string>& args, std::size_t& a, const std::string& name,
               std::string& value) {
  const std::string& arg = args[a];
  if (arg.size() > name.size()) {
    value = arg.substr(name.size() + 1);
    return true;
  }
  if (a + 1 >= args.size()) return false;
  value = args[++a];
  return true;
}

bool isLong(const std::string& arg, const std::string& name) {
  return arg == name || arg.rfind(name + "=", 0) == 0;
}

// Parses the arguments; options and pictures may come in any order, "--" ends options.
// Then makes the list of pictures (names given and read from lists, in order). Returns an
// exit status when the run ends here.
std::optional<int> parse(const std::vector<std::string>& args, options_t& o, std::ostream& out,
                         std::ostream& err, int inFd) {
  bool csv = false, json = false, optionsDone = false, recurse = false, nul = false;
  shard_t shard;
  struct name_t {
    std::string name;
    bool list;  // a --files-from list, not a picture
  };
  std::vector<name_t> names;
  for (std::size_t a = 0; a < args.size(); ++a) {
    const std::string& arg = args[a];
    std::string value;
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      names.push_back({arg, false});
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "--help") {
      out << usageText();
      return 0;
    } else if (arg == "--version") {
      out << programName << " " << VANTORIL_VERSION << "\n";
      return 0;
    } else if (arg == "--csv") {
      csv = true;
    } else if (arg == "--json") {
      json = true;
    } else if (isLong(arg, "--files-from")) {
      if (!longValue(args, a, "--files-from", value))
        return usageError(err, "option '--files-from' requires an argument");
      if (value.empty()) return usageError(err, "the list's name is empty");
      names.push_back({value, true});
    } else if (isLong(arg, "--shard")) {
      if (!longValue(args, a, "--shard", value))
        return usageError(err, "option '--shard' requires an argument");
      const std::optional<shard_t> s = parseShard(value);
      if (!s) return usageError(err, "--shard takes K/N with K from 1 to N, not '" + value + "'");
      shard = *s;
    } else if (isLong(arg, "--report")) {
      if (!longValue(args, a, "--report", value))
        return usageError(err, "option '--report' requires an argument");
      if (value.empty()) return usageError(err, "the report's folder name is empty");
      o.report = value;
    } else if (isLong(arg, "--report-join")) {
      if (!longValue(args, a, "--report-join", value))
        return usageError(err, "option '--report-join' requires an argument");
      if (value.empty()) return usageError(err, "the report's folder name is empty");
      o.join = value;
    } else if (isLong(arg, "--resume")) {
      if (!longValue(args, a, "--resume", value))
        return usageError(err, "option '--resume' requires an argument");
      if (value.empty()) return usageError(err, "the records' file name is empty");
      o.resume = value;
    } else if (isLong(arg, "--measures")) {
      if (!longValue(args, a, "--measures", value))
        return usageError(err, "option '--measures' requires an argument");
      const std::optional<measureSet_t> set = parseMeasureList(value);
      if (!set)
        return usageError(err,
                          "--measures takes dcm, axes, symmetry, homogeneity or all, "
                          "comma-separated, not '" +
                              shellQuoted(value) + "'");
      o.measures = *set;
    } else if (isLong(arg, "--crop")) {
      if (!longValue(args, a, "--crop", value))
        return usageError(err, "option '--crop' requires an argument");
      o.crop = parseCrop(value);
      if (!o.crop)
        return usageError(err,
                          "--crop takes X,Y,W,H in pixels or percentages (W and H not 0), "
                          "not '" +
                              shellQuoted(value) + "'");
    } else if (arg == "--memory" || arg.rfind("--memory=", 0) == 0) {
      if (!longValue(args, a, "--memory", value))
        return usageError(err, "option '--memory' requires an argument");
      o.memory = parseSize(value);
      if (!o.memory) return usageError(err, "invalid memory size '" + shellQuoted(value) + "'");
    } else if (arg.rfind("--", 0) == 0) {
      return usageError(err, "unrecognized option '" + shellQuoted(arg) + "'");
    } else if (arg[1] == 'o') {
      if (arg.size() > 2) {
        o.output = arg.substr(2);
      } else if (a + 1 < args.size()) {
        o.output = args[++a];
      } else {
        return usageError(err, "option requires an argument -- 'o'");
      }
      if (o.output.empty()) return usageError(err, "the result picture's name is empty");
      if (!writtenEnding(o.output))
        return usageError(err, "-o " + shellQuoted(o.output) +
                                   ": a result picture is a bitmap or PNG; its name ends in "
                                   ".bmp, .dib, .png or has no ending");
    } else if (arg.find_first_not_of("r0", 1) == std::string::npos) {
      recurse = recurse || arg.find('r') != std::string::npos;
      nul = nul || arg.find('0') != std::string::npos;
    } else {
      return usageError(
          err, std::string("invalid option -- '") + arg[arg.find_first_not_of("r0", 1)] + "'");
    }
  }
  if (csv && json) return usageError(err, "--csv and --json cannot be used together");
  if (!o.report.empty() && (csv || json || !o.output.empty()))
    return usageError(err, "--report cannot be used with --csv, --json or -o");
  if (!o.report.empty() && o.measures.any())
    return usageError(err, "--report cannot be used with --measures");
  if (!o.resume.empty() && (!csv || !o.output.empty()))
    return usageError(err, "--resume works with --csv, and not with -o");
  if (!o.join.empty()) {
    if (!names.empty() || csv || json || !o.output.empty() || !o.report.empty() ||
        !o.resume.empty() || o.measures.any() || o.crop || shard.n > 1 || recurse)
      return usageError(err, "--report-join takes the report's folder and nothing else");
    return std::nullopt;
  }
  if (names.empty()) return usageError(err, "missing picture operand");

  fileList_t list(recurse, shard);
  if (!o.report.empty()) {
    // Files found in a folder searched that belong to the report itself are not pictures of it.
    const auto report = std::make_shared<const reportWriter_t>(o.report);
    list.passOver([report](const std::string& path) { return report->holds(path); });
  }
  for (const name_t& n : names) {
    if (!n.list) {
      list.add(n.name);
      continue;
    }
    o.listed = true;
    const bool stdinList = n.name == "-";
    const int fd = stdinList ? inFd : ::open(n.name.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why = fd < 0 ? std::strerror(errno) : list.addFrom(fd, nul ? '\0' : '\n');
    if (fd >= 0 && !stdinList) ::close(fd);
    if (!why.empty()) {
      err << programName << ": " << (stdinList ? "standard input" : shellQuoted(n.name))
          << ": cannot read the list: " << why << "\n";
      return 2;
    }
  }
  o.listed = o.listed || recurse || shard.n > 1;
  o.shard = shard;
  o.pictures = std::move(list.entries());
  if (!o.output.empty() && o.pictures.size() != 1)
    return usageError(err, "-o writes one result picture: give exactly one picture");
  o.format = csv ? format_t::csv_e : json ? format_t::json_e : format_t::text_e;
  return std::nullopt;
}

// Finishes a thumbnail and writes it to `path`, noting in r its size or why there is none.
void keepThumbnail(thumbSink_t& thumb, record_t& r, const std::string& path) {
  thumb.finish(r.m.status == balanceStatus_t::measured_e, r.m.Ic, r.m.Jc);
  if (thumb.rgb().empty() || path.empty()) {
    r.thumbProblem = path.empty() ? "out of memory" : thumb.problem();
    return;
  }
  const std::string why = writeJpeg(path, thumb.rgb().data(), thumb.width(), thumb.height());
  if (!why.empty()) {
    r.thumbWriteError = why;
    return;
  }
  startWriteback(path);
  r.thumbWidth = thumb.width();
  r.thumbHeight = thumb.height();
}

}  // namespace

// No picture is held. With a thumbnail path, the thumbnail is made from the same rows as they
// go by. Memory that runs out is the picture's "out of memory" (its name may then be missing;
// the caller puts it back), or only the thumbnail's.
record_t measureFile(const listEntry_t& entry, std::unique_ptr<decode::decoder_t> decoder,
                     decode::problem_t why, const job_t& job, unsigned threads,
                     const std::string& thumbPath, const std::atomic<bool>* stop) noexcept {
  const std::string& output = job.output;
  record_t r;
  r.field.asked = job.measures;
  try {
    r.file = entry.name;
    if (!entry.problem.empty()) {
      r.m.problem = entry.problem;
      r.m.fault = fault_t::cannotOpen_e;
      return r;
    }
    // Opened here unless it was opened already (or failed to open: that is its answer).
    if (!decoder && !why) decoder = decode::open(r.file, why, job.limits);
    if (!decoder) {
      // A file met while searching a folder counts only when it is a picture.
      r.skipped = entry.found && why.fault == decode::fault_t::notPicture_e;
      r.m.problem = why.text;
      r.m.fault = why.fault;
      return r;
    }
    // A crop is read as a picture of its own, for every figure and the result picture.
    std::optional<cropRect_t> rect;
    if (job.crop) {
      std::string bad;
      rect = placeCrop(*job.crop, decoder->header().width, decoder->header().height, bad);
      if (!rect) {
        r.m.problem = bad;
        r.m.fault = fault_t::badSize_e;
        return r;
      }
      decoder = std::make_unique<cropDecoder_t>(std::move(decoder), *rect);
    }
    if (thumbPath.empty()) {
      fieldReading_t reading = measurePicture(*decoder, job.measures, threads, stop);
      r.m = std::move(reading.m);
      r.field = reading.field;
      r.field.asked = job.measures;
    } else {
      thumbSink_t thumb;
      tapDecoder_t tap(*decoder, thumb);
      r.m = measure(tap, threads, stop);
      if (r.m.status != balanceStatus_t::unusable_e) {
        try {
          keepThumbnail(thumb, r, thumbPath);
        } catch (const std::bad_alloc&) {
          r.thumbWidth = r.thumbHeight = 0;
          r.thumbProblem = "out of memory";
        }
      }
    }
    decoder.reset();
    // The result picture from a second reading, once the centre is known.
    if (!output.empty() && r.m.status != balanceStatus_t::unusable_e)
      r.writeError = writeResultFile(r.file, r.m, output, job.limits, rect ? &*rect : nullptr);
  } catch (const std::exception& e) {
    r.m = balance_t{};
    r.field = fieldMeasures_t{};
    r.field.asked = job.measures;
    r.writeError = {};
    // Short enough to need no allocation.
    r.m.problem = "out of memory";
    r.m.fault = fault_t::noMemory_e;
    if (dynamic_cast<const std::bad_alloc*>(&e) == nullptr) {
      try {
        r.m.problem = e.what();
        r.m.fault = fault_t::internal_e;
      } catch (...) {
      }
    }
  }
  return r;
}

namespace {

// The record of a picture not measured because the batch was stopped.
record_t stoppedRecord() noexcept {
  record_t r;
  r.m.problem = stoppedText;
  r.m.fault = fault_t::cancelled_e;
  return r;
}

bool failed(const record_t& r) {
  return r.m.status == balanceStatus_t::unusable_e || r.writeError;
}

const char* statusName(balanceStatus_t s) {
  switch (s) {
    case balanceStatus_t::measured_e:
      return "measured";
    case balanceStatus_t::undefined_e:
      return "undefined";
    case balanceStatus_t::unusable_e:
      break;
  }
  return "error";
}

std::string message(const record_t& r) {
  if (r.m.status == balanceStatus_t::unusable_e) return r.m.problem;
  if (r.writeError.fault == fault_t::notSynced_e)
    return "the result picture was " + r.writeError.text;
  if (r.writeError) return "the result picture was not written: " + r.writeError.text;
  return {};
}

// The stable code of a record's failure; empty when it has none.
std::string reason(const record_t& r) {
  if (r.m.status == balanceStatus_t::unusable_e) return faultCode(r.m.fault);
  if (r.writeError) return faultCode(fault_t::writeFailed_e);
  return {};
}

std::string figure(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The progress line: rewritten in place, at most ten times a second.
class progress_t {
 public:
  progress_t(std::ostream& err, std::size_t total, bool shown)
      : err_(err), total_(total), shown_(shown) {}
  progress_t(const progress_t&) = delete;
  progress_t& operator=(const progress_t&) = delete;
  ~progress_t() { clear(); }

  bool shown() const { return shown_; }
  void update(std::size_t done) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100) && done != total_) return;
    last_ = now;
    line_ = std::string(programName) + ": " + std::to_string(done) + " of " +
            std::to_string(total_) + " pictures measured";
    err_ << '\r' << line_ << std::flush;  // counts only grow: it covers the last one
    drawn_ = true;
  }
  // Takes the line away, so that a message can be written in its place.
  void clear() {
    if (!drawn_) return;
    err_ << '\r' << std::string(line_.size(), ' ') << '\r' << std::flush;
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  std::size_t total_;
  bool shown_;
  bool drawn_ = false;
  std::string line_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

// Workers run at most `window` pictures ahead of emit. A picture whose need is beyond all the
// process may use (s.room, whatever the budget) is refused before any row is made.
void measureAll(const std::vector<listEntry_t>& pictures, const job_t& job, const schedule_t& s,
                const reportWriter_t* report, const std::function<void(record_t&&)>& emit,
                const std::atomic<bool>* stop) {
  const unsigned workers = s.workers, threadsEach = s.threadsEach;
  const std::uint64_t budget = s.budget, room = s.room;
  const std::size_t n = pictures.size();
  const std::size_t window = std::size_t{4} * workers;
  std::vector<std::optional<record_t>> ring(window);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t taken = 0, emitted = 0, quit = 0;
  std::uint64_t inUse = 0;
  const bool withResult = !job.output.empty();
  const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };

  // A record whose name could not be copied (memory ran out) gets it here, if it can. Every
  // record has the measures' columns, measured or not.
  const auto named = [&](record_t& r, std::size_t idx) noexcept -> record_t& {
    r.field.asked = job.measures;
    if (r.file.empty()) {
      try {
        r.file = pictures[idx].name;
      } catch (...) {
      }
    }
    return r;
  };
  const auto fits = [&](std::uint64_t bytes) { return bytes <= room; };
  // The picture's decoder, its header read, and the memory its measurement needs. A report's
  // thumbnail is left out (`thumb` false) where only the measurement fits.
  const auto prepare = [&](std::size_t idx, std::uint64_t& bytes, bool& thumb,
                           decode::problem_t& why) noexcept {
    std::unique_ptr<decode::decoder_t> decoder;
    bytes = 0;
    thumb = report != nullptr;
    try {
      if (!pictures[idx].problem.empty() || stopped()) return decoder;
      decoder = decode::open(pictures[idx].name, why, job.limits);
      if (!decoder) return decoder;
      decode::header_t cut = decoder->header();
      std::string bad;
      if (job.crop)
        if (const std::optional<cropRect_t> rect =
                placeCrop(*job.crop, cut.width, cut.height, bad)) {
          cut.width = rect->w;
          cut.height = rect->h;
        }
      // The measurement and the thumbnail take rows in pieces; a result picture whole rows.
      bytes =
          streamingNeed(decoder->header(), withResult, true) + fieldSink_t::need(cut, job.measures);
      const std::uint64_t more = thumb ? thumbSink_t::need(cut) : 0;
      thumb = thumb && (fits(bytes + more) || !fits(bytes));
      if (thumb) bytes += more;
    } catch (...) {
    }
    return decoder;
  };
  // A report that cannot be written whole is not written: the pictures after it go unmeasured.
  const auto lost = [&] { return report && report->failed(); };
  // Measures picture idx, opened by prepare(): one whose need is beyond all the process may
  // use is refused before any row is made.
  const auto measureOne = [&](std::size_t idx, std::unique_ptr<decode::decoder_t> decoder,
                              decode::problem_t why, std::uint64_t bytes, bool thumb) noexcept {
    if (!decoder || fits(bytes)) {
      record_t r = measureFile(pictures[idx], std::move(decoder), std::move(why), job, threadsEach,
                               thumb ? report->thumbPath(idx + 1) : std::string(), stop);
      if (report && !thumb && r.thumbProblem.empty()) {
        try {
          r.thumbProblem = "the picture is too large for a thumbnail in this machine's memory";
        } catch (...) {
        }
      }
      return r;
    }
    record_t r;
    r.m.problem = "out of memory";
    r.m.fault = fault_t::tooLarge_e;
    try {
      r.m.problem = tooLargeText(bytes, room);
    } catch (...) {
    }
    return r;
  };
  auto work = [&]() noexcept {
    for (;;) {
      std::size_t idx;
      std::uint64_t bytes = 0;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return taken >= n || taken < emitted + window || stopped(); });
        if (taken >= n || stopped()) {
          ++quit;
          cv.notify_all();
          return;
        }
        idx = taken++;
      }
      if (lost()) {
        record_t r;
        r.skipped = true;
        const std::lock_guard<std::mutex> lock(mu);
        ring[idx % window] = std::move(r);
        cv.notify_all();
        continue;
      }
      decode::problem_t why;
      bool thumb = false;
      std::unique_ptr<decode::decoder_t> decoder = prepare(idx, bytes, thumb, why);
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return bytes == 0 || inUse == 0 || inUse + bytes <= budget; });
        inUse += bytes;
      }
      record_t r = stopped() ? stoppedRecord()
                             : measureOne(idx, std::move(decoder), std::move(why), bytes, thumb);
      const std::lock_guard<std::mutex> lock(mu);
      inUse -= bytes;
      ring[idx % window] = std::move(r);
      cv.notify_all();
    }
  };

  // Each worker holds a core of the pool, so that the threads a picture's decoder and sums
  // start beside it take only cores no other picture can use. Fewer threads, or none: the
  // pictures are measured all the same.
  pool::crew_t crew;
  crew.always(workers, [&](unsigned) { work(); });
  if (crew.started() == 0) {
    for (std::size_t idx = 0; idx < n && !stopped(); ++idx) {
      if (lost()) {
        record_t r;
        r.skipped = true;
        emit(std::move(r));
        continue;
      }
      std::uint64_t bytes = 0;
      bool thumb = false;
      decode::problem_t why;
      std::unique_ptr<decode::decoder_t> decoder = prepare(idx, bytes, thumb, why);
      record_t r = measureOne(idx, std::move(decoder), std::move(why), bytes, thumb);
      emit(std::move(named(r, idx)));
    }
    return;
  }
  while (emitted < n) {
    std::optional<record_t> r;
    std::size_t idx;
    {
      std::unique_lock<std::mutex> lock(mu);
      std::optional<record_t>& slot = ring[emitted % window];
      // Every worker gone with this picture not taken: the batch was stopped.
      cv.wait(lock, [&] { return slot.has_value() || quit == crew.started(); });
      if (!slot.has_value()) break;
      r = std::move(slot);
      slot.reset();
      idx = emitted++;
      cv.notify_all();
    }
    emit(std::move(named(*r, idx)));
  }
  crew.join();
}

schedule_t scheduleFor(std::size_t pictures, unsigned cores, std::optional<std::uint64_t> memory) {
  // Every thread's stack and malloc's arenas take address space beside the pictures: bounded,
  // and counted for every thread the pool may run. Under an address-space limit, no more
  // workers than it has room for besides the pictures; with a budget too small for two
  // pictures, one, so that each is measured as in a run of its own.
  boundThreadCosts();
  schedule_t s;
  s.workers =
      std::min(static_cast<unsigned>(std::min<std::size_t>(cores, pictures)), workersRoom());
  // Cores left over by too few pictures go to splitting each picture's rows.
  s.threadsEach = std::max(1u, cores / std::max(1u, s.workers));
  // Each thread of the pool holds a core, the workers theirs; those beside the workers (a
  // picture's readers, lanes, bands and sums) each hold a block or chunk of their own too.
  const auto budgetFor = [&](unsigned workers) {
    const unsigned threads = std::max(pool::cpus(), workers);
    const std::uint64_t beside = std::uint64_t{threads - workers} * pool::threadBytes;
    const std::uint64_t all = memory ? *memory : defaultMemoryBudget(threads);
    return all > beside ? all - beside : 0;
  };
  s.budget = budgetFor(s.workers);
  if (s.budget < 2 * leastNeed && s.workers > 1) {
    s.workers = 1;
    s.threadsEach = cores;
    s.budget = budgetFor(1);
  }
  // A picture measured alone needs the workers' stacks beside it; its own threads are a help it
  // does without when they cannot start.
  s.room = memoryRoom(s.workers);
  return s;
}

namespace {

// The measures' names in --csv and --json, with their figures; empty where not defined.
std::vector<std::pair<const char*, std::optional<double>>> fieldFigures(const fieldMeasures_t& f) {
  std::vector<std::pair<const char*, std::optional<double>>> v;
  if (f.asked.dcm) {
    v.emplace_back("dcm", f.dcm);
    v.emplace_back("dcm_x", f.dcmX);
    v.emplace_back("dcm_y", f.dcmY);
  }
  if (f.asked.axes) v.emplace_back("axes_balance", f.axesBalance);
  if (f.asked.symmetry) v.emplace_back("mirror_symmetry", f.mirrorSymmetry);
  if (f.asked.homogeneity) v.emplace_back("homogeneity", f.homogeneity);
  return v;
}

std::string fieldCsv(const fieldMeasures_t& f) {
  std::string s;
  for (const auto& [name, v] : fieldFigures(f)) s += "," + (v ? figure(*v) : std::string());
  return s;
}

// The measures under the report, one a line.
std::string fieldText(const fieldMeasures_t& f) {
  std::string s;
  const auto shown = [](const std::optional<double>& v) {
    if (!v) return std::string("not defined");
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", *v);
    return std::string(buf);
  };
  if (f.asked.dcm)
    s += "dcm = " + shown(f.dcm) + ", dcm_x = " + shown(f.dcmX) + ", dcm_y = " + shown(f.dcmY) +
         "\n";
  if (f.asked.axes) s += "axes_balance = " + shown(f.axesBalance) + "\n";
  if (f.asked.symmetry) s += "mirror_symmetry = " + shown(f.mirrorSymmetry) + "\n";
  if (f.asked.homogeneity) s += "homogeneity = " + shown(f.homogeneity) + "\n";
  return s;
}

}  // namespace

std::string csvHeader(measureSet_t measures) {
  fieldMeasures_t names;
  names.asked = measures;
  std::string extra;
  for (const auto& [name, v] : fieldFigures(names)) extra += std::string(",") + name;
  return "file,status,x_balance,y_balance,rect_balance,average_brightness,centre_row,"
         "centre_column,message,reason" +
         extra;
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string csvLine(const record_t& r) {
  std::string line = csvField(r.file) + "," + statusName(r.m.status) + ",";
  if (r.m.status == balanceStatus_t::measured_e) {
    line += figure(r.m.xBalance) + "," + figure(r.m.yBalance) + "," + figure(r.m.rectBalance) +
            "," + figure(r.m.averageBr) + "," + std::to_string(r.m.Ic) + "," +
            std::to_string(r.m.Jc) + ",";
  } else {
    line += ",,," + (brightnessDefined(r.m) ? figure(r.m.averageBr) : std::string()) + ",,,";
  }
  return line + csvField(message(r)) + "," + reason(r) + fieldCsv(r.field);
}

std::vector<field_t> recordFields(const record_t& r) {
  const bool measured = r.m.status == balanceStatus_t::measured_e;
  using value_t = decltype(field_t::value);
  const auto num = [&](double v) { return measured ? value_t(v) : value_t(nullptr); };
  const auto whole = [&](std::int64_t v) { return measured ? value_t(v) : value_t(nullptr); };
  const auto text = [](std::string t) {
    return t.empty() ? value_t(nullptr) : value_t(std::move(t));
  };
  std::vector<field_t> fields = {
      {"file", r.file},
      {"status", std::string(statusName(r.m.status))},
      {"x_balance", num(r.m.xBalance)},
      {"y_balance", num(r.m.yBalance)},
      {"rect_balance", num(r.m.rectBalance)},
      {"average_brightness", brightnessDefined(r.m) ? value_t(r.m.averageBr) : value_t(nullptr)},
      {"centre_row", whole(r.m.Ic)},
      {"centre_column", whole(r.m.Jc)},
      {"message", text(message(r))},
      {"reason", text(reason(r))}};
  for (const auto& [name, v] : fieldFigures(r.field)) {
    fields.emplace_back();
    fields.back().key = name;
    if (v) fields.back().value = *v;
  }
  return fields;
}

std::string jsonLine(const record_t& r) {
  std::string line = "{";
  for (const field_t& f : recordFields(r)) {
    if (line.size() > 1) line += ",";
    line += '"';
    line += f.key;
    line += "\":";
    if (const auto* t = std::get_if<std::string>(&f.value))
      line += jsonString(*t);
    else if (const auto* d = std::get_if<double>(&f.value))
      line += figure(*d);
    else if (const auto* w = std::get_if<std::int64_t>(&f.value))
      line += std::to_string(*w);
    else
      line += "null";
  }
  return line + "}";
}

namespace {

// Output that did not reach stdout (a full disk, a closed pipe): the reason, exit status 3.
int writeError(std::ostream& err, int e) {
  err << programName << ": write error: " << std::strerror(e ? e : EIO) << "\n";
  return notWrittenStatus;
}

int runChecked(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool terminal, bool outTerminal, int inFd) {
  options_t o;
  errno = 0;
  if (const std::optional<int> status = parse(args, o, out, err, inFd)) {
    if (*status != 0) return *status;
    out << std::flush;  // --help, --version
    return out ? 0 : writeError(err, errno);
  }

  if (!o.join.empty()) return joinReport(o.join, 0, out, err);

  bool anyUnread = false, anyUnwritten = false;
  std::optional<resumeFile_t> resume;
  bool unkept = false;  // the records can no longer be appended
  if (!o.resume.empty()) {
    resume.emplace();
    if (const std::string why = resume->open(o.resume, csvHeader(o.measures)); !why.empty()) {
      err << programName << ": " << why << "\n";
      return resume->refused() ? 2 : notWrittenStatus;
    }
    std::erase_if(o.pictures, [&](const listEntry_t& e) {
      bool error = false;
      if (!resume->take(e.name, error)) return false;
      anyUnread = anyUnread || error;
      return true;
    });
  }
  const std::size_t n = o.pictures.size();
  const schedule_t schedule = scheduleFor(n, pool::cpus(), o.memory);
  progress_t progress(err, n, terminal && n >= progressMinPictures);
  int outErrno = 0;
  // The first failed write to stdout, with its reason.
  const auto checkOut = [&] {
    if (!out && outErrno == 0) outErrno = errno ? errno : EIO;
  };
  errno = 0;
  if (o.format == format_t::csv_e && !resume) out << csvHeader(o.measures) << "\n";
  checkOut();

  std::optional<reportWriter_t> report;
  const bool sharded = !o.report.empty() && o.shard.n > 1;
  if (sharded) {
    bool refused = false;
    if (const std::string why = shardedRefusal(o.report, true, refused); !why.empty()) {
      err << programName << ": " << why << "\n";
      return refused ? 2 : notWrittenStatus;
    }
    report.emplace(o.report + "/parts/" + partName(o.shard));
    report->asPart(o.shard);
    report->swapUnder(o.report + "/parts");
  } else if (!o.report.empty()) {
    report.emplace(o.report);
  }
  if (report) {
    if (const std::string why = report->start(); !why.empty()) {
      err << programName << ": " << why << "\n";
      return report->refused() ? 2 : notWrittenStatus;
    }
    report->nameBase(sharedFolder(o.pictures));
  }

  std::size_t done = 0;
  std::size_t position = 0;  // in the list, as the thumbnails are named
  // Every picture is read within the standard limits.
  const decode::limits_t limits;
  measureAll(o.pictures, job_t{o.output, o.measures, o.crop, limits}, schedule,
             report ? &*report : nullptr, [&](record_t&& r) noexcept {
               ++position;
               if (r.skipped || unkept) {
                 progress.update(++done);
                 return;
               }
               anyUnread = anyUnread || r.m.status == balanceStatus_t::unusable_e;
               anyUnwritten = anyUnwritten || r.writeError;
               try {
                 // Whatever reaches the progress line's terminal takes the line's place first.
                 if (failed(r) || outTerminal) progress.clear();
                 errno = 0;
                 switch (o.format) {
                   case format_t::csv_e:
                     if (!resume) {
                       out << csvLine(r) << "\n";
                     } else if (const std::string why = resume->append(csvLine(r) + "\n");
                                !why.empty()) {
                       anyUnwritten = unkept = true;
                       err << programName << ": " << why << "\n";
                     }
                     break;
                   case format_t::json_e:
                     out << jsonLine(r) << "\n";
                     break;
                   case format_t::text_e:
                     if (report) {
                       report->add(r, position);
                       break;
                     }
                     if (r.m.status == balanceStatus_t::unusable_e) break;
                     if (n > 1 || o.listed) out << shellQuoted(r.file) << ": ";
                     out << reportText(r.m) << "\n" << fieldText(r.field);
                     break;
                 }
                 // Errors follow their record, also where both streams reach one terminal.
                 if (failed(r)) out << std::flush;
                 checkOut();
                 if (r.m.status == balanceStatus_t::unusable_e)
                   err << programName << ": " << shellQuoted(r.file) << ": " << r.m.problem << "\n";
                 if (r.writeError.fault == fault_t::notSynced_e) {
                   err << programName << ": " << shellQuoted(o.output)
                       << ": the result picture was " << r.writeError.text << "\n";
                 } else if (r.writeError) {
                   err << programName << ": " << shellQuoted(o.output)
                       << ": cannot write the result picture: " << r.writeError.text << "\n";
                 }
                 errno = 0;
                 if (outTerminal && progress.shown()) out << std::flush;
                 checkOut();
                 progress.update(++done);
               } catch (const std::bad_alloc&) {
                 // Said without allocating anything more; the record may be missing.
                 anyUnwritten = true;
                 err << programName << ": ";
                 putShellQuoted(err, r.file);
                 err << ": out of memory\n";
               }
             });
  progress.clear();
  if (resume && !unkept) {
    if (const std::string why = resume->finish(); !why.empty()) {
      err << programName << ": " << why << "\n";
      anyUnwritten = true;
    }
  }
  errno = 0;
  if (report) {
    const std::string why = report->finish();
    if (!why.empty()) err << programName << ": " << why << "\n";
    if (!report->notice().empty()) err << programName << ": " << report->notice() << "\n";
    if (report->refused()) return 2;
    anyUnwritten = anyUnwritten || !why.empty();
    if (report->inPlace() && !sharded)
      out << shellQuoted((report->dir() / "index.html").string()) << "\n";
    // The run that completes the last part joins them all.
    if (report->inPlace() && why.empty() && sharded && allParts(o.report, o.shard.n)) {
      const int joined = joinReport(o.report, o.shard.n, out, err);
      // Pictures of other parts that could not be read are theirs to report.
      if (joined == 2) return 2;
      anyUnwritten = anyUnwritten || joined == notWrittenStatus;
    }
  }
  out << std::flush;
  checkOut();
  if (!out) return writeError(err, outErrno);
  return anyUnwritten ? notWrittenStatus : anyUnread ? notReadStatus : 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal,
        bool outTerminal, int inFd) {
  try {
    return runChecked(args, out, err, terminal, outTerminal, inFd);
  } catch (const std::bad_alloc&) {
    err << programName << ": out of memory\n";
    return notReadStatus;
  }
}

}  // namespace balancetool
