/*
 * Turns the arguments into an options_t, or into the message of the first usage error, and writes
 * the text of --help. One table drives both: an entry holds an option's spelling, its help and a
 * function that checks its value and stores it. parseOptions() walks the arguments in order, looks
 * each option up and calls that function, then tests the combinations in a second table and
 * settles the output format. usageText() wraps the same entries to a fixed column, so an option
 * added to the table is parsed and documented at once. Messages are returned, empty meaning
 * success; the caller prints them.
 */
#include "cli/options.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "decode/decode.h"
#include "engine/budget.h"
#include "engine/names.h"
#include "engine/status.h"

namespace balancetool {

namespace {

// One option: how it is written, what it takes, its lines in --help and its check.
struct option_t {
  // The lookups rely on its shape: one dash and one character for findShort(), two dashes and a
  // word for findLong().
  const char* name;   // "--csv", "-o"
  // Null or not also steers the parsing: an option with a value takes "--name=VALUE" or the next
  // argument, and cannot stand among grouped letters such as -r0.
  const char* value;  // what it takes, as --help names it; null for a flag
  // Its help, one paragraph ('\n' is a space: --help wraps it to its column).
  const char* help;
  // Checks the value (empty for a flag) and keeps it in o. Empty, or the usage error.
  std::string (*take)(options_t& o, const std::string& value);
};

// Whether -o's name has an ending we write under: .bmp, .dib, .png (any case) or none.
bool writtenEnding(const std::string& name) {
  // The dot is part of the extension, so "a.PNG" gives ".png" below and passes, while "a." gives
  // "." and is refused. A name that is just ".png" has no extension by the library's rules and
  // passes as having none.
  std::string ext = std::filesystem::path(name).extension().string();
  // tolower() is undefined for negative values, which a plain char holds for bytes above 127 where
  // it is signed; hence the cast first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext.empty() || ext == ".bmp" || ext == ".dib" || ext == ".png";
}

// A name that must not be empty, kept in `field`.
std::string takeName(std::string& field, const std::string& value, const char* what) {
  // An empty field stands for "option not given" in the rules below, so an empty value, as from
  // "--resume=", has to be refused here or the option would be silently ignored.
  if (value.empty()) return std::string("the ") + what + " name is empty";
  // An option given twice keeps its last name.
  field = value;
  return {};
}

// A flag: set once given.
template <bool options_t::*flag>
std::string setFlag(options_t& o, const std::string&) {
  // The member is a template argument, not a parameter, so that each flag gets a plain function of
  // its own that fits option_t::take.
  o.*flag = true;
  return {};
}

// In --help's order.
const option_t optionTable[] = {
    {"--csv", nullptr, "a header line, then one comma-separated line per picture",
     setFlag<&options_t::csv>},
    {"--json", nullptr, "one JSON object per line per picture", setFlag<&options_t::json>},
    {"-o", "FILE",
     "write the result picture (a 24-bit copy with a red cross on the centre\n"
     "of blackness) to FILE; only with one picture. FILE is replaced only\n"
     "once the picture is written whole. A bitmap, or PNG when FILE ends\n"
     "in .png (needed beyond a bitmap's 4 GiB); FILE ends in .bmp, .dib,\n"
     ".png or has no ending",
     [](options_t& o, const std::string& v) {
       // The name is stored before its ending is checked. That does no harm, as the message
       // returned for a bad ending stops the parsing.
       if (std::string why = takeName(o.output, v, "result picture's"); !why.empty()) return why;
       if (!writtenEnding(v))
         return "-o " + shellQuoted(v) +
                ": a result picture is a bitmap or PNG; its name ends in .bmp, .dib, .png or has "
                "no ending";
       // Spelt out rather than {}, because a lambda without a declared return type deduces it from
       // its return statements, and they must agree on std::string.
       return std::string();
     }},
    {"--files-from", "FILE",
     "measure the pictures named in FILE, one name a line (\"-\" reads\n"
     "the names from standard input); may be given more than once",
     [](options_t& o, const std::string& v) {
       if (v.empty()) return std::string("the list's name is empty");
       // Lists go into the same sequence as pictures named directly, so that makeList() can expand
       // them in the order given: "a.png --files-from l b.png" puts the names in l between the
       // two.
       o.operands.push_back({v, true});
       return std::string();
     }},
    {"-0", nullptr, "names in --files-from lists are separated by NUL bytes, not lines",
     setFlag<&options_t::nul>},
    {"-r", nullptr,
     "a folder given is searched, with its subfolders, for pictures (files\n"
     "recognised by their first bytes; names in sorted order; links to\n"
     "folders inside it are not followed)",
     setFlag<&options_t::recurse>},
    {"--shard", "K/N",
     "measure only the files at positions K, K+N, K+2N... of the list\n"
     "(K from 1 to N), so that N runs share it; each run writes its own\n"
     "records, in list order",
     [](options_t& o, const std::string& v) {
       // A later --shard replaces an earlier one. With 2/3 the run takes positions 2, 5, 8 and so
       // on of the list.
       const std::optional<shard_t> s = parseShard(v);
       if (!s) return "--shard takes K/N with K from 1 to N, not '" + v + "'";
       o.shard = *s;
       return std::string();
     }},
    {"--memory", "SIZE",
     "let the pictures measured at once hold at most SIZE bytes (suffixes\n"
     "K, M, G, T: powers of 1024); a larger picture is measured alone, and\n"
     "one needing more than the process may use at all is too_large. The\n"
     "default is half of the memory the process may use",
     [](options_t& o, const std::string& v) {
       // Stored before the test: the optional is empty both when --memory is absent and when its
       // text is no size, and the message below is what tells the two apart.
       o.memory = parseSize(v);
       if (!o.memory) return "invalid memory size '" + shellQuoted(v) + "'";
       return std::string();
     }},
    {"--resume", "FILE",
     "with --csv: append the records to FILE, which holds those of an\n"
     "earlier run of the same list, each as its picture completes; pictures\n"
     "with a record there are not measured again, and FILE is left in list\n"
     "order (nothing goes to standard output); a FILE begun by an earlier\n"
     "version goes on in its layout",
     [](options_t& o, const std::string& v) { return takeName(o.resume, v, "records' file"); }},
    {"--manifest", "FILE",
     "write FILE, one JSON document naming the version, the command line,\n"
     "the options, the start and end times and, for each picture, its name,\n"
     "size, modification time, SHA-256 (as sha256sum gives it) and status;\n"
     "written whole once the run ends. With --shard K/N, FILE's name gains\n"
     ".K-of-N before its ending",
     [](options_t& o, const std::string& v) { return takeName(o.manifest, v, "manifest's"); }},
    {"--verify", "FILE",
     "read the pictures the manifest FILE lists (relative names from its\n"
     "folder) and print a line for each that differs or is missing (exit\n"
     "status 1)",
     [](options_t& o, const std::string& v) { return takeName(o.verify, v, "manifest's"); }},
    {"--report", "DIR",
     "write a report to look at into the folder DIR: index.html with\n"
     "thumbnails and plots, balance.csv (the --csv records) and thumbs/; with\n"
     "--measures, its cards, sorting, histograms and summary hold them too. DIR\n"
     "must be new, empty or an earlier report holding just what it wrote,\n"
     "which is then replaced. With --shard K/N, part K of N goes into DIR/parts/K-of-N, a folder "
     "of\n"
     "its own; the run that completes the last part writes DIR/report/ and\n"
     "DIR/balance.csv over all of them",
     [](options_t& o, const std::string& v) { return takeName(o.report, v, "report's folder"); }},
    {"--report-join", "DIR",
     "write those from the parts in DIR present, without reading the\n"
     "pictures again; its first page names any part missing (exit status 1)",
     [](options_t& o, const std::string& v) { return takeName(o.join, v, "report's folder"); }},
    {"--measures", "LIST",
     "also give the balance measures of empirical aesthetics named in LIST,\n"
     "comma-separated: dcm, axes, symmetry, homogeneity, or all (see below)",
     [](options_t& o, const std::string& v) {
       // The list is parsed as a whole, and a second --measures replaces the first set instead of
       // adding to it.
       const std::optional<measureSet_t> set = parseMeasureList(v);
       if (!set)
         return "--measures takes dcm, axes, symmetry, homogeneity or all, comma-separated, not '" +
                shellQuoted(v) + "'";
       o.measures = *set;
       return std::string();
     }},
    {"--crop", "X,Y,W,H",
     "measure only the rectangle of W x H pixels whose top left pixel is at\n"
     "column X, row Y (after orientation), every figure as if the picture\n"
     "were cut to it; each may be a percentage (X and W of the width, Y and\n"
     "H of the height, rounded down). -o writes the cut picture's result. A\n"
     "rectangle outside a picture is that picture's error (bad_size)",
     [](options_t& o, const std::string& v) {
       // What can be checked here is the form alone. Percentages and the picture's borders need
       // its size, so a rectangle that does not fit is found later, for each picture.
       o.crop = parseCrop(v);
       o.cropText = v;
       if (!o.crop)
         return "--crop takes X,Y,W,H in pixels or percentages (W and H not 0), not '" +
                shellQuoted(v) + "'";
       return std::string();
     }},
    {"--help", nullptr, "show this help and exit",
     [](options_t& o, const std::string&) {
       // Not printed here: parseOptions() stops right after this option and readCommandLine() does
       // the printing. What follows --help is therefore not looked at, while a mistake before it
       // is still reported.
       o.info = options_t::info_t::help_e;
       return std::string();
     }},
    {"--version", nullptr, "show the version and exit",
     [](options_t& o, const std::string&) {
       o.info = options_t::info_t::version_e;
       return std::string();
     }},
};

// Which options go together, checked in this order once all are parsed: the message of the
// first rule broken.
struct rule_t {
  // True when the options break the rule, not when they keep it.
  bool (*broken)(const options_t& o);
  const char* message;
};
// The order decides which message is shown: "--resume f -o x" without --csv breaks two rules and
// is told about -o. The missing operand comes last, so that a wrong combination is named first.
const rule_t rules[] = {
    {[](const options_t& o) { return o.csv && o.json; },
     "--csv and --json cannot be used together"},
    {[](const options_t& o) { return !o.report.empty() && (o.csv || o.json || !o.output.empty()); },
     "--report cannot be used with --csv, --json or -o"},
    {[](const options_t& o) { return !o.resume.empty() && !o.output.empty(); },
     "--resume cannot be used with -o"},
    {[](const options_t& o) { return !o.resume.empty() && !o.csv; },
     "--resume works with --csv only"},
    {[](const options_t& o) {
       // A new option that makes no sense for a join has to be added here and to the --verify rule
       // below. A shard counts from N = 2 on, so --shard 1/1 passes. --verify is not tested here,
       // as the next rule catches the two together.
       return !o.join.empty() &&
              (!o.operands.empty() || o.csv || o.json || !o.output.empty() || !o.report.empty() ||
               !o.resume.empty() || o.measures.any() || o.crop || o.shard.n > 1 || o.recurse);
     },
     "--report-join takes the report's folder and nothing else"},
    {[](const options_t& o) {
       // Unlike the rule for a join, this one names --join's folder and the manifest to write as
       // well; for a join, --manifest has the separate rule that follows.
       return !o.verify.empty() &&
              (!o.operands.empty() || o.csv || o.json || !o.output.empty() || !o.report.empty() ||
               !o.resume.empty() || o.measures.any() || o.crop || o.shard.n > 1 || o.recurse ||
               !o.join.empty() || !o.manifest.empty());
     },
     "--verify takes the manifest and nothing else"},
    {[](const options_t& o) { return !o.join.empty() && !o.manifest.empty(); },
     "--report-join takes the report's folder and nothing else"},
    {[](const options_t& o) { return o.join.empty() && o.verify.empty() && o.operands.empty(); },
     "missing picture operand"},
};

// The help's column: names and values, then the help from here on, on the same line as the
// name, so that each option's help reads as one paragraph (as help2man takes it too).
constexpr std::size_t helpColumn = 21;
// The longest line allowed, counted from the left edge, so help text has 80 - 21 = 59 columns.
constexpr std::size_t helpWidth = 80;

// The long option `arg` gives ("--name", or "--name=VALUE" for one taking a value), or null.
const option_t* findLong(const std::string& arg) {
  // Names must match in full; abbreviations are not accepted.
  for (const option_t& e : optionTable) {
    const std::string name = e.name;
    // Passes over the one-letter options, which findShort() handles.
    if (name.size() < 3 || name[1] != '-') continue;
    // The "=" belongs to the comparison: without it "--report" would also match
    // "--report-join=DIR". A flag has no such form, so "--csv=x" finds nothing and is reported as
    // unrecognized.
    if (arg == name || (e.value && arg.rfind(name + "=", 0) == 0)) return &e;
  }
  return nullptr;
}
// The option of one letter, or null.
const option_t* findShort(char letter) {
  // The test for the terminator keeps long names out: their second character is '-', but a third
  // follows. A '-' inside a group, as in "-r-", thus finds nothing.
  for (const option_t& e : optionTable)
    if (e.name[1] == letter && e.name[2] == '\0') return &e;
  return nullptr;
}

// The formats read, as --help names them: "BMP, PNG, JPEG, TIFF, WebP and GIF".
std::string formatList() {
  const auto& all = decode::formats();
  std::string list;
  // The separator goes before each name but the first, " and " before the last: two formats give
  // "A and B", one gives just its name.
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
  // On Linux this link leads to the running program's own file, whatever name or PATH entry
  // started it. The error_code form keeps --help from throwing where /proc cannot be read.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Two steps up drop the program's name and its folder: /usr/local/bin/vantoril-balance leads to
  // /usr/local/share/doc/vantoril/README.md.
  const std::filesystem::path installed = exe.parent_path().parent_path() / tail;
  // ec still holds the link's result when it is tested, and must be tested first: after a failure
  // exe is empty and the path would be a relative one, looked up in the working folder.
  if (!ec && std::filesystem::is_regular_file(installed, ec)) return installed.string();
  return "PREFIX/" + tail.string() + ", PREFIX being the folder above bin/vantoril-balance";
}

// `text` wrapped at spaces to lines of at most helpWidth, those after the first indented to
// helpColumn ('\n' counts as a space).
std::string wrapped(const char* text) {
  std::string out, word;
  // The column where the next character lands. The caller has already filled the line up to
  // helpColumn, so the first line gets no indent here.
  std::size_t at = helpColumn;
  const auto put = [&] {
    // Runs of spaces and newlines end here with no word gathered, so they collapse into one break.
    if (word.empty()) return;
    // The 1 is the space before the word: at column 70 a word of 9 fits (70 + 1 + 9 = 80), one of
    // 10 moves to the next line. The first word of a line is placed whatever its length, so an
    // overlong word overruns the width instead of being cut or leaving an empty line.
    if (at > helpColumn && at + 1 + word.size() > helpWidth) {
      out += "\n" + std::string(helpColumn, ' ');
      at = helpColumn;
    }
    if (at > helpColumn) {
      out += ' ';
      ++at;
    }
    out += word;
    at += word.size();
    word.clear();
  };
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == ' ' || *c == '\n')
      put();
    else
      word += *c;
  }
  // The last word has no space after it to flush it.
  put();
  return out;
}

