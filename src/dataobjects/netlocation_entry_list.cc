#include "dataobjects/netlocation_entry_list.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/memory.h"
#include "text/ascii.h"

namespace vela {

namespace {

// Blocks hold many packed entries. The first is kBlockBytes; each next one
// doubles up to kMaxSmallBlockBytes (heap blocks, small pages) until the list
// holds kSmallListBytes, then to kMaxBlockBytes (large blocks, huge pages),
// so a list of millions of entries lives in huge pages while a list of a few
// megabytes keeps no huge page that it has only begun to fill (the whole
// huge page is resident at its first write). A larger entry gets a block of
// its own size.
constexpr size_t kBlockBytes = 256 * 1024;
constexpr size_t kMaxSmallBlockBytes = platform::kLargeBlockBytes / 2;
constexpr size_t kSmallListBytes = 8 << 20;
constexpr size_t kMaxBlockBytes = 4 * platform::kLargeBlockBytes;
constexpr size_t kMaxVarintBytes = 10;

// An element is packed as a varint head and the texts associatedDomain (its
// target) and value. The head of an element of its own is even:
// type << kTypeShift, kGroupHeaderBit when isGroupHeader is 1, and
// kNumbersBit when the varints rangeStart, rangeEnd - rangeStart (modulo
// 2^32: a network's last address is near its first) and isGroupHeader follow
// it (when a range is set, or isGroupHeader is other than 0 and 1; else they
// are 0 and isGroupHeader is the bit). With kEarlierNumbersBit as well, the
// numbers are those of an element packed before it in the same block, and a
// varint distance back from this varint to where that element's numbers
// begin stands in their place: every entry that a reader's working entry
// gives after a network line carries that line's range. A reference to an
// element packed elsewhere is the head 1, the index of its block in
// borrowed_ and its offset there.
constexpr uint64_t kReferenceHead = 1;
constexpr uint64_t kNumbersBit = 2;
constexpr uint64_t kGroupHeaderBit = 4;
constexpr uint64_t kEarlierNumbersBit = 8;
constexpr unsigned kTypeShift = 4;

// A text is packed as a varint (count << kFormBits | form) and its data.
// Form 0 is ASCII, one byte a unit; form 1 is any UTF-16, two bytes a unit
// (low first). Form 2 is the same text as one packed before it in the same
// block (the target of the entries of one group or one identifier block):
// "count" is then the distance back from this varint to that text's own.
// Forms 3 (ASCII) and 4 (UTF-16) are `count` units of their own followed by
// the last units of a text packed before it in the same block (the parent
// domain that a host name shares with its target or the entry before it):
// the varints distance back and count of those units come between the
// header and the units of its own. A text that another names is of form 0,
// 1 or 2, so it is read in one piece. Every form but 0 and 1 is packed only
// where it is the shorter.
constexpr unsigned kFormBits = 3;
constexpr uint64_t kFormMask = 7;
constexpr uint64_t kAsciiForm = 0;
constexpr uint64_t kWideForm = 1;
constexpr uint64_t kEarlierForm = 2;
constexpr uint64_t kAsciiSuffixForm = 3;
constexpr uint64_t kWideSuffixForm = 4;

// A varint of three bytes or more: without a loop up to five (the offsets
// of references, the 32-bit numbers of a range, which every entry after a
// network line of a reader carries).
char* PutLongVarint(char* p, uint64_t value) {
  if (value < uint64_t{1} << 35) {
    p[0] = static_cast<char>(value | 0x80);
    p[1] = static_cast<char>(value >> 7 | 0x80);
    if (value < uint64_t{1} << 21) {
      p[2] = static_cast<char>(value >> 14);
      return p + 3;
    }
    p[2] = static_cast<char>(value >> 14 | 0x80);
    if (value < uint64_t{1} << 28) {
      p[3] = static_cast<char>(value >> 21);
      return p + 4;
    }
    p[3] = static_cast<char>(value >> 21 | 0x80);
    p[4] = static_cast<char>(value >> 28);
    return p + 5;
  }
  while (value >= 0x80) {
    *p++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  return p;
}

// Most varints of a list (heads, text headers, distances) take one or two
// bytes: those are written inline and read without a loop.
[[gnu::always_inline]] inline char* PutVarint(char* p, uint64_t value) {
  if (value < 0x80) {
    *p = static_cast<char>(value);
    return p + 1;
  }
  if (value < 0x4000) {
    p[0] = static_cast<char>(value | 0x80);
    p[1] = static_cast<char>(value >> 7);
    return p + 2;
  }
  return PutLongVarint(p, value);
}

// A distance or offset within a block, of up to three bytes mostly (the
// offset of a reference, a value's distance back to the text whose end it
// takes): those are written inline as well.
[[gnu::always_inline]] inline char* PutOffsetVarint(char* p, uint64_t value) {
  if (value < 0x4000 || value >= uint64_t{1} << 21) return PutVarint(p, value);
  p[0] = static_cast<char>(value | 0x80);
  p[1] = static_cast<char>(value >> 7 | 0x80);
  p[2] = static_cast<char>(value >> 14);
  return p + 3;
}

size_t VarintBytes(uint64_t value) {
  if (value < 0x80) return 1;
  if (value < 0x4000) return 2;
  // 1 + the number of whole 7-bit groups above the lowest.
  return 1 + static_cast<size_t>(std::bit_width(value) - 1) / 7;
}

const char* GetVarint(const char* p, uint64_t* value) {
  const uint8_t first = static_cast<uint8_t>(*p);
  if (first < 0x80) {
    *value = first;
    return p + 1;
  }
  uint64_t result = first & 0x7F;
  for (unsigned shift = 7;; shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(*++p);
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  *value = result;
  return p + 1;
}

size_t MaxTextBytes(std::u16string_view text) { return 3 * kMaxVarintBytes + text.size() * 2; }

// The units of `text` as pairs of bytes, low first.
char* PutWideUnits(char* p, std::u16string_view text) {
  for (char16_t c : text) {
    *p++ = static_cast<char>(c & 0xFF);
    *p++ = static_cast<char>(c >> 8);
  }
  return p;
}

// Whether the units of `text` are all ASCII (1 to 0x7F), narrowed to bytes
// at out when they are (else what out holds is unspecified). Most texts of
// a list (a host name's first labels, a domain, a group's name) are of eight
// to thirty-two units: those take two or four overlapping blocks inline,
// without the call.
[[gnu::always_inline]] inline bool NarrowAscii(std::u16string_view text, char* out) {
  const char16_t* const in = text.data();
  const size_t count = text.size();
#if defined(__SSE2__)
  if (count - 8 <= 8) {
    const __m128i bytes = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + count - 8)));
    // As signed bytes, ASCII without 0 is exactly those above 0; a unit
    // above 0xFF saturates to 0xFF.
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(bytes, _mm_setzero_si128())) != 0xFFFF) return false;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count - 8), _mm_srli_si128(bytes, 8));
    return true;
  }
  if (count - 17 <= 15) {
    const auto load = [](const char16_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const __m128i head = _mm_packus_epi16(load(in), load(in + 8));
    const __m128i tail = _mm_packus_epi16(load(in + count - 16), load(in + count - 8));
    const __m128i zero = _mm_setzero_si128();
    if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(head, zero), _mm_cmpgt_epi8(tail, zero))) != 0xFFFF) {
      return false;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count - 16), tail);
    return true;
  }
