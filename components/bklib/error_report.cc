// The framework's error reports: one JSON line per report in the
// framework's state directory, where the product's support tools collect
// them.
#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "platform/module.h"
#include "platform/system.h"
#include "services.h"

namespace vela::bklib {

namespace {

std::string HexCode(Result code) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code));
  return text;
}

}  // namespace

bool SubmitErrorReport(Result code, const void* address, uint32_t value1, uint32_t value2) {
  try {
    const std::string dir = FrameworkStateDirectory();
    if (dir.empty()) return false;
    // The module path, not the address: addresses change from run to run.
    const nlohmann::json line = {
        {"time", platform::WallClockSeconds()},
        {"pid", platform::ProcessId()},
        {"code", HexCode(code)},
        {"module", platform::ModulePathOf(address)},
        {"name", RegisteredModuleName(address)},
        {"value1", value1},
        {"value2", value2},
    };
    std::string record = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    record.push_back('\n');
    return platform::AppendLocked(platform::JoinPath(dir, kErrorReportFile), record).ok();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vela::bklib
