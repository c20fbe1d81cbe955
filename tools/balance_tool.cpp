#include "balance_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>

#include "bmpwin/bmpw.h"
#include "budget.h"
#include "names.h"
#include "platform/cpus.h"
#include "report.h"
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
  std::optional<std::uint64_t> memory;  // --memory SIZE
  std::vector<std::string> pictures;
};

const char* const usageText =
    "Usage: vantoril-balance [OPTION]... PICTURE...\n"
    "Measure how the blackness of Windows bitmap pictures (1, 4, 8 or 24 bits per pixel)\n"
    "is distributed: X and Y balance of the centre of blackness, Rect_Balance and the\n"
    "average brightness.\n"
    "\n"
    "With one picture and no format option the report is printed as the Execute command\n"
    "shows it; with several, each report follows its file's name.\n"
    "\n"
    "  --csv      a header line, then one comma-separated line per picture\n"
    "  --json     one JSON object per line per picture\n"
    "  -o FILE    write the result picture (a 24-bit copy with a red cross on the centre\n"
    "             of blackness) to FILE; only with one picture. FILE is replaced only\n"
    "             once the picture is written whole\n"
    "  --memory SIZE\n"
    "             let the pictures measured at once hold at most SIZE bytes (suffixes\n"
    "             K, M, G, T: powers of 1024); a larger picture is measured alone. The\n"
    "             default is half of the memory the process may use\n"
    "  --report DIR\n"
    "             write a report to look at into the folder DIR: index.html with\n"
    "             thumbnails and plots, balance.csv (the --csv records) and thumbs/; DIR\n"
    "             must be new, empty or an earlier report, which is then replaced\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Status is measured, undefined (totally black or white) or error. Figures have 17\n"
    "significant digits in --csv and --json.\n"
    "\n"
    "File names are given byte for byte in --csv. In the text output and in messages a\n"
    "name with control characters is quoted as a shell reads it ('a'$'\\n''b'). In\n"
    "--json each byte of a name that is not UTF-8 is written as \\udcXX, XX its value\n"
    "in hexadecimal (80 to ff), so that no two names look the same.\n"
    "\n"
    "Exit status: 0 if every picture was measured or found totally black or white,\n"
    "1 if any could not be read (or its result picture could not be written), 2 on\n"
    "bad usage.\n";

// Bad usage: the message, then the hint, as Unix tools word them.
int usageError(std::ostream& err, const std::string& message) {
  err << programName << ": " << message << "\n"
      << "Try '" << programName << " --help' for more information.\n";
  return 2;
}

// Parses the arguments; options and pictures may come in any order, "--" ends options.
// Returns an exit status when the run ends here.
std::optional<int> parse(const std::vector<std::string>& args, options_t& o, std::ostream& out,
                         std::ostream& err) {
  bool csv = false, json = false, optionsDone = false;
  for (std::size_t a = 0; a < args.size(); ++a) {
    const std::string& arg = args[a];
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      o.pictures.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "--help") {
      out << usageText;
      return 0;
    } else if (arg == "--version") {
      out << programName << " " << VANTORIL_VERSION << "\n";
      return 0;
    } else if (arg == "--csv") {
      csv = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--report" || arg.rfind("--report=", 0) == 0) {
      if (arg.size() > 8) {
        o.report = arg.substr(9);
      } else if (a + 1 < args.size()) {
        o.report = args[++a];
      } else {
        return usageError(err, "option '--report' requires an argument");
      }
      if (o.report.empty()) return usageError(err, "the report's folder name is empty");
    } else if (arg == "--memory" || arg.rfind("--memory=", 0) == 0) {
      std::string size;
      if (arg.size() > 8) {
        size = arg.substr(9);
      } else if (a + 1 < args.size()) {
        size = args[++a];
      } else {
        return usageError(err, "option '--memory' requires an argument");
      }
      o.memory = parseSize(size);
      if (!o.memory) return usageError(err, "invalid memory size '" + shellQuoted(size) + "'");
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
    } else {
      return usageError(err, std::string("invalid option -- '") + arg[1] + "'");
    }
  }
  if (csv && json) return usageError(err, "--csv and --json cannot be used together");
  if (!o.report.empty() && (csv || json || !o.output.empty()))
    return usageError(err, "--report cannot be used with --csv, --json or -o");
  if (o.pictures.empty()) return usageError(err, "missing picture operand");
  if (!o.output.empty() && o.pictures.size() != 1)
    return usageError(err, "-o writes one result picture: give exactly one picture");
  o.format = csv ? format_t::csv_e : json ? format_t::json_e : format_t::text_e;
  return std::nullopt;
}

