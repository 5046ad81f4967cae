// kupe-session registry: sets and reads the string values of the registry
// that the library's framework lookup reads, so that a person or a test can
// set up an isolated installation by hand.
//
//   kupe-session registry set [--root DIR] [--view native|32bit] KEY NAME VALUE
//   kupe-session registry get [--root DIR] [--view native|32bit] KEY NAME
//
// KEY is a path under the local-machine root with "\" between its names
// ("Software\Morvane\Isolation\{...}\Brisk Core"). The registry is that of
// the product root DIR (DIR/registry) with --root, else VELA_REGISTRY_DIR,
// else the folder "registry" of the state directory. The view is the 32-bit
// one unless --view native, as for an isolation file without Native64=1.
//
// Exit status: 0 done (get prints the value and a line feed); 1 get found
// no such key or value; 2 a usage error (a view other than native or
// 32bit among them); 3 the registry could not be read or written, or a
// name is not valid. Apart from 0, one line on stderr says why.
#ifndef VELA_TOOLS_KUPE_SESSION_REGISTRY_COMMAND_H_
#define VELA_TOOLS_KUPE_SESSION_REGISTRY_COMMAND_H_

#include <string>

namespace vela::kupe {

// The arguments of "registry set" and "registry get" (kupe_session.cc reads
// them from the command line).
struct RegistryOptions {
  std::string root;
  std::string view = "32bit";
  std::string key;
  std::string name;
  std::string value;
};

enum class RegistryAction { kSet, kGet };

// Runs "registry set" or "registry get"; the exit status.
int RunRegistry(RegistryAction action, const RegistryOptions& options);

}  // namespace vela::kupe

#endif  // VELA_TOOLS_KUPE_SESSION_REGISTRY_COMMAND_H_
