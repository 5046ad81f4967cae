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

}  // namespace

size_t NarrowAsciiPrefix(const char16_t* in, size_t count, char* out, bool fold) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen units at a time while all of them are ASCII.
  const __m128i zero = _mm_setzero_si128();
  const __m128i high = _mm_set1_epi16(static_cast<int16_t>(0xFF80));
  const __m128i beforeA = _mm_set1_epi8('A' - 1);
  const __m128i afterZ = _mm_set1_epi8('Z' + 1);
  const __m128i caseBit = _mm_set1_epi8(0x20);
  for (; count - i >= 16; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
    // A unit is ASCII when its bits above 0x7F are clear and it is not 0.
    const __m128i okA = _mm_andnot_si128(_mm_cmpeq_epi16(a, zero),
                                         _mm_cmpeq_epi16(_mm_and_si128(a, high), zero));
    const __m128i okB = _mm_andnot_si128(_mm_cmpeq_epi16(b, zero),
                                         _mm_cmpeq_epi16(_mm_and_si128(b, high), zero));
    if (_mm_movemask_epi8(_mm_and_si128(okA, okB)) != 0xFFFF) break;
    __m128i bytes = _mm_packus_epi16(a, b);
    if (fold) {
      const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(bytes, beforeA), _mm_cmplt_epi8(bytes, afterZ));
      bytes = _mm_or_si128(bytes, _mm_and_si128(upper, caseBit));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
#endif
  for (; i < count && IsAsciiUnit(in[i]); ++i) out[i] = FoldByte(in[i], fold);
  return i;
}

size_t WidenAsciiPrefix(const char* in, size_t count, char16_t* out, bool stopAtEscapes) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time while none of them stops the run.
  const __m128i zero = _mm_setzero_si128();
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; count - i >= 16; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i stops = _mm_cmpeq_epi8(x, zero);
    if (stopAtEscapes) {
      stops = _mm_or_si128(stops, _mm_or_si128(_mm_cmpeq_epi8(x, percent), _mm_cmpeq_epi8(x, ampersand)));
    }
    // The top bit of a byte above 0x7F counts as a stop too.
    if ((_mm_movemask_epi8(x) | _mm_movemask_epi8(stops)) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(x, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(x, zero));
  }
#endif
  for (; i < count && IsPlainByte(in[i], stopAtEscapes); ++i) out[i] = static_cast<unsigned char>(in[i]);
  return i;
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
  for (; i < count; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  }
}

}  // namespace vela
