#include "compiler/netlocation_entry_parser.h"

#include "text/string_utilities.h"

namespace vela {

namespace {

// The text tags and the entry type each one gives; told apart by length
// first, since every line of a list source asks.
bool TextTagType(std::string_view tag, uint32_t* type) {
  switch (tag.size()) {
    case 5:
      *type = kNetLocationUrl;
      return tag == "<url>";
    case 6:
      *type = kNetLocationFullUrl;
      return tag == "<furl>";
    case 8:
      *type = kNetLocationDomain;
      return tag == "<domain>";
    case 10:
      *type = kNetLocationHostname;
      return tag == "<hostname>";
    default:
      return false;
  }
}

// The range of a "<network>" line; one that ParseNetworkRange refuses leaves
// the entry's range as it was.
[[gnu::noinline]] void SetNetworkRange(std::string_view value, NetLocationEntry* entry) {
  NetworkRange range{entry->rangeStart, entry->rangeEnd};
  if (ParseNetworkRange(value, &range) == 0) {
    entry->rangeStart = range.rangeStart;
    entry->rangeEnd = range.rangeEnd;
  }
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
    SetNetworkRange(value, entry);
    return entry;
  }
  return nullptr;
}

}  // namespace vela
