// Generated inputs for holding a fast path to its plain twin: texts of every
// length up to kMaxGeneratedLength (four blocks of sixteen bytes), starting
// at every offset of a sixteen-byte block, drawn by a fixed-seed generator
// from plain units with "special" ones (those a fast path must stop at or
// treat apart) mixed in at several rates, from none to one in two. Each text
// ends where its allocation ends, so that the sanitizer build sees any read
// beyond it.
#ifndef VELA_TEXT_GENERATED_TEXT_TEST_UTIL_H_
#define VELA_TEXT_GENERATED_TEXT_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <ostream>
#include <string_view>

namespace vela {
namespace testing_text {

inline constexpr size_t kMaxGeneratedLength = 64;

// Where a generated text came from, for failure messages.
struct Generated {
  unsigned rate;     // one unit in `rate` is special; 0: none is
  size_t offset;     // bytes from a sixteen-byte boundary
  size_t length;     // units
  unsigned draw;
};

inline std::ostream& operator<<(std::ostream& out, const Generated& g) {
  return out << "rate 1/" << g.rate << ", offset " << g.offset << ", length " << g.length
             << ", draw " << g.draw;
}

// A fixed-seed generator (splitmix64), so that every run sees the same texts.
class Draws {
 public:
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough for test inputs: a number below n (n > 0).
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_ = 0x5EED;
};

// Calls check(const Char* text, size_t length, const Generated& where) for
// every generated text, and stops at the first failure of the test.
template <typename Char, typename Check>
void ForEachGeneratedText(std::basic_string_view<Char> plain, std::basic_string_view<Char> special,
                          Check check) {
  constexpr unsigned kDraws = 4;
  struct AlignedDelete {
    void operator()(Char* p) const { ::operator delete(p, std::align_val_t{16}); }
  };
  Draws draws;
  for (unsigned rate : {0u, 64u, 8u, 2u}) {
    for (size_t offset = 0; offset < 16; offset += sizeof(Char)) {
      for (size_t length = 0; length <= kMaxGeneratedLength; ++length) {
        for (unsigned draw = 0; draw < kDraws; ++draw) {
          const size_t units = offset / sizeof(Char) + length;
          std::unique_ptr<Char, AlignedDelete> buffer(static_cast<Char*>(
              ::operator new(units * sizeof(Char), std::align_val_t{16})));
          Char* text = buffer.get() + offset / sizeof(Char);
          for (size_t i = 0; i < length; ++i) {
            const bool isSpecial = rate != 0 && draws.Below(rate) == 0;
            const auto& from = isSpecial ? special : plain;
            text[i] = from[draws.Below(from.size())];
          }
          check(static_cast<const Char*>(text), length, Generated{rate, offset, length, draw});
          if (::testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

}  // namespace testing_text
}  // namespace vela

#endif  // VELA_TEXT_GENERATED_TEXT_TEST_UTIL_H_
