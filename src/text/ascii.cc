#include "text/ascii.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vela {

namespace {

bool IsAsciiUnit(char16_t c) { return c != 0 && c < 0x80; }

bool IsPlainByte(char c, bool stopAtEscapes) {
  const unsigned char b = static_cast<unsigned char>(c);
  if (b == 0 || b >= 0x80) return false;
  return !stopAtEscapes || (c != '%' && c != '&');
}

char FoldByte(char16_t c, bool fold) {
  if (fold && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return static_cast<char>(c);
}

// The plain forms, from index i on. The fast paths end in them too, so each
// is inlined both into its twin and into the tail of its fast path.
[[gnu::always_inline]] inline size_t NarrowFrom(size_t i, const char16_t* in, size_t count, char* out,
                                                bool fold) {
  for (; i < count && IsAsciiUnit(in[i]); ++i) out[i] = FoldByte(in[i], fold);
  return i;
}

[[gnu::always_inline]] inline size_t WidenFrom(size_t i, const char* in, size_t count, char16_t* out,
                                               bool stopAtEscapes) {
  for (; i < count && IsPlainByte(in[i], stopAtEscapes); ++i) out[i] = static_cast<unsigned char>(in[i]);
  return i;
}

[[gnu::always_inline]] inline bool EqualFrom(size_t i, const char16_t* units, const char* bytes,
                                             size_t count) {
  for (; i < count; ++i) {
    if (units[i] != static_cast<unsigned char>(bytes[i])) return false;
  }
  return true;
}

[[gnu::always_inline]] inline void LowerFrom(size_t i, const char* in, size_t count, char* out) {
  for (; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  }
}

}  // namespace

size_t NarrowAsciiPrefixScalar(const char16_t* in, size_t count, char* out, bool fold) {
  return NarrowFrom(0, in, count, out, fold);
}

size_t WidenAsciiPrefixScalar(const char* in, size_t count, char16_t* out, bool stopAtEscapes) {
  return WidenFrom(0, in, count, out, stopAtEscapes);
}

bool EqualsAsciiBytesScalar(const char16_t* units, const char* bytes, size_t count) {
  return EqualFrom(0, units, bytes, count);
}

void LowerAsciiCopyScalar(const char* in, size_t count, char* out) { LowerFrom(0, in, count, out); }

#if defined(__SSE2__)
namespace {

// Packs units to bytes with unsigned saturation: a unit above 0xFF becomes
// 0xFF and one with its top bit set 0, so the units are all ASCII exactly
// when no packed byte is 0 or above 0x7F.
[[gnu::always_inline]] inline __m128i Fold(__m128i b, bool fold) {
  if (!fold) return b;
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8('A' - 1)),
                                      _mm_cmplt_epi8(b, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(b, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

// Sixteen units at `in` as bytes (A-Z lowered when `fold`) in *bytes, and
// whether all sixteen are ASCII.
[[gnu::always_inline]] inline bool NarrowSixteen(const char16_t* in, bool fold, __m128i* bytes) {
  const __m128i b = _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)));
  if ((_mm_movemask_epi8(b) | _mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128()))) != 0) {
    return false;
  }
  *bytes = Fold(b, fold);
  return true;
}

// Eight units at `in`: their bytes in the low half of *bytes, as above.
[[gnu::always_inline]] inline bool NarrowEight(const char16_t* in, bool fold, __m128i* bytes) {
  const __m128i b =
      _mm_packus_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_setzero_si128());
  if (((_mm_movemask_epi8(b) | _mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128()))) & 0xFF) !=
      0) {
    return false;
  }
  *bytes = Fold(b, fold);
  return true;
}

// Eight bytes at `in` as units in *units, and whether none of them stops
// the run (0, above 0x7F, or with `stopAtEscapes` "%" or "&").
[[gnu::always_inline]] inline bool WidenEight(const char* in, bool stopAtEscapes, __m128i* units) {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in));
  __m128i stops = _mm_cmpeq_epi8(x, _mm_setzero_si128());
  if (stopAtEscapes) {
    stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('%')),
                                             _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))));
  }
  if (((_mm_movemask_epi8(x) | _mm_movemask_epi8(stops)) & 0xFF) != 0) return false;
  *units = _mm_unpacklo_epi8(x, _mm_setzero_si128());
  return true;
}

}  // namespace
#endif

