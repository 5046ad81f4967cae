// kovac lookup DB TEXT...: for each text, written as in a rule source (a URL,
// full URL, host name or domain, wildcards included), every list, record
// array and tree path of the database that holds exactly that entry, with
// its target. A text is taken to the stored form each list's reader gives
// it (decoded or as written, lower-cased), then looked up by hash among the
// records and, with a "*", label by label down the wildcard trees. DB may be
// a directory of rule sources, compiled first.
#ifndef VELA_TOOLS_KOVAC_LOOKUP_COMMAND_H_
#define VELA_TOOLS_KOVAC_LOOKUP_COMMAND_H_

#include <ostream>
#include <string>
#include <vector>

namespace vela::kovac {

// The arguments of the subcommand (kovac.cc reads them from the command line).
struct LookupOptions {
  std::string database;
  std::vector<std::string> texts;
  bool json = false;
};

// Exit status as grep's: 0 every text found, 1 some text not found, 2 an
// error (the database unreadable or damaged, the compile failed; the reason
// on `err`).
int RunLookup(const LookupOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vela::kovac

#endif  // VELA_TOOLS_KOVAC_LOOKUP_COMMAND_H_
