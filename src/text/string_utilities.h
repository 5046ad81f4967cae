// Text and URL utilities shared by the rule-source readers and the data
// objects: UTF-8 <-> UTF-16 conversion, ASCII folding, the tag-value decoder
// (percent escapes, then numeric character references), splitters, the phrase
// tokeniser of the word searches and the IPv4 / network-range parsers.
//
// Free functions without state, callable from any thread. Problems are
// reported as error-level traces (module trace::ids::kStringUtilities); none
// of them throws to its caller.
#ifndef VELA_TEXT_STRING_UTILITIES_H_
#define VELA_TEXT_STRING_UTILITIES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "text/city_hash.h"

namespace vela {

// Converts UTF-8 up to the first zero byte (or the end); invalid sequences
// become U+FFFD. Null or empty input gives an empty string; a failed
// conversion traces and gives an empty string.
std::u16string Utf8ToWide(const char* text);
std::u16string Utf8ToWide(std::string_view text);
// The same into *out, reusing its storage.
void Utf8ToWide(std::string_view text, std::u16string* out);

// Converts UTF-16 up to the first zero unit (or the end) to UTF-8; a lone
// surrogate becomes U+FFFD. Null or empty input gives an empty string; a
// failed conversion traces and gives an empty string.
std::string WideToUtf8(const char16_t* text);
std::string WideToUtf8(std::u16string_view text);
// The same into *out, reusing its storage.
void WideToUtf8(std::u16string_view text, std::string* out);

// Copies with A-Z folded to a-z; every other byte or unit is kept.
std::string LowerAscii(std::string_view text);
std::u16string LowerWide(std::u16string_view text);

// The value of a tag: Utf8ToWide, then UnescapeUrl (kept only when it
// succeeds), then DecodeNumericRefs. Out of memory is reported as an
// exception record (source "Utilities\StringUtilities") and the result holds
// what was decoded so far.
std::u16string DecodeTagValue(std::string_view tagText);
// The same into *value, reusing its storage.
void DecodeTagValue(std::string_view tagText, std::u16string* value);
// DecodeTagValue of a value that decodes to itself (ASCII without 0, "%" or
// "&") and fits value's capacity, with its bytes A-Z lowered into
// lowered[0, tagText.size()) in the same pass: true. False for any other
// value, leaving *value and `lowered` in an unspecified state (DecodeTagValue
// then gives the value). Never allocates.
bool DecodePlainTagValue(std::string_view tagText, std::u16string* value, char* lowered);

// Undoes percent escapes on the UTF-8 form of `text`, all or nothing: returns
// false and leaves *out untouched when the text is empty, when a "%" is not
// followed by two hexadecimal digits, when an escape spells the byte 0, or
// when the output reaches 16384 bytes. The output bytes are read back as
// UTF-8 (invalid sequences become U+FFFD).
bool UnescapeUrl(std::u16string_view text, std::u16string* out);

// Replaces each "&#DIGITS;" with the code unit DIGITS (1 to 65535) in place,
// rescanning from the replaced position. A reference that begins in the last
// four characters of the string is never decoded.
void DecodeNumericRefs(std::u16string* text);

// Appends each maximal non-empty run of characters other than `separator` to
// *out in order; returns out->size() afterwards.
size_t SplitOnChar(std::u16string_view text, char16_t separator,
                   std::vector<std::u16string>* out);
// The same for narrow text at ".".
size_t SplitDomainLabels(std::string_view text, std::vector<std::string>* out);

// One token of a phrase.
struct TokenRecord {
  uint64_t tokenHash = 0;    // CityHash64 of the token's UTF-8 bytes
  uint64_t tokenStart = 0;   // index in the text of its first character
  uint8_t tokenLength = 0;   // characters of the text the token covers
};

// Fixed-capacity token storage for one text: capacity is the text's length
// in characters but at least 16, and it holds at most capacity - 1 records;
// a further append is dropped silently. Allocated once; never grows. If the
// allocation fails the buffer has capacity 0 and holds nothing.
class TokenBuffer {
 public:
  static constexpr size_t kMinimumCapacity = 16;
  explicit TokenBuffer(size_t textLength);

  size_t capacity() const { return capacity_; }
  size_t count() const { return records_.size(); }
  const TokenRecord& operator[](size_t i) const { return records_[i]; }
  const TokenRecord* begin() const { return records_.data(); }
  const TokenRecord* end() const { return records_.data() + records_.size(); }

  // Returns false when the record was dropped.
  bool Append(const TokenRecord& record);

 private:
  size_t capacity_ = 0;
  std::vector<TokenRecord> records_;
};

// Splits `text` (up to its first zero unit or its end) into folded word
// tokens, punctuation tokens and single-character tokens, cutting words into
// pieces of 16 characters, and appends their records followed by the
// terminating record {0, 0, 0} to *buffer.
void TokenisePhrase(std::u16string_view text, TokenBuffer* buffer);

// The records that TokenisePhrase appends to a TokenBuffer(text.size()),
// handed to visit() one by one, in order, instead of being stored: as many
// as such a buffer keeps (capacity - 1), fewer when visit returns false.
// Memory does not grow with the text.
void VisitPhraseTokens(std::u16string_view text,
                       const std::function<bool(const TokenRecord&)>& visit);

// A dotted IPv4 address as a number, first octet in the top byte; 0 for
// anything that is not four dot-separated parts of at most three characters
// (in at most 20 characters). Parts are not checked against 255: a larger
// part spills into the byte to its left.
uint32_t ParseIPv4(std::u16string_view text);

// An IPv4 range, both ends inclusive, in host order.
struct NetworkRange {
  uint32_t rangeStart = 0;
  uint32_t rangeEnd = 0;
};

// "ADDRESS/MASK" (fewer than 256 bytes): rangeStart = ParseIPv4(ADDRESS),
// rangeEnd = rangeStart + ~ParseIPv4(MASK) modulo 2^32. Returns 0 on
// success, 1 on failure with *range unchanged.
int ParseNetworkRange(std::string_view text, NetworkRange* range);

}  // namespace vela

#endif  // VELA_TEXT_STRING_UTILITIES_H_