// One entry of --help: its name, then its help from the help's column, wrapped.
std::string helpEntry(const std::string& head, const char* help) {
  // wrapped() counts from helpColumn, which is right for heads of up to 19 bytes. "  --files-from
  // FILE" is exactly that long and gets the two spaces that are the least gap.
  return head + std::string(head.size() + 2 <= helpColumn ? helpColumn - head.size() : 2, ' ') +
         wrapped(help) + "\n";
}

// The options' part of --help, one entry after another.
std::string optionsHelp() {
  std::string s;
  for (const option_t& e : optionTable)
    s +=
        helpEntry(std::string("  ") + e.name + (e.value ? std::string(" ") + e.value : ""), e.help);
  return s;
}

}  // namespace

// Returns an empty string on success, else the message without the program's name. After an error
// o keeps what was stored up to then and is not to be used. o.format is set on the last step, so
// it is not settled when --help or --version ends the parsing early.
std::string parseOptions(const std::vector<std::string>& args, options_t& o) {
  bool optionsDone = false;
  for (std::size_t a = 0; a < args.size(); ++a) {
    const std::string& arg = args[a];
    // A lone "-" and an empty argument count as operands. As optionsDone is tested before "--" is
    // looked for, a second "--" is an operand too.
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      o.operands.push_back({arg, false});
      continue;
    }
    // From here on names may begin with a dash: "-- -r" gives an operand "-r", not a flag.
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::string why;
    if (arg[1] == '-') {
      const option_t* e = findLong(arg);
      if (!e) return "unrecognized option '" + shellQuoted(arg) + "'";
      std::string value;
      if (e->value) {
        // Where the "=" stands if there is one: findLong() matched either the bare name or the
        // name with "=", so a longer argument has it at this index. "--memory=2G" has eq 8 and the
        // value from 9 on, "2G"; "--memory=" gives an empty value and does not reach for the next
        // argument.
        const std::size_t eq = std::char_traits<char>::length(e->name);
        if (arg.size() > eq)
          value = arg.substr(eq + 1);
        else if (a + 1 < args.size())
          value = args[++a];
        else
          return std::string("option '") + e->name + "' requires an argument";
      }
      // Without "=", the next argument was taken as it stands, even one that begins with a dash:
      // "--resume --csv" names a file "--csv". A flag gets an empty value.
      why = e->take(o, value);
    } else if (const option_t* e = findShort(arg[1]); e && e->value) {
      // -oFILE or -o FILE: a letter taking a value comes first and takes the rest.
      if (arg.size() > 2)
        why = e->take(o, arg.substr(2));
      else if (a + 1 < args.size())
        why = e->take(o, args[++a]);
      else
        return std::string("option requires an argument -- '") + arg[1] + "'";
    } else {
      // Letters of flags together: -r0.
      for (std::size_t k = 1; k < arg.size() && why.empty(); ++k) {
        const option_t* f = findShort(arg[k]);
        // An option with a value is refused inside a group, since the letters after it could be
        // its value or more flags: "-ro" is an error, "-r -o FILE" is not.
        if (!f || f->value) return std::string("invalid option -- '") + arg[k] + "'";
        why = f->take(o, {});
      }
    }
    // Parsing ends at the first value refused, so the message belongs to the leftmost mistake.
    if (!why.empty()) return why;
    // Leaves before the rules are checked; otherwise "--help" alone would fail for want of a
    // picture.
    if (o.info != options_t::info_t::none_e) return {};
  }
  for (const rule_t& r : rules)
    if (r.broken(o)) return r.message;
  // Safe to choose in this order because the first rule has already turned away --csv together
  // with --json; with neither, the text report is used.
  o.format = o.csv ? format_t::csv_e : o.json ? format_t::json_e : format_t::text_e;
  return {};
}

