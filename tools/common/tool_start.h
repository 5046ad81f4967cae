// What every command-line tool does first: its own trace provider enabled
// from VELA_TRACE (the tools link the library's layers, whose trace points
// then go to the tool's provider), and the framework's modules found beside
// the program when VELA_FRAMEWORK_DIR does not name them.
//
// An installed tree holds PREFIX/bin/TOOL and PREFIX/lib/vela/*.so; the build
// holds bin/TOOL and lib/*.so. The modules' folder is the first of
// ../lib/vela and ../lib, relative to the program's folder, that holds
// bkLib.so.
#ifndef VELA_TOOLS_COMMON_TOOL_START_H_
#define VELA_TOOLS_COMMON_TOOL_START_H_

#include <string>

namespace vela::tools {

// The running program's absolute path (argv0 made absolute when the system
// cannot tell).
std::string ProgramPath(const char* argv0);

// The folder of the modules for the program at `programPath`; empty when
// neither place holds bkLib.so.
std::string ModulesDirBeside(const std::string& programPath);

// PREFIX/share/vela/`name` of an installed tree holding the program at
// `programPath`; empty when there is none.
std::string SharedDataDirBeside(const std::string& programPath, const std::string& name);

// Puts standard output and error in binary mode on Windows (lines end in
// "\n" there too), registers the tool's trace provider, which reads
// VELA_TRACE, and sets
// VELA_FRAMEWORK_DIR to ModulesDirBeside() when it is unset or empty and a
// folder is found.
void StartTool(const char* argv0);

}  // namespace vela::tools

#endif  // VELA_TOOLS_COMMON_TOOL_START_H_
