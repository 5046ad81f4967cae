// The tag reader of Resources.xml: one setting per line.
#ifndef VELA_COMPILER_RESOURCES_READER_H_
#define VELA_COMPILER_RESOURCES_READER_H_

#include <string_view>

#include "dataobjects/resources.h"

namespace vela {

// Sets the field of *resources whose tag equals `tag` (already lower-cased,
// brackets included, as ParseTagLine gives it); other tags are ignored.
// Strings: `value` decoded from UTF-8 (no entity decoding). Integers: atoi
// of `value`, saturated to the 32-bit range. Booleans: become true when the
// ASCII-lower-cased value is exactly "true" or "1"; any other value leaves
// them as they were.
void ReadResourcesTag(std::string_view tag, std::string_view value, Resources* resources);

// Whether ReadResourcesTag sets a field for `tag`.
bool IsResourcesTag(std::string_view tag);

}  // namespace vela

#endif  // VELA_COMPILER_RESOURCES_READER_H_
