// What kovac tells about a rules database: a JSON model of every section of
// a compiled or loaded Configuration and IndicatorsData, its rendering as
// text, and the section-by-section check of a database file.
#ifndef VELA_TOOLS_KOVAC_DATABASE_REPORT_H_
#define VELA_TOOLS_KOVAC_DATABASE_REPORT_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"

namespace vela::kovac {

// Every section in database order. `full` adds the contents (resources
// fields, keys, words, targets, names, indicators); without it only counts.
nlohmann::ordered_json DescribeDatabase(const Configuration& configuration,
                                const IndicatorsData& indicators, bool full);

// Indented "name: value" lines; arrays of plain values on wrapped lines.
std::string RenderText(const nlohmann::ordered_json& value);

// Why a database file cannot be read at all: it is missing, a directory,
// not a regular file (a FIFO, a device) or not readable; empty when it can
// be opened.
std::string CheckReadable(const std::string& path);

// `bytes` as they can be printed: valid UTF-8 stays as it is, each byte of a
// sequence that is not UTF-8 becomes "\xHH" (two upper-case hex digits).
std::string DisplayText(std::string_view bytes);

// A copy of `value` with every string and every key through DisplayText:
// it can be dumped as JSON, or rendered, whatever bytes its texts held.
nlohmann::ordered_json Displayable(const nlohmann::ordered_json& value);

// One section of a database file as the check met it.
struct SectionCheck {
  std::string name;
  bool parsed = false;
  uint64_t bytes = 0;  // payload bytes the section took
};

// Reads the file section by section into *configuration and *indicators
// (fresh objects): true when the product's loader accepts it, every section
// parses and the payload is consumed to its last byte. *sections lists the
// sections read (the last one failing on a false result); *problem says what
// is wrong, naming the file and the failing section: "<path> is not a valid
// rules database: section 4 (blockList) does not parse", "...: 5 bytes follow
// the last section (indicators)".
bool ReadDatabase(const std::string& path, Configuration* configuration, IndicatorsData* indicators,
                  std::vector<SectionCheck>* sections, std::string* problem);

// ReadDatabase into objects of its own.
bool VerifyDatabase(const std::string& path, std::vector<SectionCheck>* sections,
                    std::string* problem);

}  // namespace vela::kovac

#endif  // VELA_TOOLS_KOVAC_DATABASE_REPORT_H_
