#include "text/string_utilities.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/system.h"
#include "platform/unicode.h"
#include "text/ascii.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr char16_t kSourceModule[] = u"Utilities\\StringUtilities";

// Error traces of this module.
constexpr uint16_t kUtf8ToWideFailed = 1;       // system error code
constexpr uint16_t kUtf8ToWideNoMemory = 2;     // none
constexpr uint16_t kWideToUtf8Failed = 3;       // system error code
constexpr uint16_t kWideToUtf8NoMemory = 4;     // none

// The fixed output of UnescapeUrl; reaching it fails the whole operation.
constexpr size_t kUnescapeLimit = 16384;

constexpr size_t kMaxTokenBytes = 64;
constexpr size_t kTokenCut = 16;

constexpr size_t kMaxIPv4Characters = 20;
constexpr size_t kMaxIPv4PartLength = 3;
constexpr size_t kMaxRangeBytes = 256;

std::string_view UpToZero(std::string_view text) {
  const size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

std::u16string_view UpToZero(std::u16string_view text) {
  const size_t zero = text.find(u'\0');
  return zero == std::u16string_view::npos ? text : text.substr(0, zero);
}

template <typename Char>
Char FoldAscii(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// ASCII (1 to 0x7F) converts unit for unit. Each returns false, with *out
// in an unspecified state, when the text holds anything else.
bool WidenAscii(std::string_view text, std::u16string* out) {
  out->resize(text.size());
  return WidenAsciiPrefix(text.data(), text.size(), out->data(), false) == text.size();
}

bool NarrowAscii(std::u16string_view text, std::string* out) {
  out->resize(text.size());
  return NarrowAsciiPrefix(text.data(), text.size(), out->data(), false) == text.size();
}

// A value that decodes to itself, widened into *out: ASCII without a zero
// byte, a "%" or a "&" (so there is no escape and no numeric reference to
// undo). False, with *out in an unspecified state, for any other value.
bool WidenPlainValue(std::string_view text, std::u16string* out) {
  out->resize(text.size());
  return WidenAsciiPrefix(text.data(), text.size(), out->data(), true) == text.size();
}

// Percent escapes of the UTF-8 form; may throw on allocation failure.
bool UnescapeUrlUnguarded(std::u16string_view text, std::u16string* out) {
  const std::string bytes = WideToUtf8(text);
  if (bytes.empty()) return false;
  char unescaped[kUnescapeLimit];
  size_t length = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char byte = bytes[i];
    if (byte == '%') {
      if (bytes.size() - i < 3) return false;
      const int high = HexValue(bytes[i + 1]);
      const int low = HexValue(bytes[i + 2]);
      if (high < 0 || low < 0) return false;
      byte = static_cast<char>(high * 16 + low);
      if (byte == '\0') return false;
      i += 2;
    }
    unescaped[length++] = byte;
    if (length >= kUnescapeLimit) return false;
  }
  std::u16string result = Utf8ToWide(std::string_view(unescaped, length));
  if (result.empty()) return false;
  *out = std::move(result);
  return true;
}

bool IsDecimalDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The value of the digits as the C library's wide atoi gives it, saturated
// above the largest code unit since anything larger is refused anyway.
uint32_t DigitsValue(std::u16string_view digits) {
  uint32_t value = 0;
  for (char16_t c : digits) {
    value = value * 10 + static_cast<uint32_t>(c - u'0');
    if (value > 0xFFFF) return 0x10000;
  }
  return value;
}

// One pass, compacting in place: s[0, w) is the decoded text so far, which
// the scan never looks at again, and s[r, n) the text still to scan. A
// reference s[q, end] is at least four characters long, so its code unit can
// be put back at s[end] and the scan resumed there, where a decoded "&" may
// start a new reference. The string is as long as w + (n - r), so the rule
// that a reference beginning in the last four characters is never decoded
// reads q + 4 >= n at any point of the scan.
void DecodeNumericRefsUnguarded(std::u16string* text) {
  std::u16string& s = *text;
  const size_t n = s.size();
  size_t w = 0;
  size_t r = 0;
  // Keeps s[r, to) as decoded text.
  auto keep = [&](size_t to) {
    if (w != r) std::char_traits<char16_t>::move(&s[w], &s[r], to - r);
    w += to - r;
    r = to;
  };
  for (size_t q = s.find(u"&#", r); q != std::u16string::npos; q = s.find(u"&#", r)) {
    if (q + 4 >= n) break;
    size_t end = q + 2;
    while (end < n && IsDecimalDigit(s[end])) ++end;
    if (end < n && s[end] == u';') {
      const uint32_t value = DigitsValue(std::u16string_view(s).substr(q + 2, end - q - 2));
      if (value != 0 && value <= 0xFFFF) {
        keep(q);
        s[end] = static_cast<char16_t>(value);
        r = end;
        continue;
      }
    }
    // Passed over: the scan goes on after the "&".
    keep(q + 1);
  }
  keep(n);
  s.resize(w);
}

bool IsPunctuation(char16_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// The word being collected by TokenisePhrase; each finished record goes to
// `emit` (called directly: a phrase makes a record every few characters).
// The bytes lie in a fixed array: a token keeps at most kMaxTokenBytes.
template <typename Emit>
class TokenBuilder {
 public:
  explicit TokenBuilder(Emit& emit) : emit_(emit) {}

  void Append(std::string_view utf8, size_t index) {
    if (characters_ == 0) start_ = index;
    if (size_ + utf8.size() <= kMaxTokenBytes) {
      std::memcpy(bytes_ + size_, utf8.data(), utf8.size());
      size_ += utf8.size();
    }
    ++characters_;
    if (characters_ >= kTokenCut) Flush();
  }

  // An ASCII unit, already folded: nearly every character of a phrase.
  void AppendByte(char byte, size_t index) {
    if (characters_ == 0) start_ = index;
    if (size_ < kMaxTokenBytes) bytes_[size_++] = byte;
    ++characters_;
    if (characters_ >= kTokenCut) Flush();
  }

  // A token of its own: whatever is being collected ends first.
  void Single(std::string_view bytes, size_t index) {
    Flush();
    Append(bytes, index);
    Flush();
  }

  void Flush() {
    if (size_ != 0) emit_(TokenRecord{CityHash64(bytes_, size_), start_, static_cast<uint8_t>(characters_)});
    size_ = 0;
    characters_ = 0;
  }

 private:
  Emit& emit_;
  char bytes_[kMaxTokenBytes];
  size_t size_ = 0;
  size_t characters_ = 0;
  uint64_t start_ = 0;
};

std::string UnitToUtf8(char16_t c) { return platform::Utf16ToUtf8(std::u16string_view(&c, 1)); }

// TokenisePhrase's handling of one character.
template <typename Builder>
void TokeniseCharacter(char16_t c, size_t index, Builder* token) {
  if (c > 0xFFEF || c == 0x2026) {
    token->Single(UnitToUtf8(c), index);
  } else if (c < 0x21) {
    token->Flush();
  } else if (c == 0x00A9 || c == 0x00AE) {
    // Copyright and registered signs stand as their single Latin-1 byte.
    const char byte = static_cast<char>(c);
    token->Single(std::string_view(&byte, 1), index);
  } else if (IsPunctuation(c)) {
    const char byte = static_cast<char>(c);
    token->Single(std::string_view(&byte, 1), index);
  } else if (const char16_t folded = FoldAscii(c); folded < 0x80) {
    // An ASCII unit is its own UTF-8 byte: nearly every character of a
    // phrase, so it takes no conversion and no string of its own.
    token->AppendByte(static_cast<char>(folded), index);
  } else {
    token->Append(UnitToUtf8(folded), index);
  }
}

}  // namespace

std::u16string Utf8ToWide(const char* text) {
  if (text == nullptr) return {};
  return Utf8ToWide(std::string_view(text));
}

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string wide;
  Utf8ToWide(text, &wide);
  return wide;
}

