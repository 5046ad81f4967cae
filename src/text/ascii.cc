#include "text/ascii.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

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

[[gnu::always_inline]] inline size_t WidenFoldFrom(size_t i, const char* in, size_t count, char16_t* out,
                                                   char* folded, bool stopAtEscapes) {
  for (; i < count && IsPlainByte(in[i], stopAtEscapes); ++i) {
    out[i] = static_cast<unsigned char>(in[i]);
    folded[i] = FoldByte(out[i], true);
  }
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

size_t WidenFoldAsciiPrefixScalar(const char* in, size_t count, char16_t* out, char* folded,
                                  bool stopAtEscapes) {
  return WidenFoldFrom(0, in, count, out, folded, stopAtEscapes);
}

bool EqualsAsciiBytesScalar(const char16_t* units, const char* bytes, size_t count) {
  return EqualFrom(0, units, bytes, count);
}

void LowerAsciiCopyScalar(const char* in, size_t count, char* out) { LowerFrom(0, in, count, out); }

#if defined(__SSE2__)
namespace {

// The fast paths take blocks of sixteen units or bytes while they can, and
// end a text with the block that ends it, overlapping what is done, so that
// no text of four or more ends in a loop of single units. A block that holds
// a stop leaves the rest to the plain form, from the block's start.

__m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
__m128i LoadEight(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
__m128i LoadFour(const void* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
void StoreEight(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }
void StoreFour(void* p, __m128i v) {
  const int32_t word = _mm_cvtsi128_si32(v);
  std::memcpy(p, &word, 4);
}

// The bytes of `b` that are ASCII without 0 (1 to 0x7F), one bit each: as
// signed bytes, exactly those above 0.
unsigned AsciiBytes(__m128i b) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(b, _mm_setzero_si128())));
}

template <bool kFold>
__m128i Fold(__m128i b) {
  if constexpr (!kFold) return b;
  const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8('A' - 1)),
                                      _mm_cmplt_epi8(b, _mm_set1_epi8('Z' + 1)));
  return _mm_or_si128(b, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

// Units packed to bytes with unsigned saturation: a unit above 0xFF becomes
// 0xFF and one with its top bit set 0, so the units are ASCII exactly when
// their packed bytes are. Each narrows n units at `in` (16, 8 or 4) to `out`
// (A-Z lowered with kFold) and says whether all were ASCII; when not, `out`
// is left as it was.
template <bool kFold>
[[gnu::always_inline]] inline bool NarrowSixteen(const char16_t* in, char* out) {
  const __m128i b = _mm_packus_epi16(Load(in), Load(in + 8));
  if (AsciiBytes(b) != 0xFFFF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Fold<kFold>(b));
  return true;
}

template <bool kFold>
[[gnu::always_inline]] inline bool NarrowEight(const char16_t* in, char* out) {
  const __m128i b = _mm_packus_epi16(Load(in), _mm_setzero_si128());
  if ((AsciiBytes(b) & 0xFF) != 0xFF) return false;
  StoreEight(out, Fold<kFold>(b));
  return true;
}

template <bool kFold>
[[gnu::always_inline]] inline bool NarrowFour(const char16_t* in, char* out) {
  const __m128i b = _mm_packus_epi16(LoadEight(in), _mm_setzero_si128());
  if ((AsciiBytes(b) & 0xF) != 0xF) return false;
  StoreFour(out, Fold<kFold>(b));
  return true;
}

// Blocks of N units from the start, then one ending the text (it may
// overlap the block before it): the length of the prefix that `block`
// converts whole, or what `from(i)` gives at the block i that stops it.
template <size_t N, class Block, class From>
[[gnu::always_inline]] inline size_t BlockRun(size_t count, Block& block, From& from) {
  constexpr std::integral_constant<size_t, N> n;
  size_t i = 0;
  for (; count - i >= N; i += N) {
    if (!block(i, n)) return from(i);
  }
  if (i == count || block(count - N, n)) return count;
  return from(i);
}

// The length of the prefix of `count` units that `block(i, n)` (n units at
// offset i: 16, 8 or 4, as a std::integral_constant) converts whole, in the
// largest blocks that fit; `from(i)` takes over at the block that stops the
// run.
template <class Block, class From>
[[gnu::always_inline]] inline size_t BlockPrefix(size_t count, Block block, From from) {
  if (count >= 16) return BlockRun<16>(count, block, from);
  if (count >= 8) return BlockRun<8>(count, block, from);
  if (count >= 4) return BlockRun<4>(count, block, from);
  return from(0);
}

// The lambdas take the attribute in its GNU spelling: the standard one in
// that place names the lambda's type for Clang, which then drops it.
template <bool kFold>
[[gnu::always_inline]] inline size_t NarrowPrefix(const char16_t* in, size_t count, char* out) {
  return BlockPrefix(
      count,
      [&](size_t i, auto n) __attribute__((always_inline)) {
        if constexpr (n == 16) return NarrowSixteen<kFold>(in + i, out + i);
        if constexpr (n == 8) return NarrowEight<kFold>(in + i, out + i);
        return NarrowFour<kFold>(in + i, out + i);
      },
      [&](size_t i) __attribute__((always_inline)) { return NarrowFrom(i, in, count, out, kFold); });
}

// The bytes of `x` that do not stop a widening run, one bit each: ASCII
// without 0, and with kEscapes neither "%" nor "&".
template <bool kEscapes>
unsigned PlainBytes(__m128i x) {
  __m128i plain = _mm_cmpgt_epi8(x, _mm_setzero_si128());
  if constexpr (kEscapes) {
    const __m128i escapes = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('%')),
                                         _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
    plain = _mm_andnot_si128(escapes, plain);
  }
  return static_cast<unsigned>(_mm_movemask_epi8(plain));
}

