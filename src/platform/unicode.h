// UTF-8 <-> UTF-16 conversion. Invalid sequences (bad bytes, overlong forms,
// surrogates encoded in UTF-8, lone surrogates in UTF-16) become U+FFFD.
#ifndef VELA_PLATFORM_UNICODE_H_
#define VELA_PLATFORM_UNICODE_H_

#include <string>
#include <string_view>

namespace vela::platform {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace vela::platform

#endif  // VELA_PLATFORM_UNICODE_H_
