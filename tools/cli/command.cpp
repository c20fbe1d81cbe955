#include "cli/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include "engine/filelist.h"
#include "engine/manifest.h"
#include "engine/names.h"
#include "engine/status.h"
#include "report/report.h"

namespace balancetool {

namespace {

// The pictures named and read from lists, in the order given. An exit status when a list
// cannot be read.
std::optional<int> makeList(options_t& o, std::ostream& err, int inFd) {
  fileList_t list(o.recurse, o.shard);
  if (!o.report.empty()) {
    // Files found in a folder searched that belong to the report itself are not pictures of it.
    const auto report = std::make_shared<const reportWriter_t>(o.report);
    list.passOver([report](const std::string& path) { return report->holds(path); });
  }
  for (const options_t::operand_t& n : o.operands) {
    if (!n.list) {
      list.add(n.name);
      continue;
    }
    o.listed = true;
    const bool stdinList = n.name == "-";
    const int fd = stdinList ? inFd : ::open(n.name.c_str(), O_RDONLY | O_CLOEXEC);
    std::string why = fd < 0 ? std::strerror(errno) : list.addFrom(fd, o.nul ? '\0' : '\n');
    if (fd >= 0 && !stdinList) ::close(fd);
    if (!why.empty()) {
      err << programName << ": " << (stdinList ? "standard input" : shellQuoted(n.name))
          << ": cannot read the list: " << why << "\n";
      return 2;
    }
  }
  o.listed = o.listed || o.recurse || o.shard.n > 1;
  o.pictures = std::move(list.entries());
  if (!o.output.empty() && o.pictures.size() != 1)
    return usageError(err, "-o writes one result picture: give exactly one picture");
  return std::nullopt;
}

}  // namespace

int usageError(std::ostream& err, const std::string& message) {
  err << programName << ": " << message << "\n"
      << "Try '" << programName << " --help' for more information.\n";
  return 2;
}

std::optional<int> readCommandLine(const std::vector<std::string>& args, options_t& o,
                                   std::ostream& out, std::ostream& err, int inFd) {
  if (const std::string why = parseOptions(args, o); !why.empty()) return usageError(err, why);
  switch (o.info) {
    case options_t::info_t::help_e:
      out << usageText();
      return 0;
    case options_t::info_t::version_e:
      out << programName << " " << versionText() << "\n";
      return 0;
    case options_t::info_t::none_e:
      break;
  }
  // A join reads the parts' own lists.
  if (!o.join.empty() || !o.verify.empty()) return std::nullopt;
  return makeList(o, err, inFd);
}

}  // namespace balancetool