namespace {

// Utf8ToWide of a text that is not ASCII or not within the string's
// capacity. Apart, so that the common case costs its caller little.
[[gnu::noinline]] void Utf8ToWideAnyText(std::string_view text, std::u16string* out) {
  text = UpToZero(text);
  if (text.empty()) {
    out->clear();
    return;
  }
  try {
    // Resized from what it holds, not from empty: a reused string is then
    // not filled with zeros before every conversion.
    if (WidenAscii(text, out)) return;
    *out = platform::Utf8ToUtf16(text);
    if (out->empty()) trace::Error(trace::ids::kStringUtilities, kUtf8ToWideFailed,
                                   static_cast<uint32_t>(platform::LastError()));
  } catch (const std::bad_alloc&) {
    out->clear();
    trace::Error(trace::ids::kStringUtilities, kUtf8ToWideNoMemory);
  }
}

}  // namespace

void Utf8ToWide(std::string_view text, std::u16string* out) {
  // ASCII without a byte 0, nearly every text of a rule source, converts
  // unit for unit; within the string's capacity nothing can fail.
  if (text.size() <= out->capacity() && WidenAscii(text, out)) return;
  Utf8ToWideAnyText(text, out);
}

std::string WideToUtf8(const char16_t* text) {
  if (text == nullptr) return {};
  return WideToUtf8(std::u16string_view(text));
}