#endif
  return NarrowAsciiPrefix(in, count, out, false) == count;
}

// Whether the texts are equal, compared as memory (the character traits of
// char16_t compare unit by unit).
bool SameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// A run of packed units: bytes (ASCII) or pairs of bytes (UTF-16).
struct Units : entry_list_detail::PackedUnits {
  Units() = default;
  Units(const entry_list_detail::PackedUnits& u) : PackedUnits(u) {}  // NOLINT: the same run
  Units(size_t n, bool w, const char* d) : PackedUnits{d, n, w} {}

  char16_t operator[](size_t i) const {
    if (!wide) return static_cast<unsigned char>(data[i]);
    return static_cast<char16_t>(static_cast<uint8_t>(data[2 * i]) |
                                 static_cast<uint8_t>(data[2 * i + 1]) << 8);
  }
  // The last n units (n at most count).
  Units Last(size_t n) const { return Units{n, wide, data + (count - n) * (wide ? 2 : 1)}; }
  const char* end() const { return data + count * (wide ? 2 : 1); }
};

// A packed text as it is read: its units of its own, then those it takes
// from a text before it, and the bytes after its own.
struct PackedText {
  Units own;
  Units taken;
  const char* next = nullptr;

  size_t size() const { return own.count + taken.count; }
  char16_t operator[](size_t i) const { return i < own.count ? own[i] : taken[i - own.count]; }
};