// Hands a picture's rows to a sink, top row first, as a decoder would.
void feed(const bmp_t& pict, decode::rowSink_t& sink) {
  decode::header_t h;
  h.width = pict.xSize();
  h.height = pict.ySize();
  const unsigned bits = pict.bits();
  h.format = bits == 1   ? decode::pixfmt_t::index1_e
             : bits == 4 ? decode::pixfmt_t::index4_e
             : bits == 8 ? decode::pixfmt_t::index8_e
                         : decode::pixfmt_t::bgr24_e;
  if (bits != 24) {
    h.palette.resize(std::size_t{1} << bits);
    const palette_t& pal = pict.BmpHdr->palet;
    for (unsigned e = 0; e < pal.lenLUT && e < h.palette.size(); ++e) {
      const palRGB_t c = pal.entry(e);
      h.palette[e] = {c.blu, c.grn, c.red, 0};
    }
  }
  h.formatName = "BMP";
  if (!sink.begin(h) || !pict) return;
  for (std::uint32_t i = 0; i < h.height; ++i) {
    const rowLock_t row(pict, i);
    if (!sink.row(i, row.data())) return;
  }
}

// Finishes a thumbnail and writes it to `path`, noting in r its size or why there is none.
void keepThumbnail(thumbSink_t& thumb, record_t& r, const std::string& path) {
  thumb.finish(r.m.status == balanceStatus_t::measured_e, r.m.Ic, r.m.Jc);
  if (thumb.rgb().empty()) {
    r.thumbProblem = thumb.problem();
    return;
  }
  const std::string why = writePng(path, thumb.rgb().data(), thumb.width(), thumb.height());
  if (!why.empty()) {
    r.thumbProblem = "cannot write it: " + why;
    return;
  }
  r.thumbWidth = thumb.width();
  r.thumbHeight = thumb.height();
}

// Reads, measures and (with -o) writes one picture; holds it only for the call. With a
// thumbnail path, its thumbnail is made from the same rows. Nothing escapes: memory that runs
// out is the picture's "out of memory" (its name may then be missing; the caller puts it
// back), or only the thumbnail's.
record_t measureFile(const std::string& file, const std::string& output, unsigned threads,
                     const std::string& thumbPath) noexcept {
  record_t r;
  try {
    r.file = file;
    const bmp_t pict(file, bmp_t::in_e, 8);
    r.m = measure(pict, threads);
    if (!output.empty() && r.m.status != balanceStatus_t::unusable_e)
      r.writeError = writeResult(pict, r.m, output.c_str(), threads);
    if (!thumbPath.empty() && r.m.status != balanceStatus_t::unusable_e) {
      try {
        thumbSink_t thumb;
        feed(pict, thumb);
        keepThumbnail(thumb, r, thumbPath);
      } catch (const std::bad_alloc&) {
        r.thumbWidth = r.thumbHeight = 0;
        r.thumbProblem = "out of memory";
      }
    }
  } catch (const std::exception& e) {
    r.m = balance_t{};
    r.writeError.clear();
    // Short enough to need no allocation.
    r.m.problem = "out of memory";
    if (dynamic_cast<const std::bad_alloc*>(&e) == nullptr) {
      try {
        r.m.problem = e.what();
      } catch (...) {
      }
    }
  }
  return r;
}

bool failed(const record_t& r) {
  return r.m.status == balanceStatus_t::unusable_e || !r.writeError.empty();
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
  if (!r.writeError.empty()) return "the result picture was not written: " + r.writeError;
  return {};
}

