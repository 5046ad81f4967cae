// What the session player tells after a session: the state of the product
// root as the session left it (files, the installed rules database and its
// counts, the stored statistics and handler settings, the global events
// announced), and the readable rendering of the whole summary.
//
// The settings are read through bkSet with the framework bound in this
// process (BindFramework after ProductRoot::ApplyEnvironment); without it
// they read as unavailable.
#ifndef VELA_TOOLS_KUPE_SESSION_SESSION_REPORT_H_
#define VELA_TOOLS_KUPE_SESSION_SESSION_REPORT_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "product_root.h"

namespace vela::kupe {

// The size of the event journal now (0 when there is none), to read the
// events added after it later.
uint64_t JournalSize(const ProductRoot& root);

// The root's state: globalEvents (journal lines after `journalOffset`),
// files {definitions, data, formData}, database, statistics, settings.
nlohmann::ordered_json DescribeState(const ProductRoot& root, uint64_t journalOffset);

// Sets "DefsZipInProgress" to 1 under "Dynamic\Vela\Settings\WebProtection"
// through the settings store.
bool SetZipInProgress(std::string* problem);

// The summary document as indented lines for a reader.
std::string RenderSummary(const nlohmann::ordered_json& summary);

}  // namespace vela::kupe

#endif  // VELA_TOOLS_KUPE_SESSION_SESSION_REPORT_H_