PackedText ReadText(const char* p) {
  uint64_t header = 0;
  const char* after = GetVarint(p, &header);
  const uint64_t form = header & kFormMask;
  const size_t count = static_cast<size_t>(header >> kFormBits);
  PackedText text;
  if (form == kEarlierForm) {
    text = ReadText(p - count);
    text.next = after;
    return text;
  }
  if (form == kAsciiSuffixForm || form == kWideSuffixForm) {
    uint64_t distance = 0;
    uint64_t taken = 0;
    after = GetVarint(GetVarint(after, &distance), &taken);
    text.taken = ReadText(p - distance).own.Last(static_cast<size_t>(taken));
  }
  text.own = Units{count, form == kWideForm || form == kWideSuffixForm, after};
  text.next = text.own.end();
  return text;
}

const char* GetText(const char* p, std::u16string* out) {
  const PackedText text = ReadText(p);
  out->resize(text.size());
  char16_t* to = out->data();
  for (size_t i = 0; i < text.own.count; ++i) *to++ = text.own[i];
  for (size_t i = 0; i < text.taken.count; ++i) *to++ = text.taken[i];
  return text.next;
}

uint32_t GetNumber(const char** p) {
  uint64_t value = 0;
  *p = GetVarint(*p, &value);
  return static_cast<uint32_t>(value);
}

// Whether units[0, count) equal the ASCII bytes[0, count), inline: the
// comparisons with the element packed last take a few dozen units each.
[[gnu::always_inline]] inline bool EqualsPackedAscii(const char16_t* units, const char* bytes, size_t count) {
#if defined(__SSE2__)
  if (count >= 8) {
    // Eight at a time; the last eight together, overlapping.
    const auto equalEight = [&](size_t at) {
      const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + at)),
                                          _mm_setzero_si128());
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
      return _mm_movemask_epi8(_mm_cmpeq_epi16(u, b)) == 0xFFFF;
    };
    for (size_t i = 0; count - i > 8; i += 8) {
      if (!equalEight(i)) return false;
    }
    return equalEight(count - 8);
  }
#endif
  for (size_t i = 0; i < count; ++i) {
    if (units[i] != static_cast<unsigned char>(bytes[i])) return false;
  }
  return true;
}

// Whether the run holds `text`.
[[gnu::always_inline]] inline bool UnitsEqual(const entry_list_detail::PackedUnits& units,
                                              std::u16string_view text) {
  if (units.count != text.size()) return false;
  if (!units.wide) return EqualsPackedAscii(text.data(), units.data, text.size());
  const Units wide(units);
  for (size_t i = 0; i < text.size(); ++i) {
    if (wide[i] != text[i]) return false;
  }
  return true;
}

bool NeedsNumbers(const NetLocationEntry& entry) {
  return entry.rangeStart != 0 || entry.rangeEnd != 0 || entry.isGroupHeader > 1;
}

uint64_t HeadOf(const NetLocationEntry& entry) {
  uint64_t head = static_cast<uint64_t>(entry.type) << kTypeShift;
  if (NeedsNumbers(entry)) return head | kNumbersBit;
  return entry.isGroupHeader == 1 ? head | kGroupHeaderBit : head;
}

// How far the element packed last (`packed`, not a reference) matches
// `entry` of head `head`: its head and numbers differ, or they match and
// its target differs, or its target matches too (and its value differs),
// or it is the entry.
enum class Match { kHead, kTargetDiffers, kTargetMatches, kWhole };