std::string WideToUtf8(std::u16string_view text) {
  std::string narrow;
  WideToUtf8(text, &narrow);
  return narrow;
}

void WideToUtf8(std::u16string_view text, std::string* out) {
  out->clear();
  text = UpToZero(text);
  if (text.empty()) return;
  try {
    if (NarrowAscii(text, out)) return;
    *out = platform::Utf16ToUtf8(text);
    if (out->empty()) trace::Error(trace::ids::kStringUtilities, kWideToUtf8Failed,
                                   static_cast<uint32_t>(platform::LastError()));
  } catch (const std::bad_alloc&) {
    out->clear();
    trace::Error(trace::ids::kStringUtilities, kWideToUtf8NoMemory);
  }
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = FoldAscii(c);
  return lower;
}

std::u16string LowerWide(std::u16string_view text) {
  std::u16string lower(text);
  for (char16_t& c : lower) c = FoldAscii(c);
  return lower;
}

std::u16string DecodeTagValue(std::string_view tagText) {
  std::u16string value;
  DecodeTagValue(tagText, &value);
  return value;
}

namespace {

// DecodeTagValue of a value that is not plain or not within the string's
// capacity; apart, as Utf8ToWideAnyText.
[[gnu::noinline]] void DecodeAnyTagValue(std::string_view tagText, std::u16string* value) {
  trace::ExceptionRecord record;
  bool slowPath = false;
  const bool completed =
      trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic, [&] {
    // The string is resized from what it holds (see Utf8ToWide).
    if (WidenPlainValue(tagText, value)) return;
    slowPath = true;
    Utf8ToWide(tagText, value);
    std::u16string unescaped;
    if (UnescapeUrlUnguarded(*value, &unescaped)) *value = std::move(unescaped);
    DecodeNumericRefsUnguarded(value);
  });
  // Out of memory before anything was decoded: the old contents must not pass
  // for the value.
  if (!completed && !slowPath) value->clear();
}

}  // namespace

void DecodeTagValue(std::string_view tagText, std::u16string* value) {
  // Most values are plain ASCII: nothing to unescape, no reference. Within
  // the string's capacity the widening cannot fail and needs no guard.
  if (tagText.size() <= value->capacity() && WidenPlainValue(tagText, value)) return;
  DecodeAnyTagValue(tagText, value);
}

bool DecodePlainTagValue(std::string_view tagText, std::u16string* value, char* lowered) {
  if (tagText.size() > value->capacity()) return false;
  value->resize(tagText.size());
  return WidenFoldAsciiPrefix(tagText.data(), tagText.size(), value->data(), lowered, true) ==
         tagText.size();
}

