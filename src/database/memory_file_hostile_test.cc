// Damaged and hostile databases: counts and lengths that claim far more data
// than the file holds must give false before anything is sized for them.
// This program replaces the global allocator to record the largest single
// allocation made while such a file is read.

// The replacement allocator pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "database/memory_file.h"
#include "database/memory_file_test_util.h"
#include "testing/test_util.h"

namespace {
// High-water mark shared by the replaced operators and the tests. A test sets it to 0 just before
// the read under test and looks at it right after. It is atomic because any thread of the program
// may allocate.
std::atomic<size_t> largestAllocation{0};

// Raises the mark before calling malloc, so a huge request counts even if it fails. A failed
// exchange reloads `seen`, and the loop ends once the mark is at least `size`. malloc(0) may
// return null, which operator new must not do on success, so one byte is asked for instead.
void* Allocate(size_t size) {
  size_t seen = largestAllocation.load(std::memory_order_relaxed);
  while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
  }
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// The throwing array form forwards here. The nothrow forms call Allocate directly and pass its
// null on to the caller.
void* operator new(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vela {
namespace {

using Bytes = std::vector<uint8_t>;

struct Element {
  uint32_t value = 0;
  bool Write(MemoryFile* file) const { return file->PutUInt32(value); }
  bool Read(MemoryFile* file) { return file->GetUInt32(&value); }
};

// 16 bytes a record. A count of 1073741824 claims 2^34 bytes, a product that would wrap to 0 in 32
// bits and seem to fit, so the size check needs wider arithmetic or a division.
struct Record {
  uint64_t a;
  uint64_t b;
};

TEST(MemoryFileHostileTest, CountsBeyondTheFileGiveFalseWithoutLargeAllocations) {
  // Both claims are even, so as the byte length of a wide string they cannot be turned down for
  // being odd and must meet the size check.
  const Bytes huge = {0xF0, 0xFF, 0xFF, 0xFF};  // 4294967280
  const Bytes big = {0x00, 0x00, 0x00, 0x40};   // 1073741824
  struct Case {
    const char* name;
    Bytes payload;
    std::function<bool(MemoryFile*)> read;
    std::u16string report;
  } cases[] = {
      {"wide string", huge, [](MemoryFile* f) { std::u16string s; return f->Read(&s); },
       u"Error not enough space in the read buffer to put the data"},
      {"narrow string", big, [](MemoryFile* f) { std::string s; return f->Read(&s); },
       u"Error not enough space in the read buffer to put the data"},
      {"wide list", huge,
       [](MemoryFile* f) { std::vector<std::u16string> l; return f->Read(&l); },
       u"Count exceeds the data left in the file"},
      {"narrow list", big,
       [](MemoryFile* f) { std::vector<std::string> l; return f->Read(&l); },
       u"Count exceeds the data left in the file"},
      {"flag list", huge, [](MemoryFile* f) { std::vector<bool> l; return f->Read(&l); },
       u"Count exceeds the data left in the file"},
      {"records", big, [](MemoryFile* f) { std::vector<Record> r; return f->ReadRecords(&r); },
       u"Count exceeds the data left in the file"},
      {"objects", huge,
       [](MemoryFile* f) {
         std::vector<std::unique_ptr<Element>> l;
         return ReadVectorClass(f, &l);
       },
       u"Count exceeds the data left in the file"},
      {"objects by value", big,
       [](MemoryFile* f) {
         std::vector<Element> l;
         return ReadVectorClass(f, &l);
       },
       u"Count exceeds the data left in the file"},
      {"block", huge, [](MemoryFile* f) { return f->StartReadBlock(); },
       u"Error not enough space in the read buffer to put the data"},
  };
  testing::TempDir dir;
  const std::string path = dir.Join("hostile.dat");
  for (const Case& c : cases) {
    // The claim, then a little real data.
    Bytes payload = c.payload;
    // Eight bytes follow the claim, so the reader has data left and must compare amounts, not just
    // notice the end of the file.
    payload.insert(payload.end(), {1, 0, 0, 0, 'a', 0, 0, 0});
    std::string contents = "\xFD\xFF\xFF\xFF";
    contents.append(payload.begin(), payload.end());
    testing::WriteFile(path, contents);

    testing::ReportCapture reports;
    MemoryFile reader(MemoryFile::Mode::kRead);
    ASSERT_TRUE(reader.LoadFile(path)) << c.name;
    // Reset after LoadFile, so that buffers made while opening the file do not count. Whatever the
    // read allocates for its error reports does count and has to stay under the limit too.
    largestAllocation = 0;
    EXPECT_FALSE(c.read(&reader)) << c.name;
    EXPECT_LT(largestAllocation.load(), 4096u) << c.name;
    bool reported = false;
    // Only the message text is compared, not the name of the reporting method, and further reports
    // beside the expected one are accepted.
    for (const auto& r : reports.Errors()) reported = reported || r.second == c.report;
    EXPECT_TRUE(reported) << c.name;
  }
}

// A list whose count fits the file but whose elements claim too much inside.
TEST(MemoryFileHostileTest, NestedClaimsAreCheckedToo) {
  testing::TempDir dir;
  // The file is 20 bytes: code, count 2, length 0, length 0x80000000 and four letters. The
  // explicit length is needed because the literal contains zero bytes, at which a plain conversion
  // to std::string would stop.
  const std::string path = dir.Join("nested.dat");
  // 2 wide strings; the second claims 2 GB.
  testing::WriteFile(path, std::string("\xFD\xFF\xFF\xFF"
                                       "\x02\x00\x00\x00"
                                       "\x00\x00\x00\x00"
                                       "\x00\x00\x00\x80"
                                       "abcd",
                                       20));
  MemoryFile reader(MemoryFile::Mode::kRead);
  ASSERT_TRUE(reader.LoadFile(path));
  largestAllocation = 0;
  // The count of 2 passes, since 12 bytes follow it, and the first string is empty. The failure
  // therefore has to come from the length check of the second string.
  std::vector<std::u16string> list;
  EXPECT_FALSE(reader.Read(&list));
  EXPECT_LT(largestAllocation.load(), 4096u);
}

}  // namespace
}  // namespace vela