template <typename Recent>
Match RecentMatch(const Recent& packed, const NetLocationEntry& entry, uint64_t head) {
  if (packed.head != head) return Match::kHead;
  if ((head & kNumbersBit) != 0 &&
      (packed.rangeStart != entry.rangeStart || packed.rangeEnd != entry.rangeEnd ||
       packed.isGroupHeader != entry.isGroupHeader)) {
    return Match::kHead;
  }
  if (!UnitsEqual(packed.target, entry.associatedDomain)) return Match::kTargetDiffers;
  const std::u16string_view value = entry.value;
  const size_t own = packed.value.count;
  if (own + packed.valueTaken.count != value.size() || !UnitsEqual(packed.value, value.substr(0, own)) ||
      !UnitsEqual(packed.valueTaken, value.substr(own))) {
    return Match::kTargetMatches;
  }
  return Match::kWhole;
}

// The element packed at p (not a reference) into *out; the end of its bytes.
const char* GetElement(const char* p, NetLocationEntry* out) {
  uint64_t head = 0;
  p = GetVarint(p, &head);
  out->type = static_cast<uint32_t>(head >> kTypeShift);
  if ((head & kNumbersBit) != 0) {
    const char* numbers = p;
    if ((head & kEarlierNumbersBit) != 0) {
      uint64_t distance = 0;
      p = GetVarint(p, &distance);
      numbers -= distance;
    }
    out->rangeStart = GetNumber(&numbers);
    out->rangeEnd = out->rangeStart + GetNumber(&numbers);
    out->isGroupHeader = GetNumber(&numbers);
    if ((head & kEarlierNumbersBit) == 0) p = numbers;
  } else {
    out->rangeStart = 0;
    out->rangeEnd = 0;
    out->isGroupHeader = (head & kGroupHeaderBit) != 0 ? 1 : 0;
  }
  p = GetText(p, &out->associatedDomain);
  return GetText(p, &out->value);
}

const char* SkipVarint(const char* p) {
  while (static_cast<uint8_t>(*p) >= 0x80) ++p;
  return p + 1;
}

// The end of the bytes of the element packed at p (not a reference).
const char* SkipElement(const char* p) {
  uint64_t head = 0;
  p = GetVarint(p, &head);
  if ((head & kNumbersBit) != 0) {
    const int varints = (head & kEarlierNumbersBit) != 0 ? 1 : 3;
    for (int i = 0; i < varints; ++i) p = SkipVarint(p);
  }
  for (int i = 0; i < 2; ++i) {
    uint64_t header = 0;
    p = GetVarint(p, &header);
    const uint64_t form = header & kFormMask;
    if (form == kEarlierForm) continue;
    if (form == kAsciiSuffixForm || form == kWideSuffixForm) p = SkipVarint(SkipVarint(p));
    const bool wide = form == kWideForm || form == kWideSuffixForm;
    p += (wide ? 2 : 1) * (header >> kFormBits);
  }
  return p;
}

// The serial of the next element a thread packs of its own after the one
// of `serial` (0 before its first): unique in the process, whichever thread
// packs it, as each thread takes its serials from a range of its own.
constexpr uint64_t kSerialRange = uint64_t{1} << 32;

[[gnu::noinline]] uint64_t FirstSerialOfRange() {
  static std::atomic<uint64_t> ranges{0};
  return (ranges.fetch_add(1, std::memory_order_relaxed) + 1) * kSerialRange + 1;
}

[[gnu::always_inline]] inline uint64_t NextSerial(uint64_t serial) {
  if ((serial + 1) % kSerialRange > 1) return serial + 1;
  return FirstSerialOfRange();
}

}  // namespace

NetLocationEntryList::Recent& NetLocationEntryList::RecentPack() {
  thread_local Recent recent;
  return recent;
}

NetLocationEntryList::~NetLocationEntryList() { ForgetRecent(); }

void NetLocationEntryList::ForgetRecent() noexcept {
  Recent& recent = RecentPack();
  if (recent.block == nullptr) return;
  for (const auto& block : blocks_) {
    if (recent.block == block.get()) {
      recent.block = nullptr;
      return;
    }
  }
}

NetLocationEntryList::NetLocationEntryList(const NetLocationEntryList& other) { *this = other; }

