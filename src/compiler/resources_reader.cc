/*
 * Turns one parsed line of the settings source into one field of a Resources object. A constant
 * table ties a tag to the member it fills and to the conversion its value needs, and both public
 * functions search that table. No state is kept between calls, so a repeated string or integer tag
 * overwrites the earlier value, while a switch once on stays on.
 */
#include "compiler/resources_reader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "text/string_utilities.h"

namespace vela {

namespace {

// The C library's atoi: leading white space, an optional sign, decimal
// digits up to the first other character; no digits gives 0. Values beyond
// the 32-bit range saturate instead of being undefined.
int32_t AsciiToInt(std::string_view value) {
  // strtoll needs a terminating 0, which a string_view does not promise, hence the copy.
  const std::string text(value);
  // strtoll itself saturates at the 64-bit limits, so even longer digit strings still reach the
  // right clamp below.
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  if (parsed > INT32_MAX) return INT32_MAX;
  if (parsed < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(parsed);
}

// Only "true" and "1" (in any case) switch a setting on; nothing switches it
// back off.
void SetIfTrue(std::string_view value, bool* field) {
  const std::string lowered = LowerAscii(value);
  if (lowered == "true" || lowered == "1") *field = true;
}

enum class FieldKind { kString, kInteger, kBool };

// Only the member pointer that matches `kind` is set; the other two are null and must not be
// applied to an object.
struct Field {
  const char* tag;
  FieldKind kind;
  std::u16string Resources::*text;
  int32_t Resources::*number;
  bool Resources::*flag;
};

// Tags are compared exactly, so a row must be written in lower case with its brackets, or it would
// not match the parser's output.
constexpr Field kFields[] = {
    {"<server>", FieldKind::kString, &Resources::server, nullptr, nullptr},
    {"<configfile>", FieldKind::kString, &Resources::configFile, nullptr, nullptr},
    {"<downloadfrequency>", FieldKind::kInteger, nullptr, &Resources::downloadFrequency, nullptr},
    {"<registrationfrequency>", FieldKind::kInteger, nullptr, &Resources::registrationFrequency,
     nullptr},
    {"<group>", FieldKind::kString, &Resources::group, nullptr, nullptr},
    {"<registrationurl>", FieldKind::kString, &Resources::registrationUrl, nullptr, nullptr},
    {"<wholepageanalysis_execute>", FieldKind::kBool, nullptr, nullptr,
     &Resources::wholePageAnalysisExecute},
    {"<wholepageanalysis_usesilentreport>", FieldKind::kBool, nullptr, nullptr,
     &Resources::wholePageAnalysisUseSilentReport},
    {"<wholepageanalysis_silentreportserver>", FieldKind::kString,
     &Resources::wholePageAnalysisSilentReportServer, nullptr, nullptr},
    {"<wholepageanalysis_silentreportcode>", FieldKind::kString,
     &Resources::wholePageAnalysisSilentReportCode, nullptr, nullptr},
    {"<crashreport_usesilentreport>", FieldKind::kBool, nullptr, nullptr,
     &Resources::crashReportUseSilentReport},
    {"<crashreport_silentreportserver>", FieldKind::kString,
     &Resources::crashReportSilentReportServer, nullptr, nullptr},
};

}  // namespace

void ReadResourcesTag(std::string_view tag, std::string_view value, Resources* resources) {
  for (const Field& field : kFields) {
    if (tag != field.tag) continue;
    switch (field.kind) {
      case FieldKind::kString:
        resources->*field.text = Utf8ToWide(value);
        break;
      case FieldKind::kInteger:
        // A value without digits still writes: "" or "abc" replaces an earlier number with 0.
        resources->*field.number = AsciiToInt(value);
        break;
      case FieldKind::kBool:
        SetIfTrue(value, &(resources->*field.flag));
        break;
    }
    return;
  }
}

// Searching the same table keeps this answer in step with ReadResourcesTag when a row is added.
bool IsResourcesTag(std::string_view tag) {
  for (const Field& field : kFields) {
    if (tag == field.tag) return true;
  }
  return false;
}

}  // namespace vela
