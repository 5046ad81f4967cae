#include "compiler/netlocation_entry_parser.h"

#include "text/string_utilities.h"

namespace vela {

namespace {

// The text tags and the entry type each one gives.
bool TextTagType(std::string_view tag, uint32_t* type) {
  if (tag == "<url>") {
    *type = kNetLocationUrl;
  } else if (tag == "<furl>") {
    *type = kNetLocationFullUrl;
  } else if (tag == "<domain>") {
    *type = kNetLocationDomain;
  } else if (tag == "<hostname>") {
    *type = kNetLocationHostname;
  } else {
    return false;
  }
  return true;
}

}  // namespace

NetLocationEntry* ParseNetLocationEntry(std::string_view tag, std::string_view value,
                                        NetLocationEntry* entry) {
  uint32_t type = 0;
  if (TextTagType(tag, &type)) {
    entry->type = type;
    DecodeTagValue(value, &entry->value);
    return entry;
  }
  if (tag == "<network>") {
    entry->type = kNetLocationNetwork;
    NetworkRange range{entry->rangeStart, entry->rangeEnd};
    if (ParseNetworkRange(value, &range) == 0) {
      entry->rangeStart = range.rangeStart;
      entry->rangeEnd = range.rangeEnd;
    }
    return entry;
  }
  return nullptr;
}

}  // namespace vela
