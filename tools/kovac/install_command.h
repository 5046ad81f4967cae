// kovac install SRC_DIR DATA_DIR: compiles the rule sources of SRC_DIR and
// installs the result as DATA_DIR/qtrw.dat the way the product does (under
// "LockKOVAConfig", the change announced, the rule statistics stored in the
// settings store), then prints the status and the stored statistics.
#ifndef VELA_TOOLS_KOVAC_INSTALL_COMMAND_H_
#define VELA_TOOLS_KOVAC_INSTALL_COMMAND_H_

#include <ostream>
#include <string>

namespace vela::kovac {

// The arguments of the subcommand (kovac.cc reads them from the command line).
struct InstallOptions {
  std::string sourceDir;
  std::string dataDir;
};

// Exit status: 0 installed with its statistics stored, 1 otherwise (the
// reason on `err`). While the compile runs, a progress line is drawn on
// standard error when it is a terminal (progress_line.h).
int RunInstall(const InstallOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vela::kovac

#endif  // VELA_TOOLS_KOVAC_INSTALL_COMMAND_H_