NetLocationEntryList& NetLocationEntryList::operator=(const NetLocationEntryList& other) {
  if (this == &other) return *this;
  clear();
  for (NetLocationEntry entry : other) push_back(entry);
  return *this;
}

NetLocationEntryList::NetLocationEntryList(NetLocationEntryList&& other) noexcept {
  *this = std::move(other);
}

NetLocationEntryList& NetLocationEntryList::operator=(NetLocationEntryList&& other) noexcept {
  if (this == &other) return *this;
  ForgetRecent();
  // The blocks move as they are: what points into them stays valid.
  blocks_ = std::move(other.blocks_);
  borrowed_ = std::move(other.borrowed_);
  marks_ = std::move(other.marks_);
  packedCount_ = std::exchange(other.packedCount_, 0);
  skipped_ = std::move(other.skipped_);
  tail_ = std::exchange(other.tail_, nullptr);
  targetAt_ = std::exchange(other.targetAt_, kNoText);
  target_ = other.target_;
  valueAt_ = std::exchange(other.valueAt_, kNoText);
  value_ = other.value_;
  numbersAt_ = std::exchange(other.numbersAt_, kNoText);
  numbers_ = other.numbers_;
  last_ = std::move(other.last_);
  hasLast_ = std::exchange(other.hasLast_, false);
  lastPackedAs_ = std::exchange(other.lastPackedAs_, 0);
  other.clear();
  return *this;
}

void NetLocationEntryList::clear() {
  ForgetRecent();
  blocks_.clear();
  borrowed_.clear();
  marks_.clear();
  packedCount_ = 0;
  skipped_.clear();
  tail_ = nullptr;
  targetAt_ = kNoText;
  valueAt_ = kNoText;
  numbersAt_ = kNoText;
  last_ = NetLocationEntry();
  hasLast_ = false;
  lastPackedAs_ = 0;
}

void NetLocationEntryList::AddBlock(size_t bytes) {
  size_t held = 0;
  for (const auto& b : blocks_) held += b->bytes.size();
  const size_t last = blocks_.empty() ? kBlockBytes / 2 : blocks_.back()->bytes.size();
  const size_t grown = held < kSmallListBytes
                           ? std::min(kMaxSmallBlockBytes, std::max(kBlockBytes, 2 * last))
                           : std::min(kMaxBlockBytes, std::max(platform::kLargeBlockBytes, 2 * last));
  auto block = std::make_shared<Block>();
  if (!block->bytes.Allocate(std::max(grown, bytes))) throw std::bad_alloc();
  blocks_.push_back(std::move(block));
  tail_ = blocks_.back().get();
  targetAt_ = kNoText;  // a reference never leaves its block
  valueAt_ = kNoText;
  numbersAt_ = kNoText;
}

[[gnu::always_inline]] inline char* NetLocationEntryList::PutOwnText(char* p, std::u16string_view text,
                                                                   PackedUnits* units) {
  // The two forms' headers differ only in their lowest bit, so the header
  // is the same size whichever form the text takes.
  char* const data = PutVarint(p, static_cast<uint64_t>(text.size()) << kFormBits | kAsciiForm);
  *units = PackedUnits{data, text.size(), false};
  // An empty text (the target of an entry without one) has nothing to narrow.
  if (text.empty() || NarrowAscii(text, data)) {
    return data + text.size();
  }
  PutVarint(p, static_cast<uint64_t>(text.size()) << kFormBits | kWideForm);
  units->wide = true;
  return PutWideUnits(data, text);
}

[[gnu::always_inline]] inline char* NetLocationEntryList::PutTarget(const Block& block, char* p,
                                                                  std::u16string_view text, TargetKnown known) {
  const size_t here = static_cast<size_t>(p - block.bytes.data());
  if (targetAt_ != kNoText && known != TargetKnown::kDiffers) {
    const uint64_t header = static_cast<uint64_t>(here - targetAt_) << kFormBits | kEarlierForm;
    // Written before it is weighed; a text of its own overwrites it. A
    // header no longer than the text's units is the shorter whatever the
    // text's own header.
    char* const end = PutVarint(p, header);
    const size_t bytes = static_cast<size_t>(end - p);
    if (bytes <= text.size() || bytes < VarintBytes(text.size() << kFormBits) + text.size()) {
      if (known == TargetKnown::kMatches || UnitsEqual(target_, text)) return end;
    }
  }
  targetAt_ = here;
  return PutOwnText(p, text, &target_);
}

