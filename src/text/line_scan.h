// Fast paths of the rule-source line reader: finding where a line ends,
// where the tag of a line stands, where its value ends and where a decoded
// value is cut into pieces. The compile reads millions of lines, and these
// run once or twice per line, so they are inline functions that look at
// sixteen bytes at a time where the processor allows (the line end eight
// where it does not); each has a plain twin ("...Scalar") that looks at one
// byte or unit at a time and gives the same result on every input. The tests
// hold the two to each other.
//
// Pure functions, any thread. They read only the bytes they are given.
#ifndef VELA_TEXT_LINE_SCAN_H_
#define VELA_TEXT_LINE_SCAN_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vela {

// The index of the first byte below 0x20 in text[from, size), or size.
[[gnu::always_inline]] inline size_t FindControlByteScalar(const char* text, size_t from, size_t size) {
  while (from < size && static_cast<unsigned char>(text[from]) >= 0x20) ++from;
  return from;
}

[[gnu::always_inline]] inline size_t FindControlByte(const char* text, size_t from, size_t size) {
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a byte is below 0x20 when it does not rise
  // above 0x1F in an unsigned maximum with 0x1F.
  const __m128i limit = _mm_set1_epi8(0x1F);
  while (size - i >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const int marks = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit));
    if (marks != 0) return i + static_cast<size_t>(std::countr_zero(static_cast<unsigned>(marks)));
    i += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a byte below 0x20 borrows in the subtraction
    // and has its top bit clear. Bytes above the first such byte may borrow
    // too, but the lowest marked byte is always the first control byte.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    while (size - i >= 8) {
      uint64_t word;
      std::memcpy(&word, text + i, 8);
      const uint64_t marks = (word - kOnes * 0x20) & ~word & (kOnes * 0x80);
      if (marks != 0) return i + (std::countr_zero(marks) >> 3);
      i += 8;
    }
  }
  return FindControlByteScalar(text, i, size);
}

// The index of the first `byte` in text[from, size), or size.
[[gnu::always_inline]] inline size_t FindByteScalar(const char* text, size_t from, size_t size, char byte) {
  while (from < size && text[from] != byte) ++from;
  return from;
}

[[gnu::always_inline]] inline size_t FindByte(const char* text, size_t from, size_t size, char byte) {
#if defined(__SSE2__)
  // Sixteen bytes at a time; the last bytes of a text of sixteen or more as
  // the sixteen that end it, those before `from` masked off. Values are
  // short, so this beats a call to memchr.
  const __m128i wanted = _mm_set1_epi8(byte);
  size_t i = from;
  for (; size - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, wanted)));
    if (marks != 0) return i + static_cast<size_t>(std::countr_zero(marks));
  }
  if (i == size) return size;
  if (size >= 16) {
    const size_t last = size - 16;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + last));
    const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, wanted))) >> (i - last);
    return marks != 0 ? i + static_cast<size_t>(std::countr_zero(marks)) : size;
  }
  return FindByteScalar(text, i, size, byte);
#else
  return FindByteScalar(text, from, size, byte);
#endif
}

// The index of the first `unit` in text[from, size), or size: the separators
// within a decoded value.
[[gnu::always_inline]] inline size_t FindUnitScalar(const char16_t* text, size_t from, size_t size,
                                                    char16_t unit) {
  while (from < size && text[from] != unit) ++from;
  return from;
}

[[gnu::always_inline]] inline size_t FindUnit(const char16_t* text, size_t from, size_t size,
                                              char16_t unit) {
#if defined(__SSE2__)
  // Eight units at a time, as FindByte takes sixteen bytes.
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
  size_t i = from;
  for (; size - i >= 8; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const unsigned marks = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(x, wanted)));
    if (marks != 0) return i + static_cast<size_t>(std::countr_zero(marks)) / 2;
  }
  if (i == size) return size;
  if (size >= 8) {
    const size_t last = size - 8;
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + last));
    const unsigned marks =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(x, wanted))) >> (2 * (i - last));
    return marks != 0 ? i + static_cast<size_t>(std::countr_zero(marks)) / 2 : size;
  }
  return FindUnitScalar(text, i, size, unit);
