// The net-location entry parser: turns a line's tag and value into the
// working entry when the tag is one of "<domain>", "<url>", "<furl>",
// "<hostname>" and "<network>" (compared byte for byte; TagLine has already
// lower-cased it). Inline: every line of a list source asks.
#ifndef VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_
#define VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dataobjects/netlocations.h"
#include "text/string_utilities.h"

namespace vela {

// The range of a "<network>" line (ParseNetworkRange of `value`) into the
// entry; a value that ParseNetworkRange refuses leaves the range as it was.
void SetNetworkRange(std::string_view value, NetLocationEntry* entry);

// The normalised text of the value a text line has just decoded (the
// lower-cased bytes that NetLocations::AddNormalised takes), when the line
// gave it at hand: set for a value that decodes to itself (ASCII without 0,
// "%" or "&") and fits `bytes`, cleared for any other entry line. A list
// reader keeps one for the length of a reading.
struct NormalisedValue {
  static constexpr size_t kBytes = 1024;
  bool valid = false;
  size_t size = 0;
  char bytes[kBytes];

  std::string_view view() const { return std::string_view(bytes, size); }
};

// DecodeTagValue of `value` into *out, and its normalised text into
// *normalised when the value is plain (DecodePlainTagValue): one pass over
// the bytes widens and lowers them. Anything else goes the general way.
[[gnu::always_inline]] inline void DecodeEntryValue(std::string_view value, std::u16string* out,
                                                    NormalisedValue* normalised) {
  if (value.size() <= NormalisedValue::kBytes &&
      DecodePlainTagValue(value, out, normalised->bytes)) {
    normalised->valid = true;
    normalised->size = value.size();
    return;
  }
  normalised->valid = false;
  DecodeTagValue(value, out);
}

// Sets the type and, for the four text tags, the value (DecodeTagValue of
// `value`); for "<network>" the range (SetNetworkRange) and not the value. No
// other field is touched. Returns `entry`, or nullptr for any other tag
// (entry untouched). With `normalised`, the value's normalised text as
// DecodeEntryValue gives it (invalid after a network line).
[[gnu::always_inline]] inline NetLocationEntry* ParseNetLocationEntry(
    std::string_view tag, std::string_view value, NetLocationEntry* entry,
    NormalisedValue* normalised = nullptr) {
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
      if (normalised != nullptr) normalised->valid = false;
      return entry;
    case 10:
      if (tag != "<hostname>") return nullptr;
      type = kNetLocationHostname;
      break;
    default:
      return nullptr;
  }
  entry->type = type;
  if (normalised != nullptr) {
    DecodeEntryValue(value, &entry->value, normalised);
  } else {
    DecodeTagValue(value, &entry->value);
  }
  return entry;
}

}  // namespace vela

#endif  // VELA_COMPILER_NETLOCATION_ENTRY_PARSER_H_