namespace {

#if defined(__SSE2__)
// How many of the eight units that end at `a` and `b` (the last sixteen
// bytes of each), equal unit for unit, come after the last that differs.
size_t EqualAtEnd(__m128i a, __m128i b) {
  const unsigned differ = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(a, b))) ^ 0xFFFFu;
  if (differ == 0) return 8;
  return (16 - static_cast<size_t>(std::bit_width(differ))) / 2;
}
#endif

// How many units `a` and `b` end with in common.
size_t CommonEnd(std::u16string_view a, std::u16string_view b) {
  const size_t most = std::min(a.size(), b.size());
  // Most texts differ in their last unit.
  if (most == 0 || a.back() != b.back()) return 0;
  size_t n = 0;
#if defined(__SSE2__)
  // Eight units at a time from the end.
  for (; n + 8 <= most; n += 8) {
    const size_t equal =
        EqualAtEnd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + a.size() - n - 8)),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + b.size() - n - 8)));
    if (equal != 8) return n + equal;
  }
#endif
  while (n < most && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  return n;
}

// How many units `text` ends with in common with the run `units`.
size_t CommonEnd(std::u16string_view text, const Units& units) {
  const size_t most = std::min(units.count, text.size());
  if (!units.wide) {
    const char* const data = units.data;
    const size_t count = units.count;
    if (most == 0 || text.back() != static_cast<unsigned char>(data[count - 1])) return 0;
    size_t n = 0;
#if defined(__SSE2__)
    // Eight units at a time from the end, the bytes widened to units.
    for (; n + 8 <= most; n += 8) {
      const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + count - n - 8));
      const size_t equal =
          EqualAtEnd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + text.size() - n - 8)),
                     _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
      if (equal != 8) return n + equal;
    }
#endif
    while (n < most && text[text.size() - 1 - n] == static_cast<unsigned char>(data[count - 1 - n])) ++n;
    return n;
  }
  size_t n = 0;
  while (n < most && text[text.size() - 1 - n] == units[units.count - 1 - n]) ++n;
  return n;
}

}  // namespace

[[gnu::always_inline]] inline char* NetLocationEntryList::PutValue(const Block& block, char* p,
                                                                 std::u16string_view text, std::u16string_view target,
                                                                 size_t targetAt, Recent* packed) {
  const size_t here = static_cast<size_t>(p - block.bytes.data());
  packed->valueTaken = PackedUnits();
  // The element's own target, when the value is that text (a group's
  // header) or ends as it does; else the end it shares with the value
  // before it.
  const uint64_t wholeBytes = VarintBytes(text.size() << kFormBits) + text.size();
  if (SameText(text, target)) {
    const uint64_t header = static_cast<uint64_t>(here - targetAt) << kFormBits | kEarlierForm;
    if (VarintBytes(header) < wholeBytes) {
      packed->value = target_;
      return PutVarint(p, header);
    }
  }
  size_t from = targetAt;
  const PackedUnits* source = &target_;
  size_t shared = CommonEnd(text, target);
  if (valueAt_ != kNoText) {
    const size_t n = CommonEnd(text, Units(value_));
    if (n > shared) {
      from = valueAt_;
      source = &value_;
      shared = n;
    }
  }
  if (shared != 0) {
    // The two suffix forms' headers are of the same size, as PutOwnText's.
    const std::u16string_view own = text.substr(0, text.size() - shared);
    const uint64_t count = static_cast<uint64_t>(own.size()) << kFormBits;
    // Written before it is known to be the shorter: the block has room for
    // either, and a text of its own takes their place when it is not.
    char* const data = PutVarint(PutOffsetVarint(PutVarint(p, count | kAsciiSuffixForm), here - from), shared);
    const size_t head = static_cast<size_t>(data - p);
    if (head + own.size() < wholeBytes) {
      packed->valueTaken = Units(*source).Last(shared);
      packed->value = PackedUnits{data, own.size(), false};
      if (NarrowAscii(own, data)) return data + own.size();
      if (head + 2 * own.size() < wholeBytes) {
        PutVarint(p, count | kWideSuffixForm);
        packed->value.wide = true;
        return PutWideUnits(data, own);
      }
      packed->valueTaken = PackedUnits();
    }
  }
  valueAt_ = here;
  char* const end = PutOwnText(p, text, &value_);
  packed->value = value_;
  return end;
}

