// The net-location entry parser: turns a line's tag and value into the
// working entry when the tag is one of "<domain>", "<url>", "<furl>",
// "<hostname>" and "<network>" (compared byte for byte; TagLine has already
// lower-cased it). Inline: every line of a list source asks.
#ifndef VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_
#define VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_

#include <cstdint>
#include <string_view>

#include "dataobjects/netlocations.h"
#include "text/string_utilities.h"

namespace vela {

// The range of a "<network>" line (ParseNetworkRange of `value`) into the
// entry; a value that ParseNetworkRange refuses leaves the range as it was.
void SetNetworkRange(std::string_view value, NetLocationEntry* entry);

// Sets the type and, for the four text tags, the value (DecodeTagValue of
// `value`); for "<network>" the range (SetNetworkRange) and not the value. No
// other field is touched. Returns `entry`, or nullptr for any other tag
// (entry untouched).
[[gnu::always_inline]] inline NetLocationEntry* ParseNetLocationEntry(std::string_view tag, std::string_view value,
                                               NetLocationEntry* entry) {
  // Told apart by length first.
  uint32_t type = 0;
  switch (tag.size()) {
    case 5:
      if (tag != "<url>") return nullptr;
      type = kNetLocationUrl;
      break;
    case 6:
      if (tag != "<furl>") return nullptr;
      type = kNetLocationFullUrl;
      break;
    case 8:
      if (tag != "<domain>") return nullptr;
      type = kNetLocationDomain;
      break;
    case 9:
      if (tag != "<network>") return nullptr;
      entry->type = kNetLocationNetwork;
      SetNetworkRange(value, entry);
      return entry;
    case 10:
      if (tag != "<hostname>") return nullptr;
      type = kNetLocationHostname;
      break;
    default:
      return nullptr;
  }
  entry->type = type;
  DecodeTagValue(value, &entry->value);
  return entry;
}

}  // namespace vela

#endif  // VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_
