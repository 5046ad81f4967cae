// What one long rule-source line costs: a line that can never be stored is
// refused before its cost grows, and no line costs more than a small
// multiple of its own length. This program replaces the global allocator,
// and observes the platform's large blocks, to follow the bytes in use and
// their peak while a reader takes such a line.

// The replacement allocator pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "compiler/indicators_reader.h"
#include "compiler/list_source_reader.h"
#include "compiler/rule_source.h"
#include "compiler/trusted_domain_reader.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "platform/memory.h"

namespace {
// The size of the block `p` as the C library's heap has it.
size_t BlockSize(void* p) {
#ifdef _WIN32
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

std::atomic<size_t> bytesInUse{0};
std::atomic<size_t> peakBytes{0};

void Count(int64_t bytes) {
  const size_t now = bytesInUse.fetch_add(static_cast<size_t>(bytes)) + static_cast<size_t>(bytes);
  size_t seen = peakBytes.load(std::memory_order_relaxed);
  while (now > seen && !peakBytes.compare_exchange_weak(seen, now)) {
  }
}

void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) Count(static_cast<int64_t>(BlockSize(p)));
  return p;
}

void Free(void* p) {
  if (p == nullptr) return;
  Count(-static_cast<int64_t>(BlockSize(p)));
  std::free(p);
}
}  // namespace

void* operator new(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

namespace vela {
namespace {

// The most bytes in use at once (heap and large blocks) while `body` runs,
// beyond those in use when it starts.
size_t PeakDuring(const std::function<void()>& body) {
  platform::SetLargeBlockObserver(Count);
  const size_t before = bytesInUse.load();
  peakBytes.store(before);
  body();
  const size_t peak = peakBytes.load() - before;
  platform::SetLargeBlockObserver(nullptr);
  return peak;
}

constexpr size_t kLineBytes = 4 << 20;

// `unit` repeated to fill one value of kLineBytes.
std::string Fill(const std::string& unit) {
  std::string value;
  value.reserve(kLineBytes + unit.size());
  while (value.size() < kLineBytes) value += unit;
  value.resize(kLineBytes);
  return value;
}

// prefix0, prefix1, ... joined by `separator`, filling one value.
std::string Numbered(const std::string& prefix, char separator) {
  std::string value;
  for (size_t i = 0; value.size() < kLineBytes; ++i) value += prefix + std::to_string(i) + separator;
  value.resize(kLineBytes);
  return value;
}

std::string Record(const std::string& tag, const std::string& value) {
  return "<trusted.domain>\n<domain>owner.example</domain>\n<" + tag + ">" + value + "</" + tag +
         ">\n</trusted.domain>\n";
}

std::string Expression(const std::string& value) {
  return "<indicator>\n<expression>\n<value>" + value + "</value>\n</expression>\n</indicator>\n";
}

struct Case {
  const char* name;
  SourceKind kind;
  std::string text;
  uint64_t refusedAt;  // the line that is refused; 0 when the source is stored
  double maxMultiple;  // of the line's length
};

// Reads `text` as a source of `kind`; false when a line was refused.
bool ReadAs(SourceKind kind, const std::string& text, ReaderContext* context,
            Configuration* configuration, IndicatorsData* indicators) {
  switch (kind) {
    case SourceKind::kTrustedDomains:
      return ReadTrustedDomains(context, text.c_str(), text.size() + 1, configuration, -1, 20);
    case SourceKind::kIndicators:
      return ReadIndicatorsSource(context, text.c_str(), text.size() + 1, indicators);
    default:
      return ReadListSource(context, text.c_str(), text.size() + 1, kind, configuration, -1, 20);
  }
}

TEST(LineMemoryTest, ALongLineCostsASmallMultipleOfItsLength) {
  // The line itself, its wide decoding and the record's copy of it are some
  // five times its length; a line is refused before it costs much more. A
  // stored line costs beyond that what the lists it fills hold in memory:
  // a string of 32 bytes per word, a 16-byte record per domain in each of
  // its two lists, some 60 bytes per label of a wildcard tree (whose
  // database form is 24 bytes a label) - most where the pieces are
  // shortest.
  const Case cases[] = {
      // Phrases and strings whose searches can never be stored: refused at
      // the record's end, before their trees grow with the line.
      {"tt words", SourceKind::kTrustedDomains, Record("tt", Fill("a ")), 4, 8},
      {"tt distinct phrases", SourceKind::kTrustedDomains, Record("tt", Numbered("w", '^')), 4, 8},
      {"ct letters", SourceKind::kTrustedDomains, Record("ct", Fill("abcdefghij")), 4, 8},
      {"ut string", SourceKind::kTrustedDomains, Record("ut", Fill("u")), 4, 8},
      {"value words", SourceKind::kIndicators, Expression(Numbered("w", ',')), 3, 12},
      {"redirector prefix", SourceKind::kRedirectors,
       "<proxypattern>\n<startswith>" + Fill("p") + "</startswith>\n</proxypattern>\n", 3, 8},
      {"url", SourceKind::kIdentifiers, "<url>" + Fill("u") + "</url>\n<td>t</td>\n", 2, 10},
      // Lines that are stored.
      {"tt one phrase repeated", SourceKind::kTrustedDomains, Record("tt", Fill("a^")), 0, 8},
      {"ut one string repeated", SourceKind::kTrustedDomains, Record("ut", Fill("u^")), 0, 8},
      {"cn", SourceKind::kTrustedDomains, Record("cn", Fill("&#65;b")), 0, 8},
      {"value of few words", SourceKind::kIndicators, Expression(Fill("ab,cd,ef,gh,")), 0, 20},
      {"dt domains", SourceKind::kTrustedDomains, Record("dt", Numbered("r.example", '^')), 0, 12},
      {"dt of one letter", SourceKind::kTrustedDomains, Record("dt", Fill("a^")), 0, 40},
      {"wildcard labels", SourceKind::kPopularSites, "<domain>*." + Fill("label1.") + "</domain>\n",
       0, 20},
      {"wildcard of one-letter labels", SourceKind::kPopularSites,
       "<domain>*." + Fill("a.") + "</domain>\n", 0, 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderContext context;
    Configuration configuration;
    IndicatorsData indicators;
    bool read = false;
    const size_t peak = PeakDuring(
        [&] { read = ReadAs(c.kind, c.text, &context, &configuration, &indicators); });
    EXPECT_EQ(read, c.refusedAt == 0) << context.error;
    EXPECT_EQ(context.errorLine, c.refusedAt) << context.error;
    EXPECT_LE(peak / static_cast<double>(kLineBytes), c.maxMultiple);
  }
}

}  // namespace
}  // namespace vela
