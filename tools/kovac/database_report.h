// What kovac tells about a rules database: a JSON model of every section of
// a compiled or loaded Configuration and IndicatorsData, its rendering as
// text, and the section-by-section check of a database file.
#ifndef VELA_TOOLS_KOVAC_DATABASE_REPORT_H_
#define VELA_TOOLS_KOVAC_DATABASE_REPORT_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"

namespace vela::kovac {

// Every section in database order. `full` adds the contents (resources
// fields, keys, words, targets, names, indicators); without it only counts.
nlohmann::ordered_json DescribeDatabase(const Configuration& configuration,
                                const IndicatorsData& indicators, bool full);

// Indented "name: value" lines; arrays of plain values on wrapped lines.
std::string RenderText(const nlohmann::ordered_json& value);

// Why a database file cannot be read at all: it is missing, a directory or
// not readable; empty when it can be opened.
std::string CheckReadable(const std::string& path);

// One section of a database file as the check met it.
struct SectionCheck {
  std::string name;
  bool parsed = false;
  uint64_t bytes = 0;  // payload bytes the section took
};

// Reads the file section by section with a fresh set of objects: true when
// every section parses and the payload is consumed to its last byte.
// *sections lists the sections read (the last one failing on a false
// result); *problem says what is wrong.
bool VerifyDatabase(const std::string& path, std::vector<SectionCheck>* sections,
                    std::string* problem);

}  // namespace vela::kovac

#endif  // VELA_TOOLS_KOVAC_DATABASE_REPORT_H_
