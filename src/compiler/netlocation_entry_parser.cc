/*
 * Parses into a copy of the entry's range and stores it back only when ParseNetworkRange returns
 * 0.
 */
#include "compiler/netlocation_entry_parser.h"

namespace vela {

void SetNetworkRange(std::string_view value, NetLocationEntry* entry) {
  NetworkRange range{entry->rangeStart, entry->rangeEnd};
  if (ParseNetworkRange(value, &range) == 0) {
    entry->rangeStart = range.rangeStart;
    entry->rangeEnd = range.rangeEnd;
  }
}

}  // namespace vela
