/*
 * Lints the rule sources of one directory and prints the warnings as a JSON report or as text
 * lines; the result tells no warnings (0), warnings (1) and a failed lint (2) apart.
 */
#include "lint_command.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "database_report.h"
#include "rule_lint.h"

namespace vela::kovac {

int RunLint(const LintOptions& options, std::ostream& out, std::ostream& err) {
  std::vector<LintWarning> warnings;
  std::string error;
  // On failure nothing is written to `out`, not even an empty JSON report.
  if (!LintRuleSources(options.sourceDir, &warnings, &error)) {
    err << "kovac: lint: " << DisplayText(error) << "\n";
    return 2;
  }
  if (options.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const LintWarning& w : warnings) {
      list.push_back(
          {{"file", w.file}, {"line", w.line}, {"check", w.check}, {"message", w.message}});
    }
    // Counts `warnings`, since `list` is already moved from; ordered_json keeps the keys in this
    // order.
    const nlohmann::ordered_json report = {{"sourceDir", options.sourceDir},
                                           {"warnings", std::move(list)},
                                           {"count", warnings.size()}};
    out << Displayable(report).dump(2) << "\n";
  } else {
    for (const LintWarning& w : warnings) {
      out << DisplayText(w.file) << ":" << w.line << ": warning: " << w.message << "\n";
    }
  }
  return warnings.empty() ? 0 : 1;
}

}  // namespace vela::kovac