std::string usageText() {
  // python3 -m vantoril runs this program under its own name, which only the usage lines show.
  const char* shown = std::getenv("VANTORIL_USAGE_NAME");
  // Set but empty counts as unset, so the usage lines do not lose their name.
  const std::string name = shown && *shown ? shown : programName;
  // Put together at each call, as the formats, the options and the README's path are looked up
  // rather than written out. The measures further down go through helpEntry() as the options do,
  // so both share one column.
  return "Usage: " + name + " [OPTION]... PICTURE...\n" + "  or:  " + name +
         " [OPTION]... --files-from FILE [PICTURE]...\n" +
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
         "\n" +
         optionsHelp() +
         "\n"
         "Status is measured, undefined (totally black or white) or error. Figures have 17\n"
         "significant digits in --csv and --json. An error's reason is a stable code beside\n"
         "its message: cannot_open, not_regular, read_failed, not_picture, other_format,\n"
         "unsupported, compression, damaged, bad_size, too_large, truncated, no_memory,\n"
         "internal (any other failure), or write_failed when the result picture could not\n"
         "be written.\n"
         "\n"
         "Every record ends in width and height, the size of what was measured (the picture\n"
         "as it is shown, its orientation applied, or the --crop rectangle), and format: BMP,\n"
         "PNG, JPEG, TIFF, WebP, GIF, HEIF, AVIF, JPEG2000, JPEGXL or PNM. They are empty\n"
         "where the picture's header could not be read.\n"
         "\n"
         "File names are given byte for byte in --csv. In the text output and in messages a\n"
         "name with control characters is quoted as a shell reads it ('a'$'\\n''b'). In\n"
         "--json each byte of a name that is not UTF-8 is written as \\udcXX, XX its value\n"
         "in hexadecimal (80 to ff), so that no two names look the same.\n"
         "\n"
         "The measures (Hubner and Fillinger, Front. Psychol. 7:335, 2016; definitions as the\n"
         "Aesthetics Toolbox computes them) are taken on grey values g = (19595 R + 38470 G +\n"
         "7471 B + 32768) >> 16 as masses 255 - g, or g when dark pixels are the more:\n" +
         helpEntry("  dcm, dcm_x, dcm_y",
                   "the deviation of the centre of mass from the middle, in percent of half a "
                   "side (200 times its distance, sides taken as 1), dcm_x 0.5 - centre column / "
                   "width, dcm_y 0.5 - centre row / height") +
         helpEntry("  axes_balance",
                   "the mean difference of mass either side of eight axes (halves, inner against "
                   "outer parts, both diagonals) in percent of the mass") +
         helpEntry("  mirror_symmetry",
                   "the pixel pairs mirrored about the middle row and column (and the diagonals "
                   "of a square) that are both dark (Otsu's threshold or below), weighted "
                   "towards the middle, in percent of all the picture's pairs, dark or not: a "
                   "black band of 20 columns down the middle of a white 120 x 100 gives 19.02, "
                   "four black corners of a 4 x 4 15.74, a uniform 100 x 100 100.33, a uniform "
                   "10 x 10 103.33 (a square's diagonals count too), a totally white picture "
                   "nearly the most") +
         helpEntry("  homogeneity",
                   "the entropy of the heavy part over a 10 x 10 grid's columns and rows, in "
                   "percent of an even spread") +
         "Each is empty in --csv and null in --json where it is not defined (no mass; sides\n"
         "below 4, or 10 for homogeneity); 17 significant digits. Where ours is empty the\n"
         "toolbox gives: for axes_balance a number (no mass, a side below 4); for\n"
         "homogeneity a number (a side below 10) or NaN (no heavy pixel); for\n"
         "mirror_symmetry a division by zero; for dcm NaN.\n"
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

}  // namespace balancetool