std::string figure(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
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

// Measures the pictures on `workers` threads, each holding one picture at a time, and hands
// the records to `emit` (which must not throw) in input order; `measureOne(idx, threads)`
// (which must not throw either) measures the picture at idx. Workers run at most `window`
// pictures ahead of it, and start a picture only once its memory need fits into what the
// pictures being measured leave of `budget`; one larger than the budget is measured alone.
template <class Measure, class Emit>
void measureAll(const options_t& o, unsigned workers, unsigned threadsEach, std::uint64_t budget,
                Measure&& measureOne, Emit&& emit) {
  const std::size_t n = o.pictures.size();
  const std::size_t window = std::size_t{4} * workers;
  std::vector<std::optional<record_t>> ring(window);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t taken = 0, emitted = 0;
  std::uint64_t inUse = 0;
  const bool withResult = !o.output.empty();

  // A record whose name could not be copied (memory ran out) gets it here, if it can.
  const auto named = [&](record_t& r, std::size_t idx) noexcept -> record_t& {
    if (r.file.empty()) {
      try {
        r.file = o.pictures[idx];
      } catch (...) {
      }
    }
    return r;
  };
  const auto need = [&](std::size_t idx) noexcept -> std::uint64_t {
    try {
      return memoryNeed(o.pictures[idx], withResult);
    } catch (...) {
      return 0;
    }
  };
  auto work = [&]() noexcept {
    for (;;) {
      std::size_t idx;
      std::uint64_t bytes = 0;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return taken >= n || taken < emitted + window; });
        if (taken >= n) return;
        idx = taken++;
      }
      bytes = need(idx);
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return bytes == 0 || inUse == 0 || inUse + bytes <= budget; });
        inUse += bytes;
      }
      record_t r = measureOne(idx, threadsEach);
      const std::lock_guard<std::mutex> lock(mu);
      inUse -= bytes;
      ring[idx % window] = std::move(r);
      cv.notify_all();
    }
  };

  std::vector<std::thread> pool;
  try {
    pool.reserve(workers);
    for (unsigned t = 0; t < workers; ++t) pool.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer threads, or none: the pictures are measured all the same.
  }
  if (pool.empty()) {
    for (std::size_t idx = 0; idx < n; ++idx) {
      record_t r = measureOne(idx, threadsEach);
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
      cv.wait(lock, [&] { return slot.has_value(); });
      r = std::move(slot);
      slot.reset();
      idx = emitted++;
      cv.notify_all();
    }
    emit(std::move(named(*r, idx)));
  }
  for (std::thread& t : pool) t.join();
}

}  // namespace

std::string csvHeader() {
  return "file,status,x_balance,y_balance,rect_balance,average_brightness,centre_row,"
         "centre_column,message";
}

std::string csvLine(const record_t& r) {
  std::string line = csvField(r.file) + "," + statusName(r.m.status) + ",";
  if (r.m.status == balanceStatus_t::measured_e) {
    line += figure(r.m.xBalance) + "," + figure(r.m.yBalance) + "," + figure(r.m.rectBalance) +
            "," + figure(r.m.averageBr) + "," + std::to_string(r.m.Ic) + "," +
            std::to_string(r.m.Jc) + ",";
  } else {
    line += ",,,,,,";
  }
  return line + csvField(message(r));
}

std::string jsonLine(const record_t& r) {
  const bool measured = r.m.status == balanceStatus_t::measured_e;
  const auto num = [&](double v) { return measured ? figure(v) : std::string("null"); };
  const auto whole = [&](std::int32_t v) { return measured ? std::to_string(v) : "null"; };
  const std::string msg = message(r);
  return "{\"file\":" + jsonString(r.file) + ",\"status\":\"" + statusName(r.m.status) +
         "\",\"x_balance\":" + num(r.m.xBalance) + ",\"y_balance\":" + num(r.m.yBalance) +
         ",\"rect_balance\":" + num(r.m.rectBalance) +
         ",\"average_brightness\":" + num(r.m.averageBr) + ",\"centre_row\":" + whole(r.m.Ic) +
         ",\"centre_column\":" + whole(r.m.Jc) +
         ",\"message\":" + (msg.empty() ? std::string("null") : jsonString(msg)) + "}";
}