[[gnu::always_inline]] inline void NetLocationEntryList::PackReference(const Recent& recent) {
  Block& block = Reserve(3 * kMaxVarintBytes);
  if (borrowed_.empty() || borrowed_.back().get() != recent.block) {
    borrowed_.push_back(recent.block->shared_from_this());
  }
  if (packedCount_ % kMarkEvery == 0) marks_.push_back(Position{blocks_.size() - 1, block.used});
  char* const start = block.bytes.data() + block.used;
  char* p = PutVarint(start, kReferenceHead);
  p = PutVarint(p, borrowed_.size() - 1);
  p = PutOffsetVarint(p, recent.offset);
  block.used += static_cast<size_t>(p - start);
  ++packedCount_;
}

void NetLocationEntryList::LastIsRecent() {
  const Recent& recent = RecentPack();
  lastPackedAs_ = hasLast_ && recent.block != nullptr && recent.source == &last_ ? recent.serial : 0;
  assert(lastPackedAs_ == 0 || RecentMatch(recent, last_, HeadOf(last_)) == Match::kWhole);
}

void NetLocationEntryList::PackLast() {
  const Recent& recent = RecentPack();
  const uint64_t known = std::exchange(lastPackedAs_, 0);
  if (known != 0 && recent.block != nullptr && recent.serial == known) {
    PackReference(recent);
  } else {
    Pack(last_);
  }
}

[[gnu::always_inline]] inline char* NetLocationEntryList::PutNumbers(const Block& block, char* p,
                                                                   const NetLocationEntry& entry,
                                                                   uint64_t head) {
  if (numbersAt_ != kNoText && numbers_.rangeStart == entry.rangeStart &&
      numbers_.rangeEnd == entry.rangeEnd && numbers_.isGroupHeader == entry.isGroupHeader) {
    char* const at = PutVarint(p, head | kEarlierNumbersBit);
    const size_t distance = static_cast<size_t>(at - block.bytes.data()) - numbersAt_;
    // Beyond two bytes they are packed anew, for the entries after them.
    if (distance < 0x4000 && VarintBytes(distance) < numbers_.bytes) return PutVarint(at, distance);
  }
  char* const numbers = PutVarint(p, head);
  char* end = PutVarint(numbers, entry.rangeStart);
  end = PutVarint(end, static_cast<uint32_t>(entry.rangeEnd - entry.rangeStart));
  end = PutVarint(end, entry.isGroupHeader);
  numbersAt_ = static_cast<size_t>(numbers - block.bytes.data());
  numbers_ = Numbers{entry.rangeStart, entry.rangeEnd, entry.isGroupHeader,
                     static_cast<size_t>(end - numbers)};
  return end;
}

void NetLocationEntryList::Pack(const NetLocationEntry& entry) {
  Recent& recent = RecentPack();
  const uint64_t head = HeadOf(entry);
  const Match match = recent.block != nullptr ? RecentMatch(recent, entry, head) : Match::kHead;
  if (match == Match::kWhole) {
    PackReference(recent);
    return;
  }
  // The element packed last in this list's last block, when it is the one
  // just compared, has its target where targetAt_ is (its own text, or one
  // it refers to): that comparison is the one PutTarget would make.
  TargetKnown known = TargetKnown::kNot;
  if (match != Match::kHead && recent.block == tail_) {
    known = match == Match::kTargetMatches ? TargetKnown::kMatches : TargetKnown::kDiffers;
  }
  const size_t most = 4 * kMaxVarintBytes + MaxTextBytes(entry.value) +
                      MaxTextBytes(entry.associatedDomain);
  Block& block = Reserve(most);
  if (packedCount_ % kMarkEvery == 0) marks_.push_back(Position{blocks_.size() - 1, block.used});
  char* const start = block.bytes.data() + block.used;
  char* p;
  if ((head & kNumbersBit) == 0) {
    p = PutVarint(start, head);
  } else {
    p = PutNumbers(block, start, entry, head);
  }
  const size_t targetAt = static_cast<size_t>(p - block.bytes.data());
  p = PutTarget(block, p, entry.associatedDomain, known);
  // What the next entry is compared with: this element, where its texts
  // went (its target is the latest one, its own or the one it refers to).
  p = PutValue(block, p, entry.value, entry.associatedDomain, targetAt, &recent);
  recent.block = &block;
  recent.offset = block.used;
  recent.head = head;
  recent.rangeStart = entry.rangeStart;
  recent.rangeEnd = entry.rangeEnd;
  recent.isGroupHeader = entry.isGroupHeader;
  recent.target = target_;
  recent.serial = NextSerial(recent.serial);
  recent.source = &entry;
  block.used += static_cast<size_t>(p - start);
  ++packedCount_;
}

