// The command line of vantoril-balance: every option once in one table (its name, value, help
// and check), from which both the parser and --help are made. Parsing checks values only; no
// file is looked at until the list of pictures is made from what it gave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "balance/crop.h"
#include "balance/fieldmeasures.h"
#include "engine/filelist.h"

namespace balancetool {

enum class format_t { text_e, csv_e, json_e };

struct options_t {
  // --help or --version: shown, and nothing else done.
  enum class info_t { none_e, help_e, version_e } info = info_t::none_e;
  bool csv = false, json = false;       // --csv, --json
  format_t format = format_t::text_e;   // from csv and json, once parsed
  std::string output;                   // -o FILE
  std::string report;                   // --report DIR
  std::string join;                     // --report-join DIR
  shard_t shard;                        // --shard K/N
  std::string resume;                   // --resume FILE
  std::string manifest;                 // --manifest FILE
  std::string verify;                   // --verify FILE
  std::optional<std::uint64_t> memory;  // --memory SIZE
  measureSet_t measures;                // --measures LIST
  std::optional<cropAsked_t> crop;      // --crop X,Y,W,H
  std::string cropText;                 // as given
  bool recurse = false;                 // -r
  bool nul = false;                     // -0
  // Pictures and --files-from lists in the order given.
  struct operand_t {
    std::string name;
    bool list = false;  // a --files-from list, not a picture
  };
  std::vector<operand_t> operands;

  // Made from the operands once parsed.
  std::vector<listEntry_t> pictures;
  bool listed = false;  // pictures came from a list or a folder: each report names its file
};

// Parses the arguments (options and pictures in any order, "--" ends options) into o, each
// value checked as it comes, then checks which options go together. Empty, or the usage
// error's message. Parsing ends at --help or --version (o.info).
std::string parseOptions(const std::vector<std::string>& args, options_t& o);

// --help's text, its options' part made from the table.
std::string usageText();

}  // namespace balancetool