#else
  return FindUnitScalar(text, from, size, unit);
#endif
}

// What the first sixteen bytes of a line say about its tag. Tags stand near
// the start of a line, so these bytes mostly hold the first ">" and the "<"
// before it, and the tag can be copied lower-cased from `lowered`.
struct LineHead {
  static constexpr size_t kBytes = 16;
  static constexpr int kNone = -1;

  // Set by the scans, not here: a line head is made per line, and the
  // compiler does not drop stores that a scan then repeats.
  int close;  // the index of the first ">" among the bytes, or kNone
  int open;   // the index of the first "<" before it, or kNone (always without a close)
  int next;   // the index of the first "<" after it, or kNone (always without a close)
  // When close is found: the bytes with A-Z lowered, zeros after a shorter
  // line. Unspecified otherwise.
  alignas(16) char lowered[kBytes];
};

// Fills *head from text[0, min(size, 16)).
inline void ScanLineHeadScalar(const char* text, size_t size, LineHead* head) {
  const size_t n = size < LineHead::kBytes ? size : LineHead::kBytes;
  head->close = LineHead::kNone;
  head->open = LineHead::kNone;
  head->next = LineHead::kNone;
  for (size_t i = 0; i < n && head->close == LineHead::kNone; ++i) {
    if (text[i] == '>') head->close = static_cast<int>(i);
  }
  if (head->close == LineHead::kNone) return;
  for (int i = 0; i < head->close && head->open == LineHead::kNone; ++i) {
    if (text[i] == '<') head->open = i;
  }
  for (size_t i = static_cast<size_t>(head->close) + 1; i < n && head->next == LineHead::kNone; ++i) {
    if (text[i] == '<') head->next = static_cast<int>(i);
  }
  for (size_t i = 0; i < LineHead::kBytes; ++i) {
    const unsigned char c = i < n ? static_cast<unsigned char>(text[i]) : 0;
    head->lowered[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  }
}

// The same, where text[0, readable) may be read (readable >= size): with
// sixteen bytes readable the head is loaded in place, and the bytes of
// `lowered` after a shorter line are those that follow it, lowered, instead
// of zeros. Lines cut from a larger buffer are nearly all followed by more.
[[gnu::always_inline]] inline void ScanLineHead(const char* text, size_t size, size_t readable,
                                                LineHead* head) {
#if defined(__SSE2__)
  // One load of sixteen bytes; a shorter line without sixteen readable bytes
  // is copied out first, with zeros after it, so that nothing beyond it is
  // read. Marks past the line are dropped.
  alignas(16) char shortLine[LineHead::kBytes];
  const char* scan = text;
  unsigned inLine = 0xFFFF;
  if (size < LineHead::kBytes) {
    inLine = (1u << size) - 1;
    if (readable < LineHead::kBytes) {
      std::memset(shortLine, 0, sizeof shortLine);
      if (size != 0) std::memcpy(shortLine, text, size);
      scan = shortLine;
    }
  }
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan));
  const unsigned closes =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')))) & inLine;
  head->close = LineHead::kNone;
  head->open = LineHead::kNone;
  head->next = LineHead::kNone;
  if (closes == 0) return;
  const unsigned at = static_cast<unsigned>(std::countr_zero(closes));
  const unsigned opens =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')))) & inLine;
  const unsigned before = opens & ((1u << at) - 1);
  const unsigned after = opens & ~((2u << at) - 1);
  head->close = static_cast<int>(at);
  if (before != 0) head->open = std::countr_zero(before);
  if (after != 0) head->next = std::countr_zero(after);
  // Signed comparisons: bytes from 0x80 on are negative and stay as they are.
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('A' - 1)),
                                      _mm_cmplt_epi8(x, _mm_set1_epi8('Z' + 1)));
  _mm_store_si128(reinterpret_cast<__m128i*>(head->lowered),
                  _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
#else
  (void)readable;
  ScanLineHeadScalar(text, size, head);
#endif
}

[[gnu::always_inline]] inline void ScanLineHead(const char* text, size_t size, LineHead* head) {
  ScanLineHead(text, size, size, head);
}

}  // namespace vela

#endif  // VELA_TEXT_LINE_SCAN_H_
