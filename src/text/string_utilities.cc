// Temporary: every operation reports failure until the implementation lands.
#include "text/string_utilities.h"

namespace vela {

std::u16string Utf8ToWide(const char*) { return {}; }
std::u16string Utf8ToWide(std::string_view) { return {}; }
std::string WideToUtf8(const char16_t*) { return {}; }
std::string WideToUtf8(std::u16string_view) { return {}; }
std::string LowerAscii(std::string_view) { return {}; }
std::u16string LowerWide(std::u16string_view) { return {}; }
std::u16string DecodeTagValue(std::string_view) { return {}; }
bool UnescapeUrl(std::u16string_view, std::u16string*) { return false; }
void DecodeNumericRefs(std::u16string*) {}
size_t SplitOnChar(std::u16string_view, char16_t, std::vector<std::u16string>* out) {
  return out->size();
}
size_t SplitDomainLabels(std::string_view, std::vector<std::string>* out) { return out->size(); }
TokenBuffer::TokenBuffer(size_t) {}
bool TokenBuffer::Append(const TokenRecord&) { return false; }
void TokenisePhrase(std::u16string_view, TokenBuffer*) {}
uint32_t ParseIPv4(std::u16string_view) { return 0; }
int ParseNetworkRange(std::string_view, NetworkRange*) { return 1; }

}  // namespace vela