// Each widens n bytes at `in` (16, 8 or 4) to `out` and says whether none
// stopped the run; when one did, `out` is left as it was.
template <bool kEscapes>
[[gnu::always_inline]] inline bool WidenSixteen(const char* in, char16_t* out) {
  const __m128i x = Load(in);
  if (PlainBytes<kEscapes>(x) != 0xFFFF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(x, _mm_setzero_si128()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(x, _mm_setzero_si128()));
  return true;
}

template <bool kEscapes>
[[gnu::always_inline]] inline bool WidenEight(const char* in, char16_t* out) {
  const __m128i x = LoadEight(in);
  if ((PlainBytes<kEscapes>(x) & 0xFF) != 0xFF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(x, _mm_setzero_si128()));
  return true;
}

template <bool kEscapes>
[[gnu::always_inline]] inline bool WidenFour(const char* in, char16_t* out) {
  const __m128i x = LoadFour(in);
  if ((PlainBytes<kEscapes>(x) & 0xF) != 0xF) return false;
  StoreEight(out, _mm_unpacklo_epi8(x, _mm_setzero_si128()));
  return true;
}

template <bool kEscapes>
[[gnu::always_inline]] inline size_t WidenPrefix(const char* in, size_t count, char16_t* out) {
  return BlockPrefix(
      count,
      [&](size_t i, auto n) __attribute__((always_inline)) {
        if constexpr (n == 16) return WidenSixteen<kEscapes>(in + i, out + i);
        if constexpr (n == 8) return WidenEight<kEscapes>(in + i, out + i);
        return WidenFour<kEscapes>(in + i, out + i);
      },
      [&](size_t i) __attribute__((always_inline)) { return WidenFrom(i, in, count, out, kEscapes); });
}

// As the widening blocks, each also storing the n bytes A-Z lowered at
// `folded`.
template <bool kEscapes>
[[gnu::always_inline]] inline bool WidenFoldSixteen(const char* in, char16_t* out, char* folded) {
  if (!WidenSixteen<kEscapes>(in, out)) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), Fold<true>(Load(in)));
  return true;
}

template <bool kEscapes>
[[gnu::always_inline]] inline bool WidenFoldEight(const char* in, char16_t* out, char* folded) {
  if (!WidenEight<kEscapes>(in, out)) return false;
  StoreEight(folded, Fold<true>(LoadEight(in)));
  return true;
}

template <bool kEscapes>
[[gnu::always_inline]] inline bool WidenFoldFour(const char* in, char16_t* out, char* folded) {
  if (!WidenFour<kEscapes>(in, out)) return false;
  StoreFour(folded, Fold<true>(LoadFour(in)));
  return true;
}

}  // namespace
#endif

size_t NarrowAsciiPrefix(const char16_t* in, size_t count, char* out, bool fold) {
#if defined(__SSE2__)
  return fold ? NarrowPrefix<true>(in, count, out) : NarrowPrefix<false>(in, count, out);
#else
  return NarrowFrom(0, in, count, out, fold);
#endif
}

size_t WidenAsciiPrefix(const char* in, size_t count, char16_t* out, bool stopAtEscapes) {
#if defined(__SSE2__)
  return stopAtEscapes ? WidenPrefix<true>(in, count, out) : WidenPrefix<false>(in, count, out);
#else
  return WidenFrom(0, in, count, out, stopAtEscapes);
#endif
}

#if defined(__SSE2__)
namespace {

template <bool kEscapes>
[[gnu::always_inline]] inline size_t WidenFoldPrefix(const char* in, size_t count, char16_t* out,
                                                     char* folded) {
  return BlockPrefix(
      count,
      [&](size_t i, auto n) __attribute__((always_inline)) {
        if constexpr (n == 16) return WidenFoldSixteen<kEscapes>(in + i, out + i, folded + i);
        if constexpr (n == 8) return WidenFoldEight<kEscapes>(in + i, out + i, folded + i);
        return WidenFoldFour<kEscapes>(in + i, out + i, folded + i);
      },
      [&](size_t i) __attribute__((always_inline)) {
        return WidenFoldFrom(i, in, count, out, folded, kEscapes);
      });
}

}  // namespace
#endif

size_t WidenFoldAsciiPrefix(const char* in, size_t count, char16_t* out, char* folded,
                            bool stopAtEscapes) {
#if defined(__SSE2__)
  return stopAtEscapes ? WidenFoldPrefix<true>(in, count, out, folded)
                       : WidenFoldPrefix<false>(in, count, out, folded);
#else
  return WidenFoldFrom(0, in, count, out, folded, stopAtEscapes);
#endif
}

bool EqualsAsciiBytes(const char16_t* units, const char* bytes, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  // Eight at a time; the last eight of eight or more together, overlapping.
  // (Sixteen at a time costs more for the texts of twenty-odd units that
  // make up most lists.)
  auto equalEight = [&](size_t at) {
    const __m128i b = _mm_unpacklo_epi8(LoadEight(bytes + at), _mm_setzero_si128());
    return _mm_movemask_epi8(_mm_cmpeq_epi16(Load(units + at), b)) == 0xFFFF;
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
