// kovac diff OLD NEW: what changed between two rules databases. Per
// NetLocations list and per array: the records added and removed (by hash,
// with length and target; with the entry's text when a side was compiled
// from sources and so knows it), the wildcard tree paths added and removed,
// and the targets and patterns added and removed; the URL analysis keys and
// words added, removed or changed; every other section equal or not; and
// the two rule counts of each side. OLD and NEW are database files or
// directories of rule sources (compiled first). Targets are compared as
// texts, so a database whose targets were only numbered differently is
// equal.
#ifndef VELA_TOOLS_KOVAC_DIFF_COMMAND_H_
#define VELA_TOOLS_KOVAC_DIFF_COMMAND_H_

#include <ostream>
#include <string>

namespace vela::kovac {

// The arguments of the subcommand (kovac.cc reads them from the command line).
struct DiffOptions {
  std::string oldPath;
  std::string newPath;
  bool json = false;
};

// Exit status as diff's: 0 the databases are equal, 1 they differ, 2 an
// error (a side unreadable or damaged, or its compile failed; the reason on
// `err`). The rule counts are shown but do not decide: a database does not
// store them.
int RunDiff(const DiffOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vela::kovac

#endif  // VELA_TOOLS_KOVAC_DIFF_COMMAND_H_