namespace {

// Output that did not reach stdout (a full disk, a closed pipe): the reason, exit status 1.
int writeError(std::ostream& err, int e) {
  err << programName << ": write error: " << std::strerror(e ? e : EIO) << "\n";
  return 1;
}

int runChecked(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool terminal, bool outTerminal) {
  options_t o;
  errno = 0;
  if (const std::optional<int> status = parse(args, o, out, err)) {
    if (*status != 0) return *status;
    out << std::flush;  // --help, --version
    return out ? 0 : writeError(err, errno);
  }

  const std::size_t n = o.pictures.size();
  const unsigned cores = platform::availableCpus();
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(cores, n));
  // Cores left over by too few pictures go to splitting each picture's rows.
  const unsigned threadsEach = std::max(1u, cores / std::max(1u, workers));
  const std::uint64_t budget = o.memory ? *o.memory : defaultMemoryBudget(workers * threadsEach);
  progress_t progress(err, n, terminal && n >= progressMinPictures);
  int outErrno = 0;
  // The first failed write to stdout, with its reason.
  const auto checkOut = [&] {
    if (!out && outErrno == 0) outErrno = errno ? errno : EIO;
  };
  errno = 0;
  if (o.format == format_t::csv_e) out << csvHeader() << "\n";
  checkOut();

  std::optional<reportWriter_t> report;
  if (!o.report.empty()) {
    report.emplace(o.report);
    if (const std::string why = report->start(); !why.empty()) {
      err << programName << ": " << why << "\n";
      return 1;
    }
  }
  const auto measureOne = [&](std::size_t idx, unsigned threads) noexcept {
    std::string thumb;
    try {
      if (report) thumb = report->thumbPath(idx + 1);
    } catch (const std::bad_alloc&) {
    }
    return measureFile(o.pictures[idx], o.output, threads, thumb);
  };

  bool anyFailed = false;
  std::size_t done = 0;
  std::size_t position = 0;  // in the list, as the thumbnails are named
  measureAll(o, workers, threadsEach, budget, measureOne, [&](record_t&& r) noexcept {
    ++position;
    anyFailed = anyFailed || failed(r);
    try {
      // Whatever reaches the progress line's terminal takes the line's place first.
      if (failed(r) || outTerminal) progress.clear();
      errno = 0;
      switch (o.format) {
        case format_t::csv_e:
          out << csvLine(r) << "\n";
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
          if (n > 1) out << shellQuoted(r.file) << ": ";
          out << reportText(r.m) << "\n";
          break;
      }
      // Errors follow their record, also where both streams reach one terminal.
      if (failed(r)) out << std::flush;
      checkOut();
      if (r.m.status == balanceStatus_t::unusable_e)
        err << programName << ": " << shellQuoted(r.file) << ": " << r.m.problem << "\n";
      if (!r.writeError.empty()) {
        err << programName << ": " << shellQuoted(o.output)
            << ": cannot write the result picture: " << r.writeError << "\n";
      }
      errno = 0;
      if (outTerminal && progress.shown()) out << std::flush;
      checkOut();
      progress.update(++done);
    } catch (const std::bad_alloc&) {
      // Said without allocating anything more.
      anyFailed = true;
      err << programName << ": ";
      putShellQuoted(err, r.file);
      err << ": out of memory\n";
    }
  });
  progress.clear();
  errno = 0;
  if (report) {
    if (const std::string why = report->finish(); !why.empty()) {
      err << programName << ": " << why << "\n";
      return 1;
    }
    out << shellQuoted((report->dir() / "index.html").string()) << "\n";
  }
  out << std::flush;
  checkOut();
  if (!out) return writeError(err, outErrno);
  return anyFailed ? 1 : 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool terminal,
        bool outTerminal) {
  try {
    return runChecked(args, out, err, terminal, outTerminal);
  } catch (const std::bad_alloc&) {
    err << programName << ": out of memory\n";
    return 1;
  }
}

}  // namespace balancetool
