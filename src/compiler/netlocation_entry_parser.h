// The net-location entry parser: turns a line's tag and value into the
// working entry when the tag is one of "<domain>", "<url>", "<furl>",
// "<hostname>" and "<network>" (compared byte for byte; ParseTagLine has
// already lower-cased it).
#ifndef VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_
#define VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_

#include <string_view>

#include "dataobjects/netlocations.h"

namespace vela {

// Sets the type and, for the four text tags, the value (DecodeTagValue of
// `value`); for "<network>" the range (ParseNetworkRange of `value`; a value
// it refuses leaves the range as it was) and not the value. No other field is
// touched. Returns `entry`, or nullptr for any other tag (entry untouched).
NetLocationEntry* ParseNetLocationEntry(std::string_view tag, std::string_view value,
                                        NetLocationEntry* entry);

}  // namespace vela

#endif  // VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_
