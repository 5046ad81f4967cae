// Helpers of the compiler's tests: a copy of the sample rule sources, the
// environment for one scope, and a capture of the trace messages.
#ifndef VELA_COMPILER_COMPILE_TEST_UTIL_H_
#define VELA_COMPILER_COMPILE_TEST_UTIL_H_

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/rule_source.h"
#include "platform/file.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "vela/guid.h"

namespace vela::compile_test {

// The ten rule sources in their order of reading.
inline const std::vector<std::string>& RuleSourceNames() {
  static const std::vector<std::string> names = {
      "Identifiers.xml",  "Indicators.xml",     "PopularSites.xml",   "Resources.xml",
      "SafeList.xml",     "SearchServices.xml", "TrustedDomains.xml", "WebHostingSites.xml",
      "Redirectors.xml",  "URLAnalysis.xml"};
  return names;
}

inline std::string ExamplesDir() { return testing::SourceDir() + "/examples/defs"; }

// Copies the sample rule sources into `dir`.
inline void CopyExamples(const std::string& dir) {
  for (const std::string& name : RuleSourceNames()) {
    std::filesystem::copy_file(ExamplesDir() + "/" + name, dir + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// The samples with an Identifiers.xml and a SafeList.xml of `entries`
// entries each (about 150 bytes a pair: 40,000 give some 6 MB), alternately
// url and hostname, named by number so that their hashes come in no order.
inline void WriteLargeSources(const std::string& dir, uint32_t entries) {
  CopyExamples(dir);
  std::string identifiers = "<identifiers>\n";
  std::string safe = "<safelist>\n";
  for (uint32_t i = 0; i < entries; ++i) {
    const std::string n = std::to_string(i);
    const std::string site = "site" + std::to_string(i % 1000) + ".test";
    identifiers += i % 2 == 0 ? "  <identifier>\n    <url>phish" + n + ".example/login/verify.php</url>\n"
                              : "  <identifier>\n    <hostname>host" + n + ".example.net</hostname>\n";
    identifiers += "    <td>" + site + "</td>\n  </identifier>\n";
    if (i % 100 == 0) {
      if (i != 0) safe += "  </group>\n";
      safe += "  <group name=\"" + site + "\">\n";
    }
    safe += i % 2 == 0 ? "    <url>safe" + n + ".example/account/</url>\n"
                       : "    <hostname>www.safe" + n + ".example</hostname>\n";
  }
  identifiers += "</identifiers>\n";
  safe += "  </group>\n</safelist>\n";
  testing::WriteFile(dir + "/Identifiers.xml", identifiers);
  testing::WriteFile(dir + "/SafeList.xml", safe);
}

inline std::vector<std::string> FileList(const std::string& dir) {
  std::vector<std::string> list;
  for (const std::string& name : RuleSourceNames()) list.push_back(platform::JoinPath(dir, name));
  return list;
}

// Hands every line of the rule source `text` to `read(tag, value)`.
template <typename Read>
void ReadTagLines(std::string_view text, Read read) {
  LineList lines;
  SplitLines(&lines, text.data(), text.size());
  std::string tag;
  std::string value;
  for (std::string_view line : lines) {
    ParseTagLine(line, &tag, &value);
    read(tag, value);
  }
}

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

using testing::ScopedEnv;

// Collects the messages sent while it lives, every level enabled.
using testing::TraceCapture;

}  // namespace vela::compile_test

#endif  // VELA_COMPILER_COMPILE_TEST_UTIL_H_
