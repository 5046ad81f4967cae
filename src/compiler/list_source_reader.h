// The element reader of the list rule sources: every source kind other than
// the indicators and the trusted domains.
//
//   Resources.xml, Redirectors.xml, URLAnalysis.xml
//       every line's tag and value go to the kind's tag reader
//   Identifiers.xml
//       each entry line (<domain> <url> <furl> <hostname> <network>) is kept
//       in pendingIdentifiers and counted (url and hostname entries, in
//       UrlRuleCount and HostnameRuleCount); a following <td>, <tdf> or <td/>
//       line names its target and adds it to blockList. A td line before
//       any entry is ignored.
//   PopularSites.xml, SearchServices.xml, WebHostingSites.xml
//       each entry goes to its list
//   SafeList.xml
//       entries inside <exception.domains> go to exceptionDomains, else
//       inside <fullurl.domains> to fullURLDomains, else to safeList under
//       the current group; a line with a quoted value (<group name="x">)
//       starts group x and adds its header entry to safeList
//   any other kind: every line is passed over
//
// The working entry of the reading context keeps every field from line to
// line and file to file; only safe-list entries outside the two sections
// set its associatedDomain, so entries read after them carry that value.
// Belongs to the compiling thread.
#ifndef VELA_COMPILER_LIST_SOURCE_READER_H_
#define VELA_COMPILER_LIST_SOURCE_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compiler/rule_source.h"
#include "dataobjects/configuration.h"

namespace vela {

// Whether `tag` (lower-cased, as TagLine gives it) is one of the td lines of
// Identifiers.xml that name the target of the entry just read.
inline bool IsTargetTag(std::string_view tag) {
  if (tag.size() == 4) return tag == "<td>";
  return tag.size() == 5 && (tag == "<tdf>" || tag == "<td/>");
}

// Reads text[0, size) (stopping at a byte 0) line by line into
// *configuration, pausing by the rule of LinePause(pauseMs, lineBudget).
// False when text, context or configuration is null, and when a list refuses
// a line's entry (a limit of the format, or the list is at kMaxListEntries):
// the reading stops at that line, and context->error and context->errorLine
// say why and where. True otherwise, also for an empty text. Reports nothing
// of its own.
bool ReadListSource(ReaderContext* context, const char* text, size_t size, SourceKind kind,
                    Configuration* configuration, int32_t pauseMs, int32_t lineBudget);

}  // namespace vela

#endif  // VELA_COMPILER_LIST_SOURCE_READER_H_
