#include "tool_start.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/system.h"
#include "trace/trace.h"
#include "vela/framework.h"

namespace vela::tools {

namespace fs = std::filesystem;

std::string ProgramPath(const char* argv0) {
  fs::path self = platform::ProgramFilePath();
  std::error_code ec;
  if (self.empty()) self = fs::absolute(argv0 != nullptr ? argv0 : "", ec);
  return self.lexically_normal().string();
}

std::string ModulesDirBeside(const std::string& programPath) {
  const fs::path prefix = fs::path(programPath).parent_path().parent_path();
  for (const fs::path& dir : {prefix / "lib" / "vela", prefix / "lib"}) {
    std::error_code ec;
    if (fs::is_regular_file(dir / kFrameworkLibraryName, ec)) return dir.lexically_normal().string();
  }
  return "";
}

std::string SharedDataDirBeside(const std::string& programPath, const std::string& name) {
  const fs::path dir = fs::path(programPath).parent_path().parent_path() / "share" / "vela" / name;
  std::error_code ec;
  return fs::is_directory(dir, ec) ? dir.lexically_normal().string() : "";
}

void StartTool(const char* argv0) {
#ifdef _WIN32
  // A line ends in "\n" on every system: what the tools print (summaries,
  // dumps, JSON) is read by programs and compared across systems, and every
  // console and editor of Windows shows it as the end of a line.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  trace::RegisterProvider();
  const char* set = std::getenv("VELA_FRAMEWORK_DIR");
  if (set != nullptr && *set != '\0') return;
  const std::string modules = ModulesDirBeside(ProgramPath(argv0));
  // The framework client reads the variable when it binds bkLib.so.
  if (!modules.empty()) platform::SetEnv("VELA_FRAMEWORK_DIR", modules);
}

}  // namespace vela::tools