size_t NarrowAsciiPrefix(const char16_t* in, size_t count, char* out, bool fold) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen, then eight units at a time while all of them are ASCII. The
  // last eight of a text of eight or more units are converted together,
  // overlapping units already done, so no text ends in a loop of single
  // units.
  __m128i bytes;
  for (; count - i >= 16; i += 16) {
    if (!NarrowSixteen(in + i, fold, &bytes)) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  for (; count - i >= 8; i += 8) {
    if (!NarrowEight(in + i, fold, &bytes)) break;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
  }
  if (i < count && count - i < 8 && count >= 8 && NarrowEight(in + count - 8, fold, &bytes)) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + count - 8), bytes);
    return count;
  }
#endif
  return NarrowFrom(i, in, count, out, fold);
}

size_t WidenAsciiPrefix(const char* in, size_t count, char16_t* out, bool stopAtEscapes) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen, then eight bytes at a time while none of them stops the run;
  // the last eight of a text of eight or more bytes together, as above.
  __m128i units;
  for (; count - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i stops = _mm_cmpeq_epi8(x, _mm_setzero_si128());
    if (stopAtEscapes) {
      stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('%')),
                                               _mm_cmpeq_epi8(x, _mm_set1_epi8('&'))));
    }
    // The top bit of a byte above 0x7F counts as a stop too.
    if ((_mm_movemask_epi8(x) | _mm_movemask_epi8(stops)) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(x, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                     _mm_unpackhi_epi8(x, _mm_setzero_si128()));
  }
  for (; count - i >= 8; i += 8) {
    if (!WidenEight(in + i, stopAtEscapes, &units)) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), units);
  }
  if (i < count && count - i < 8 && count >= 8 && WidenEight(in + count - 8, stopAtEscapes, &units)) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count - 8), units);
    return count;
  }
#endif
  return WidenFrom(i, in, count, out, stopAtEscapes);
}

bool EqualsAsciiBytes(const char16_t* units, const char* bytes, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  // Eight at a time; the last eight of eight or more together, overlapping.
  auto equalEight = [&](size_t at) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + at));
    const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + at)),
                                        _mm_setzero_si128());
    return _mm_movemask_epi8(_mm_cmpeq_epi16(u, b)) == 0xFFFF;
  };
  for (; count - i >= 8; i += 8) {
    if (!equalEight(i)) return false;
  }
  if (i < count && count >= 8) return equalEight(count - 8);
#endif
  return EqualFrom(i, units, bytes, count);
}

void LowerAsciiCopy(const char* in, size_t count, char* out) {
  size_t i = 0;
  // Eight bytes at a time: the top bit of each byte of `upper` marks an
  // A-Z, found on the low seven bits of bytes whose own top bit is clear;
  // moved down to 0x20 it lowers exactly those letters.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kTop = kOnes * 0x80;
  for (; count - i >= 8; i += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, 8);
    const uint64_t low = word & ~kTop;
    const uint64_t atLeastA = low + kOnes * (0x80 - 'A');
    const uint64_t pastZ = low + kOnes * (0x80 - 'Z' - 1);
    const uint64_t upper = atLeastA & ~pastZ & ~word & kTop;
    word |= upper >> 2;
    std::memcpy(out + i, &word, 8);
  }
  // The last bytes of a text of eight or more as one word that overlaps
  // bytes already done (lowering them again changes nothing).
  if (i < count && count >= 8) {
    uint64_t word;
    std::memcpy(&word, in + count - 8, 8);
    const uint64_t low = word & ~kTop;
    const uint64_t upper = (low + kOnes * (0x80 - 'A')) & ~(low + kOnes * (0x80 - 'Z' - 1)) & ~word & kTop;
    word |= upper >> 2;
    std::memcpy(out + count - 8, &word, 8);
    return;
  }
  LowerFrom(i, in, count, out);
}

}  // namespace vela