bool UnescapeUrl(std::u16string_view text, std::u16string* out) {
  bool ok = false;
  trace::ExceptionRecord record;
  trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic,
                         [&] { ok = UnescapeUrlUnguarded(text, out); });
  return ok;
}

void DecodeNumericRefs(std::u16string* text) {
  trace::ExceptionRecord record;
  trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic,
                         [&] { DecodeNumericRefsUnguarded(text); });
}

size_t SplitOnChar(std::u16string_view text, char16_t separator,
                   std::vector<std::u16string>* out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::u16string_view::npos) end = text.size();
    if (end > start) out->emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out->size();
}

size_t SplitDomainLabels(std::string_view text, std::vector<std::string>* out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out->emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out->size();
}

TokenBuffer::TokenBuffer(size_t textLength) {
  const size_t capacity = textLength < kMinimumCapacity ? kMinimumCapacity : textLength;
  try {
    records_.reserve(capacity);
    capacity_ = capacity;
  } catch (const std::exception&) {
    capacity_ = 0;  // holds nothing
  }
}

bool TokenBuffer::Append(const TokenRecord& record) {
  if (records_.size() + 1 >= capacity_) return false;
  records_.push_back(record);  // within the reserved capacity: never reallocates
  return true;
}

namespace {

// The tokens of the text, then the terminating record, to `emit`; stops early
// once `done` says so.
template <typename Emit>
void TokeniseInto(std::u16string_view text, Emit emit, const bool& done) {
  text = UpToZero(text);
  TokenBuilder<Emit> token(emit);
  for (size_t i = 0; i < text.size() && !done; ++i) TokeniseCharacter(text[i], i, &token);
  token.Flush();
  emit(TokenRecord{0, 0, 0});
}

}  // namespace

void TokenisePhrase(std::u16string_view text, TokenBuffer* buffer) {
  // A full buffer drops every later record: nothing more to do.
  bool full = false;
  TokeniseInto(text, [&](const TokenRecord& r) { full = !buffer->Append(r) || full; }, full);
}

void VisitPhraseTokens(std::u16string_view text,
                       const std::function<bool(const TokenRecord&)>& visit) {
  // What a TokenBuffer made for the whole text keeps: capacity - 1 records.
  const size_t keep = std::max(text.size(), TokenBuffer::kMinimumCapacity) - 1;
  size_t kept = 0;
  bool done = false;
  TokeniseInto(text, [&](const TokenRecord& r) {
    if (done) return;
    if (!visit(r)) {
      done = true;
      return;
    }
    done = ++kept >= keep;
  }, done);
}

uint32_t ParseIPv4(std::u16string_view text) {
  text = UpToZero(text);
  if (text.empty() || text.size() > kMaxIPv4Characters) return 0;
  std::vector<std::string> parts;
  if (SplitDomainLabels(WideToUtf8(text), &parts) != 4) return 0;
  uint32_t address = 0;
  int shift = 24;
  for (const std::string& part : parts) {
    if (part.size() > kMaxIPv4PartLength) return 0;
    // No range check: a part above 255 carries into the byte to its left
    // (1.2.3.256 is 1.2.4.0); the top part's excess is lost.
    address += static_cast<uint32_t>(std::atoi(part.c_str())) << shift;
    shift -= 8;
  }
  return address;
}

int ParseNetworkRange(std::string_view text, NetworkRange* range) {
  text = UpToZero(text);
  if (text.size() >= kMaxRangeBytes) return 1;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return 1;
  const uint32_t start = ParseIPv4(Utf8ToWide(text.substr(0, slash)));
  const uint32_t mask = ParseIPv4(Utf8ToWide(text.substr(slash + 1)));
  range->rangeStart = start;
  range->rangeEnd = start + ~mask;  // modulo 2^32
  return 0;
}

}  // namespace vela