void NetLocationEntryList::Append(const NetLocationEntry& entry) {
  if (hasLast_) {
    PackLast();
    hasLast_ = false;
  }
  Pack(entry);
}

void NetLocationEntryList::Reopen() {
  const size_t last = packedCount_ - 1;
  Position at = marks_[last / kMarkEvery];
  for (size_t k = last - last % kMarkEvery; k < last; ++k) at = Unpack(at, nullptr);
  UnpackAt(at, &last_);
  --packedCount_;
  if (packedCount_ % kMarkEvery == 0) marks_.pop_back();
  skipped_.push_back(at);
  hasLast_ = true;
}

void NetLocationEntryList::push_back(const NetLocationEntry& entry) {
  if (hasLast_) PackLast();
  last_ = entry;  // reuses the storage of the last element's texts
  hasLast_ = true;
}

NetLocationEntryList::Position NetLocationEntryList::Unpack(Position at,
                                                            NetLocationEntry* entry) const {
  at = UnpackAt(at, entry);
  if (skipped_.empty()) return at;
  // The elements that back() reopened lie where they were packed.
  const auto before = [](const Position& a, const Position& b) {
    return a.block != b.block ? a.block < b.block : a.offset < b.offset;
  };
  while (std::binary_search(skipped_.begin(), skipped_.end(), at, before)) at = UnpackAt(at, nullptr);
  return at;
}

NetLocationEntryList::Position NetLocationEntryList::UnpackAt(Position at,
                                                              NetLocationEntry* entry) const {
  const Block& block = *blocks_[at.block];
  const char* const start = block.bytes.data() + at.offset;
  const char* p = start;
  // The head of an element of its own is even.
  if ((static_cast<uint8_t>(*p) & 1) == kReferenceHead) {
    uint64_t which = 0;
    uint64_t offset = 0;
    p = GetVarint(p + 1, &which);
    p = GetVarint(p, &offset);
    if (entry != nullptr) GetElement(borrowed_[which]->bytes.data() + offset, entry);
  } else {
    p = entry != nullptr ? GetElement(p, entry) : SkipElement(p);
  }
  at.offset += static_cast<size_t>(p - start);
  // An element never spans two blocks: the next one is where this block ends.
  if (at.offset == block.used) at = Position{at.block + 1, 0};
  return at;
}

NetLocationEntry NetLocationEntryList::operator[](size_t i) const {
  if (i == packedCount_) return last_;
  Position at = marks_[i / kMarkEvery];
  for (size_t k = i - i % kMarkEvery; k < i; ++k) at = Unpack(at, nullptr);
  NetLocationEntry entry;
  Unpack(at, &entry);
  return entry;
}

NetLocationEntry NetLocationEntryList::const_iterator::operator*() const {
  if (index_ == list_->packedCount_) return list_->last_;
  NetLocationEntry entry;
  list_->Unpack(at_, &entry);
  return entry;
}

NetLocationEntryList::const_iterator& NetLocationEntryList::const_iterator::operator++() {
  if (index_ < list_->packedCount_) at_ = list_->Unpack(at_, nullptr);
  ++index_;
  return *this;
}

bool NetLocationEntryList::operator==(const NetLocationEntryList& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace vela
