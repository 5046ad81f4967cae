/*
 * Checks the byte format, the error reports and the limits of MemoryFile, mostly by writing values
 * into a container in memory, putting its bytes into a temporary file behind a four-byte code, and
 * reading them back. The sample structs come with write and read functions that must visit the
 * items in the same order, because the format carries no tags to tell items apart. ReportCapture
 * collects the reports made while it is in scope, so it has to be created before the call whose
 * failure is examined. Truncated and damaged payloads must make reads return false, and several
 * tests also fix the exact report.
 */
#include <cerrno>
#include "database/memory_file.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/decrypt.h"
#include "database/memory_file_test_util.h"
#include "testing/test_util.h"

namespace vela {
namespace {

using testing::ReportCapture;
using Bytes = std::vector<uint8_t>;

// Expected string bytes are computed with the library's own constant, so these tests prove that
// every payload byte is xored with it, not which value it has.
constexpr uint8_t M = kStringMask;

// Puts the code before the payload with its lowest byte first: 0xFFFFFFFD becomes FD FF FF FF.
std::string WithCode(uint32_t code, const Bytes& payload) {
  std::string file;
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(code >> (8 * i)));
  file.append(payload.begin(), payload.end());
  return file;
}

// A reading container over `payload` behind `code`, written to a file of
// its own in `dir` (an open file is not rewritten: Windows would refuse
// it), whose path goes to `path` when given.
std::unique_ptr<MemoryFile> Load(const testing::TempDir& dir, const Bytes& payload,
                                 uint32_t code = kFileCodeScrambled, std::string* loaded = nullptr) {
  // Counts across all tests of the process, so no two calls share a file name, even within one
  // directory.
  static int files = 0;
  const std::string path = dir.Join("db" + std::to_string(++files) + ".dat");
  if (loaded != nullptr) *loaded = path;
  testing::WriteFile(path, WithCode(code, payload));
  auto file = std::make_unique<MemoryFile>(MemoryFile::Mode::kRead);
  // EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
  // returns one. After a failed load the caller still gets the container.
  EXPECT_TRUE(file->LoadFile(path));
  return file;
}

// An element of a list of objects.
struct Point {
  // The defaults differ from the values the tests write, so an element that was created but not
  // filled can be told from one that was read.
  int32_t x = -1;
  std::u16string name = u"default";
  bool Write(MemoryFile* file) const { return file->PutInt32(x) && file->Write(name); }
  bool Read(MemoryFile* file) { return file->GetInt32(&x) && file->Read(&name); }
};

// Two 32-bit fields leave no padding. WriteRecords puts out the record's bytes as they lie in
// memory, so {0x11, 0x22} takes exactly eight bytes after the count.
struct Record {
  uint32_t key;
  uint32_t value;
};

// One of every kind of item the format has, in two blocks and outside them.
struct Sample {
  uint8_t byte = 0xFE;
  bool flag = true;
  // The multi-byte values have differing bytes and the signed ones are negative, so a swapped byte
  // order or a lost sign shows up.
  uint16_t u16 = 0xBEEF;
  uint32_t u32 = 0xDEADBEEF;
  int32_t i32 = -123456;
  uint64_t u64 = 0x0123456789ABCDEFull;
  int64_t i64 = -9876543210LL;
  float f32 = 3.25f;
  double f64 = -1.0 / 3.0;
  // The last character lies outside the 16-bit range and takes two units, so the length must count
  // units, not characters.
  std::u16string wide = u"h\u00e9llo \U0001F600";
  std::u16string emptyWide;
  std::string narrow = "caf\xc3\xa9";
  std::vector<std::u16string> wides = {u"a", u"", u"paypal.example"};
  std::vector<std::string> narrows = {"x", "", "yz"};
  std::vector<bool> flags = {true, false, true};
  std::vector<Record> records = {{1, 2}, {0xFFFFFFFF, 0}};
  std::vector<std::unique_ptr<Point>> points;

  // Filled here because an initializer list copies its elements and unique_ptr cannot be copied.
  // The second point has an empty name, which puts a zero length at the very end of the sample.
  Sample() {
    points.push_back(std::make_unique<Point>(Point{7, u"seven"}));
    points.push_back(std::make_unique<Point>(Point{-8, u""}));
  }
};

// The order of the calls is the layout of the payload, and ReadSample has to follow it step by
// step. The chain stops at the first failure, which may leave a block open.
bool WriteSample(MemoryFile* f, const Sample& s) {
  return f->PutByte(s.byte) && f->PutBool(s.flag) && f->StartWriteBlock() &&
         f->PutUInt16(s.u16) && f->PutUInt32(s.u32) && f->PutInt32(s.i32) &&
         f->PutUInt64(s.u64) && f->PutInt64(s.i64) && f->PutFloat(s.f32) &&
         f->PutDouble(s.f64) && f->EndWriteBlock() && f->Write(s.wide) &&
         f->Write(s.emptyWide) && f->Write(s.narrow) && f->StartWriteBlock() &&
         f->Write(s.wides) && f->Write(s.narrows) && f->Write(s.flags) &&
         f->WriteRecords(s.records) && f->EndWriteBlock() && WriteVectorClass(f, s.points);
}

// The points are cleared first because ReadVectorClass appends to the list it is given.
bool ReadSample(MemoryFile* f, Sample* s) {
  s->points.clear();
  if (!(f->GetByte(&s->byte) && f->GetBool(&s->flag) && f->StartReadBlock() &&
        f->GetUInt16(&s->u16) && f->GetUInt32(&s->u32) && f->GetInt32(&s->i32) &&
        f->GetUInt64(&s->u64) && f->GetInt64(&s->i64) && f->GetFloat(&s->f32) &&
        f->GetDouble(&s->f64))) {
    return false;
  }
  // Closing a read block gives no result to test, so it cannot be part of the && chain and splits
  // the reads into groups. When a read inside the block fails, the function returns with the block
  // still open.
  f->EndReadBlock();
  if (!(f->Read(&s->wide) && f->Read(&s->emptyWide) && f->Read(&s->narrow) &&
        f->StartReadBlock() && f->Read(&s->wides) && f->Read(&s->narrows) &&
        f->Read(&s->flags) && f->ReadRecords(&s->records))) {
    return false;
  }
  f->EndReadBlock();
  return ReadVectorClass(f, &s->points);
}

// Each case writes into a new container and compares its whole payload. The file code is not part
// of data(); SaveToFile adds it. Numbers are stored lowest byte first: 1.0f is 0x3F800000 and
// gives 00 00 80 3F.
TEST(MemoryFileTest, PrimitiveEncodings) {
  struct Case {
    const char* name;
    std::function<bool(MemoryFile*)> write;
    Bytes expected;
  } cases[] = {
      {"byte", [](MemoryFile* f) { return f->PutByte(0x7F); }, {0x7F}},
      {"bool", [](MemoryFile* f) { return f->PutBool(true) && f->PutBool(false); }, {1, 0}},
      {"u16", [](MemoryFile* f) { return f->PutUInt16(0x0102); }, {0x02, 0x01}},
      {"u32", [](MemoryFile* f) { return f->PutUInt32(0x01020304); }, {4, 3, 2, 1}},
      {"i32", [](MemoryFile* f) { return f->PutInt32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"u64", [](MemoryFile* f) { return f->PutUInt64(0x0102030405060708ull); },
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"float", [](MemoryFile* f) { return f->PutFloat(1.0f); }, {0, 0, 0x80, 0x3F}},
      {"double", [](MemoryFile* f) { return f->PutDouble(-2.0); },
       {0, 0, 0, 0, 0, 0, 0, 0xC0}},
      {"empty wide string", [](MemoryFile* f) { return f->Write(std::u16string()); },
       {0, 0, 0, 0}},
      {"wide string: length 2n, payload masked",
       [](MemoryFile* f) { return f->Write(u"A\u00e9\u20ac"); },
       {6, 0, 0, 0, 0x41 ^ M, 0 ^ M, 0xE9 ^ M, 0 ^ M, 0xAC ^ M, 0x20 ^ M}},
      {"reserved room appends nothing",
       [](MemoryFile* f) { return f->Reserve(1 << 20) && f->PutByte(1) && f->Reserve(0); }, {1}},
      {"narrow string", [](MemoryFile* f) { return f->Write(std::string("ab")); },
       {2, 0, 0, 0, 'a' ^ M, 'b' ^ M}},
      {"wide list",
       [](MemoryFile* f) { return f->Write(std::vector<std::u16string>{u"x", u""}); },
       {2, 0, 0, 0, 2, 0, 0, 0, 'x' ^ M, 0 ^ M, 0, 0, 0, 0}},
      {"narrow list", [](MemoryFile* f) { return f->Write(std::vector<std::string>{"q"}); },
       {1, 0, 0, 0, 1, 0, 0, 0, 'q' ^ M}},
      {"flag list", [](MemoryFile* f) { return f->Write(std::vector<bool>{true, false}); },
       {2, 0, 0, 0, 1, 0}},
      {"records",
       [](MemoryFile* f) { return f->WriteRecords(std::vector<Record>{{0x11, 0x22}}); },
       {1, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0}},
      {"empty block", [](MemoryFile* f) { return f->StartWriteBlock() && f->EndWriteBlock(); },
       {0, 0, 0, 0}},
      {"block around a value",
       [](MemoryFile* f) {
         // The block's length is 2, the size of the value inside it. It counts neither its own
         // four bytes nor the 9 written before the block.
         return f->PutByte(9) && f->StartWriteBlock() && f->PutUInt16(5) && f->EndWriteBlock();
       },
       {9, 2, 0, 0, 0, 5, 0}},
      {"list of objects",
       [](MemoryFile* f) {
         // Twelve bytes result: the count 1, then x as 3, then the length 0 of the empty name.
         // Elements follow each other without any header of their own.
         std::vector<Point> points = {{3, u""}};
         return WriteVectorClass(f, points);
       },
       {1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    MemoryFile file;
    ASSERT_TRUE(c.write(&file)) << c.name;
    EXPECT_EQ(file.data(), c.expected) << c.name;
  }
}

TEST(MemoryFileTest, LongWideStringIsWrittenWhole) {
  // Longer than the writer's buffer for short texts; units above 0xFF.
  std::u16string text;
  // 300 units make 600 bytes, or 0x0258, hence the length bytes 58 02 below. The units run from
  // 0x4100 to 0x422B, so both bytes of a unit change along the text and a misplaced piece would be
  // noticed.
  for (char16_t c = 0; c < 300; ++c) text.push_back(static_cast<char16_t>(0x4100 + c));
  Bytes expected = {0x58, 0x02, 0, 0};
  for (char16_t c : text) {
    expected.push_back(static_cast<uint8_t>(c & 0xFF) ^ M);
    expected.push_back(static_cast<uint8_t>(c >> 8) ^ M);
  }
  MemoryFile file;
  ASSERT_TRUE(file.Write(text));
  EXPECT_EQ(file.data(), expected);
}

TEST(MemoryFileTest, LongFlagListIsOneByteAFlag) {
  // More flags than the writer lays out in one buffer: the count, then a
  // byte of 1 or 0 for each flag, in order.
  std::vector<bool> flags;
  // 9000 is 0x2328, stored as 28 23 00 00. 4095 is a multiple of 3 anyway, while 4096 is set only
  // by its own term, so the flags on both sides of that boundary are 1.
  for (int i = 0; i < 9000; ++i) flags.push_back(i % 3 == 0 || i == 4095 || i == 4096);
  Bytes expected = {0x28, 0x23, 0, 0};
  for (bool flag : flags) expected.push_back(flag ? 1 : 0);
  MemoryFile file;
  ASSERT_TRUE(file.Write(flags));
  EXPECT_EQ(file.data(), expected);
}

// Saving must put the code before the payload and leave the payload as it is in memory, which the
// two comparisons of the saved bytes establish before anything is read back.
TEST(MemoryFileTest, RoundTripThroughSaveAndLoad) {
  testing::TempDir dir;
  const std::string path = dir.Join("qtrw.dat");
  MemoryFile writer;
  ASSERT_TRUE(WriteSample(&writer, Sample()));
  ASSERT_TRUE(writer.SaveToFile(path));
  const Bytes saved = testing::ReadBytes(path);
  ASSERT_GE(saved.size(), 4u);
  EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 4), (Bytes{0xFD, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(saved.begin() + 4, saved.end()), writer.data());

  MemoryFile reader(MemoryFile::Mode::kRead);
  // Takes the path as UTF-16; the other loads in these tests pass a narrow string.
  ASSERT_TRUE(reader.LoadFile(std::u16string(path.begin(), path.end())));
  Sample back;
  // A new Sample already holds the expected values. The text is emptied so that the comparison
  // below depends on what was read.
  back.wide.clear();
  back.points.clear();
  ASSERT_TRUE(ReadSample(&reader, &back));
  EXPECT_EQ(reader.Unread(), 0u);
  EXPECT_EQ(back.wide, Sample().wide);
  EXPECT_EQ(back.f64, Sample().f64);
  ASSERT_EQ(back.points.size(), 2u);
  EXPECT_EQ(back.points[0]->name, u"seven");

  // Writing the values read back must give the same bytes again. This one comparison covers the
  // fields not looked at singly above.
  MemoryFile again;
  ASSERT_TRUE(WriteSample(&again, back));
  EXPECT_EQ(again.data(), writer.data());
}

// A payload of several megabytes: short strings that cross the edges of the
// read window, arrays small and large (a large one spans many windows and
// starts at no particular alignment), in and out of a block, and a string
// longer than the window.
struct LargeRecord {
  // The fields add up to 16 bytes without padding, so no undefined bytes get into the payload and
  // equal records give equal bytes.
  uint64_t key;
  uint32_t value;
  uint32_t check;
  bool operator==(const LargeRecord&) const = default;
};

struct LargeSample {
  std::vector<std::u16string> words;
  std::vector<LargeRecord> small;
  std::vector<LargeRecord> large;
  std::u16string longText;
  std::vector<std::string> tail = {"end", "", "of the file"};

  // Uses no random input, so each call builds the same sample. Tests can therefore call it again
  // for the expected values instead of keeping the one that was written.
  static LargeSample Made() {
    LargeSample s;
    // The words are 5 to 27 units long, and with their length fields they take about 4.3 million
    // bytes. Since the lengths keep changing, strings meet the edges of the read window at varying
    // offsets.
    for (uint32_t i = 0; i < 120000; ++i) {
      s.words.push_back(u"word-" + std::u16string(i % 23, static_cast<char16_t>(u'a' + i % 26)));
    }
    for (uint32_t i = 0; i < 300000; ++i) {
      // The product is unsigned and wraps at 64 bits, which is well defined. The first 1000
      // records make an array of 16000 bytes, the other 299000 one of 4784000 bytes.
      LargeRecord r{uint64_t{i} * 0x9E3779B97F4A7C15ull, i, ~i};
      (i < 1000 ? s.small : s.large).push_back(r);
    }
    // 1572864 units, or 3 MiB. The values from 0x20 to 0xFF1F include surrogates that do not form
    // valid pairs, so the text only survives if units are copied without checking or converting
    // them.
    for (uint32_t i = 0; i < (3u << 19); ++i) s.longText.push_back(static_cast<char16_t>(0x20 + i % 0xFF00));
    return s;
  }
};

// The words and small records lie outside the block, the large array and the long text inside it,
// and the tail after it. The number 7 at the start of the block lets the reader notice at once if
// it is out of step.
bool WriteLarge(MemoryFile* f, const LargeSample& s) {
  return f->Write(s.words) && f->WriteRecords(s.small) && f->StartWriteBlock() && f->PutUInt32(7) &&
         f->WriteRecords(s.large) && f->Write(std::u16string_view(s.longText)) && f->EndWriteBlock() &&
         f->Write(s.tail);
}

// The block is closed whether or not its content could be read, and only then does the result
// decide whether the tail is tried.
bool ReadLarge(MemoryFile* f, LargeSample* s) {
  if (!f->Read(&s->words) || !f->ReadRecords(&s->small) || !f->StartReadBlock()) return false;
  uint32_t seven = 0;
  const bool ok = f->GetUInt32(&seven) && seven == 7 && f->ReadRecords(&s->large) && f->Read(&s->longText);
  f->EndReadBlock();
  return ok && f->Read(&s->tail);
}

// Returns the payload without a file code, so callers can cut or encipher it and choose the code
// when they pass it to Load.
Bytes LargePayload() {
  MemoryFile writer;
  EXPECT_TRUE(WriteLarge(&writer, LargeSample::Made()));
  return writer.data();
}

TEST(MemoryFileTest, LargePayloadReadsBackWhole) {
  testing::TempDir dir;
  const Bytes payload = LargePayload();
  // Keeps the test meaningful if the sample is ever made smaller: the payload has to stay well
  // above the read window.
  ASSERT_GT(payload.size(), size_t{8} << 20);
  std::unique_ptr<MemoryFile> reader = Load(dir, payload);
  LargeSample back;
  // The tail has its expected value by default, so it is emptied to make the comparison depend on
  // the read.
  back.tail.clear();
  ASSERT_TRUE(ReadLarge(reader.get(), &back));
  EXPECT_EQ(reader->Unread(), 0u);
  const LargeSample made = LargeSample::Made();
  EXPECT_EQ(back.words, made.words);
  EXPECT_EQ(back.small, made.small);
  EXPECT_EQ(back.large, made.large);
  EXPECT_EQ(back.longText, made.longText);
  EXPECT_EQ(back.tail, made.tail);
}

// A read array and list hold what the file holds, whatever they held before.
TEST(MemoryFileTest, ReadReplacesWhatTheArraysHeld) {
  testing::TempDir dir;
  const LargeSample made = LargeSample::Made();
  std::unique_ptr<MemoryFile> reader = Load(dir, LargePayload());
  LargeSample back;
  // 200000 old words have to shrink to 120000, while both record arrays have to grow. This covers
  // both ways of reusing a container that already has elements.
  back.words.assign(200000, u"a word that was there before");
  back.small.assign(5, LargeRecord{1, 2, 3});
  back.large.assign(10, LargeRecord{4, 5, 6});
  back.tail.clear();
  ASSERT_TRUE(ReadLarge(reader.get(), &back));
  EXPECT_EQ(back.words, made.words);
  EXPECT_EQ(back.small, made.small);
  EXPECT_EQ(back.large, made.large);
}

// Reading on demand fails where, and with the reports with which, reading
// the same bytes loaded whole fails.
TEST(MemoryFileTest, TruncatedLargePayloadReportsAsAWholeLoadDoes) {
  testing::TempDir dir;
  const Bytes payload = LargePayload();
  // The cuts fall on or near multiples of 256 KiB and 1 MiB, where reading in pieces is most
  // likely to go wrong, and near the end. A cut of 3 stops within the very first count.
  const size_t mib = size_t{1} << 20;
  const size_t window = size_t{256} << 10;
  for (size_t cut : {size_t{3}, window - 1, window + 2, window + window / 2 + 7, mib - 1, mib + 2, 2 * mib,
                     2 * mib + 5, payload.size() / 2, payload.size() - 4, payload.size() - 1}) {
    const Bytes prefix(payload.begin(), payload.begin() + cut);
    // The inner scope destroys the reader before the reports are compared, so reports from its
    // destructor are part of the comparison.
    ReportCapture onDemand;
    {
      std::unique_ptr<MemoryFile> reader = Load(dir, prefix);
      LargeSample back;
      EXPECT_FALSE(ReadLarge(reader.get(), &back)) << "cut at " << cut;
    }
    // Decrypt serves as the enciphering step here, since LoadFile turns its output back into the
    // prefix. A file with the enciphered code is loaded whole, which gives the reports to measure
    // reading on demand against.
    Bytes enciphered(prefix.size());
    ASSERT_TRUE(Decrypt(enciphered.data(), prefix.data(), static_cast<uint32_t>(prefix.size())));
    ReportCapture whole;
    {
      std::unique_ptr<MemoryFile> reader = Load(dir, enciphered, kFileCodeEnciphered);
      LargeSample back;
      EXPECT_FALSE(ReadLarge(reader.get(), &back)) << "cut at " << cut;
    }
    // Without this check, two empty lists would count as equal and hide a failure that nobody
    // reported.
    EXPECT_FALSE(onDemand.Errors().empty()) << "cut at " << cut;
    EXPECT_EQ(onDemand.Errors(), whole.Errors()) << "cut at " << cut;
  }
}

// A database cut short after it was opened fails at the first item that
// lies beyond the new end, whether it goes through the read window or
// straight into an array. On Windows the open database is shared with
// readers only: the cut is refused and the database reads whole.
TEST(MemoryFileTest, FileCutWhileLoadingFails) {
  testing::TempDir dir;
  const Bytes payload = LargePayload();
  for (bool withinWords : {true, false}) {
    ReportCapture reports;
    std::string path;
    std::unique_ptr<MemoryFile> reader = Load(dir, payload, kFileCodeScrambled, &path);
    // In the strings, or within the large array (past the window's first fill).
    const size_t end = withinWords ? size_t{3} << 20 : payload.size() - (size_t{5} << 20);
    std::error_code cut;
    // The overload with an error code does not throw, so a refusal by the system can be tested
    // below like any other result.
    std::filesystem::resize_file(path, end, cut);
    LargeSample back;
#ifdef _WIN32
    EXPECT_TRUE(cut) << "an open database cannot be cut";
    EXPECT_TRUE(ReadLarge(reader.get(), &back)) << withinWords;
#else
    ASSERT_FALSE(cut) << cut.message();
    EXPECT_FALSE(ReadLarge(reader.get(), &back)) << withinWords;
    // This is not the report for a file that was short from the start. There the request exceeds
    // the known amount of data; here the data was expected and reading it failed.
    EXPECT_TRUE(reports.Has(u"MemoryFile::VerifyDataAvailable", u"Error - could not read the requested information"))
        << withinWords;
#endif
  }
}

TEST(MemoryFileTest, EveryTruncationFailsCleanly) {
  testing::TempDir dir;
  MemoryFile writer;
  ASSERT_TRUE(WriteSample(&writer, Sample()));
  const Bytes& payload = writer.data();
  // Runs over every proper prefix, from a file holding only its code to one lacking a single byte.
  // The sample's last item ends exactly at the end of the payload, so none of them can succeed.
  for (size_t n = 0; n < payload.size(); ++n) {
    std::unique_ptr<MemoryFile> reader =
        Load(dir, Bytes(payload.begin(), payload.begin() + n));
    Sample back;
    EXPECT_FALSE(ReadSample(reader.get(), &back)) << "prefix of " << n << " bytes";
  }
}

// A failure of the bytes carries no system error; a failed file operation
// carries its own, not an older one of the thread.
TEST(MemoryFileTest, ReportsCarryOnlyTheSystemErrorOfTheFailedCall) {
  ReportCapture reports;
  platform::SetLastError(ENOSPC);  // left by some earlier call
  MemoryFile file;
  // Fails on the container's state alone, without a system call. The ENOSPC set above must
  // therefore not appear in its report.
  EXPECT_FALSE(file.EndWriteBlock());
  testing::TempDir dir;
  MemoryFile reader;
  EXPECT_FALSE(reader.LoadFile(dir.Join("missing.dat")));
  std::vector<uint32_t> errors;
  for (const trace::Message& m : reports.messages()) {
    // The system error is the last argument of an error report. std::get throws if that argument
    // has another type, which would fail the test as well.
    if (m.number == MemoryFile::kErrorReport) errors.push_back(std::get<uint32_t>(m.arguments.back()));
  }
  // One report for each of the two failures, in the order of the calls. The exact count also
  // guards the indexing that follows.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], 0u) << "no system call failed";
  EXPECT_EQ(errors[1], static_cast<uint32_t>(ENOENT));
}

TEST(MemoryFileTest, BlocksDoNotNest) {
  ReportCapture reports;
  {
    MemoryFile file;
    EXPECT_FALSE(file.EndWriteBlock());
    EXPECT_TRUE(reports.Has(u"MemoryFile::EndWriteBlock", u"No matching StartWriteBlock"));
    ASSERT_TRUE(file.StartWriteBlock());
    // The refused call must leave the open block as it was. EndWriteBlock then still succeeds, and
    // the payload holds one empty block of four zero bytes, not two.
    EXPECT_FALSE(file.StartWriteBlock());
    EXPECT_TRUE(reports.Has(u"MemoryFile::StartWriteBlock",
                            u"Blocks are not re-entrant!  You cannot nest them"));
    EXPECT_TRUE(file.EndWriteBlock());
    EXPECT_EQ(file.data(), (Bytes{0, 0, 0, 0}));
  }
  testing::TempDir dir;
  // Two empty blocks. If the refused start consumed the second length, the later StartReadBlock
  // would find nothing left to read.
  std::unique_ptr<MemoryFile> reader = Load(dir, {0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(reader->StartReadBlock());
  EXPECT_FALSE(reader->StartReadBlock());
  EXPECT_TRUE(reports.Has(u"MemoryFile::StartReadBlock",
                          u"Block already started - not allowed to nest blocks"));
  reader->EndReadBlock();
  EXPECT_TRUE(reader->StartReadBlock());
  reader->EndReadBlock();
  EXPECT_EQ(reader->Unread(), 0u);
}

TEST(MemoryFileTest, UnclosedBlockIsReportedAtDestruction) {
  ReportCapture reports;
  {
    // The report comes from the destructor, so the container lives in its own scope and is gone
    // before the reports are compared. The comparison also demands that there is no other error
    // report.
    MemoryFile file;
    ASSERT_TRUE(file.StartWriteBlock());
  }
  EXPECT_EQ(reports.Errors(),
            (std::vector<ReportCapture::Report>{{u"MemoryFile::~MemoryFile", u"Unclosed Block"}}));
}

TEST(MemoryFileTest, ReadingPastTheEndIsRefused) {
  ReportCapture reports;
  testing::TempDir dir;
  // Four bytes are asked for and three are there. The refusal must consume nothing, so Unread is
  // still 3 afterwards, and a request for zero bytes succeeds without moving on.
  std::unique_ptr<MemoryFile> reader = Load(dir, {1, 2, 3});
  uint32_t value = 0;
  EXPECT_FALSE(reader->GetUInt32(&value));
  EXPECT_TRUE(reports.Has(u"MemoryFile::VerifyDataAvailable",
                          u"Error not enough space in the read buffer to put the data"));
  uint8_t byte = 0;
  EXPECT_TRUE(reader->Get(&byte, 0, false));
  EXPECT_EQ(reader->Unread(), 3u);

  reports.Clear();
  // Two ways to fail at the start of a block: here the length 5 can be read but only two bytes
  // follow it, while further down the length field itself is cut short. Each has its own message.
  std::unique_ptr<MemoryFile> block = Load(dir, {5, 0, 0, 0, 1, 2});
  EXPECT_FALSE(block->StartReadBlock());
  EXPECT_TRUE(reports.Has(u"MemoryFile::StartReadBlock", u"Could not read the required block data"));
  std::unique_ptr<MemoryFile> shortBlock = Load(dir, {5, 0});
  EXPECT_FALSE(shortBlock->StartReadBlock());
  EXPECT_TRUE(reports.Has(u"MemoryFile::StartReadBlock", u"Failure reading block size"));
}

TEST(MemoryFileTest, ContainersKeepTheirDirection) {
  // Without an argument the container is made for writing, so reading from it is refused. The
  // reading one in turn refuses both Put and Reserve.
  MemoryFile writer;
  uint8_t byte = 0;
  EXPECT_FALSE(writer.Get(&byte, 1, false));
  MemoryFile reader(MemoryFile::Mode::kRead);
  EXPECT_FALSE(reader.PutByte(1));
  EXPECT_FALSE(reader.Reserve(16));
  EXPECT_FALSE(reader.GetByte(&byte));  // nothing loaded
}

// The contents are built with explicit lengths where needed, because a literal with zero bytes
// would otherwise end at the first one. The three-byte case holds the start of a valid code and
// must fail like an unknown one.
TEST(MemoryFileTest, LoadFileRejectsWhatIsNotADatabase) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string contents;
    std::u16string message;
  } cases[] = {
      {"empty file", "", u"Unknown code at start of file"},
      {"3 bytes", std::string("\xFD\xFF\xFF", 3), u"Unknown code at start of file"},
      {"code 0", std::string("\0\0\0\0\x01\x02", 6), u"Unknown code at start of file"},
      {"code FFFFFFFC", std::string("\xFC\xFF\xFF\xFF", 4), u"Unknown code at start of file"},
      {"missing file", "", u"Failure opening file"},
  };
  for (const Case& c : cases) {
    ReportCapture reports;
    const std::string path = dir.Join(c.name);
    // The case of the missing file is recognised by its expected message, and its file is simply
    // not written.
    if (c.message != u"Failure opening file") testing::WriteFile(path, c.contents);
    MemoryFile reader(MemoryFile::Mode::kRead);
    EXPECT_FALSE(reader.LoadFile(path)) << c.name;
    EXPECT_TRUE(reports.Has(u"MemoryFile::LoadFile", c.message)) << c.name;
    // A failed load must leave nothing to read, so a caller that ignores the result still gets
    // false from the next call.
    uint8_t byte = 0;
    EXPECT_FALSE(reader.GetByte(&byte)) << c.name;
  }
}

TEST(MemoryFileTest, AcceptedFileCodes) {
  testing::TempDir dir;
  MemoryFile writer;
  ASSERT_TRUE(WriteSample(&writer, Sample()));
  // An empty payload is a database with nothing in it.
  for (uint32_t code : {kFileCodeScrambled, kFileCodePlain}) {
    // This file is four bytes long, the code alone. It loads, unlike the empty file in the test
    // above, which has no code.
    std::unique_ptr<MemoryFile> empty = Load(dir, {}, code);
    EXPECT_EQ(empty->Unread(), 0u);
    // The plain code is read exactly as the scrambled one.
    std::unique_ptr<MemoryFile> reader = Load(dir, writer.data(), code);
    Sample back;
    ASSERT_TRUE(ReadSample(reader.get(), &back)) << std::hex << code;
    EXPECT_EQ(back.narrow, Sample().narrow);
  }
}

TEST(MemoryFileTest, EncipheredFileIsReadWholeAndDeciphered) {
  ReportCapture reports;
  testing::TempDir dir;
  MemoryFile writer;
  ASSERT_TRUE(WriteSample(&writer, Sample()));
  Bytes enciphered(writer.data().size());
  ASSERT_TRUE(Decrypt(enciphered.data(), writer.data().data(),
                      static_cast<uint32_t>(enciphered.size())));
  // If Decrypt left the bytes as they were, the test would pass without any deciphering, so a
  // change is required first.
  ASSERT_NE(enciphered, writer.data());
  const std::string path = dir.Join("enc.dat");
  testing::WriteFile(path, WithCode(kFileCodeEnciphered, enciphered));

  MemoryFile reader(MemoryFile::Mode::kRead);
  ASSERT_TRUE(reader.LoadFile(path));
  // Read whole: the file may go away at once.
  ASSERT_TRUE(platform::DeleteFile(path).ok());
  Sample back;
  ASSERT_TRUE(ReadSample(&reader, &back));
  EXPECT_EQ(back.wides, Sample().wides);
  // Reading beyond the end of a database held in memory gives the same report as for one read on
  // demand.
  uint8_t byte = 0;
  EXPECT_FALSE(reader.GetByte(&byte));
  EXPECT_TRUE(reports.Has(u"MemoryFile::VerifyDataAvailable",
                          u"Error not enough space in the read buffer to put the data"));
}

TEST(MemoryFileTest, SaveIntoAMissingDirectoryFails) {
  ReportCapture reports;
  testing::TempDir dir;
  // SaveToFile does not create the directory. It has to report the failure and leave no file
  // behind.
  const std::string path = dir.Join("missing/qtrw.dat");
  MemoryFile writer;
  ASSERT_TRUE(writer.PutUInt32(1));
  EXPECT_FALSE(writer.SaveToFile(path));
  EXPECT_TRUE(reports.Has(u"MemoryFile::SaveToFile", u"Failure to create output file"));
  EXPECT_FALSE(platform::Exists(path));
}

TEST(MemoryFileTest, SaveReplacesAnExistingFile) {
  testing::TempDir dir;
  const std::string path = dir.Join("qtrw.dat");
  testing::WriteFile(path, std::string(100, 'x'));
  MemoryFile writer;
  ASSERT_TRUE(writer.PutByte(0x42));
  ASSERT_TRUE(writer.SaveToFile(path));
  // Exactly five bytes, the code and the one written. Nothing of the 100 old bytes may remain
  // behind the shorter new content.
  EXPECT_EQ(testing::ReadBytes(path), (Bytes{0xFD, 0xFF, 0xFF, 0xFF, 0x42}));
}

TEST(MemoryFileTest, StringReadsCheckTheirLength) {
  ReportCapture reports;
  testing::TempDir dir;
  std::u16string wide = u"keep";
  // All three bytes claimed are present, so the read can only fail because 3 bytes do not make
  // whole 16-bit units.
  std::unique_ptr<MemoryFile> odd = Load(dir, {3, 0, 0, 0, 'a', 'b', 'c'});
  EXPECT_FALSE(odd->Read(&wide));
  EXPECT_TRUE(reports.Has(u"MemoryFile::Read", u"Odd byte length of a wide string"));
  std::unique_ptr<MemoryFile> empty = Load(dir, {0, 0, 0, 0});
  // A length of 0 is a valid empty string and must replace the old text, not leave it in place.
  EXPECT_TRUE(empty->Read(&wide));
  EXPECT_EQ(wide, u"");
}

// A pooled list is written as a list of strings is, and every prefix of the
// bytes (a truncated or damaged list) fails with the reports of that list.
TEST(MemoryFileTest, PooledListOfWideStringsReadsAsAListOfStrings) {
  testing::TempDir dir;
  const LargeSample made = LargeSample::Made();
  std::vector<std::u16string> texts(made.words.begin(), made.words.begin() + 30000);
  // Adds empty strings, a very long one and a surrogate pair among ordinary words. They go in at
  // position 7, so the first string stays the five-unit word whose length is damaged below.
  texts.insert(texts.begin() + 7, {u"", std::u16string(5000, u'\u00E9'), u"\U0001F600", u""});
  // Every length up to a few words of eight bytes, and units above 0xFF.
  for (size_t n = 0; n <= 20; ++n) texts.push_back(std::u16string(n, static_cast<char16_t>(0x4161 + n)));
  MemoryFile asStrings;
  ASSERT_TRUE(asStrings.Write(texts));
  WideStringList pooled;
  for (const std::u16string& text : texts) pooled.push_back(text);
  MemoryFile asPooled;
  ASSERT_TRUE(asPooled.Write(pooled));
  EXPECT_EQ(asPooled.data(), asStrings.data());

  std::unique_ptr<MemoryFile> reader = Load(dir, asStrings.data());
  // The list starts with an entry to show that reading replaces its content.
  WideStringList back{u"there before"};
  ASSERT_TRUE(reader->Read(&back));
  EXPECT_EQ(back, texts);
  EXPECT_EQ(reader->Unread(), 0u);

  Bytes odd = asStrings.data();
  // Bytes 0 to 3 are the count, so byte 4 is the lowest byte of the first length. The first word
  // has 10 bytes, and setting the lowest bit makes that 11, an odd length.
  odd[4] |= 1;  // the first string's byte length
  // The damaged lists end within the count, end one byte into the first text, lack the last byte,
  // claim 268435455 strings with four bytes left, or have the odd length.
  const Bytes& whole = asStrings.data();
  for (const Bytes& damaged : {Bytes(whole.begin(), whole.begin() + 2), Bytes(whole.begin(), whole.begin() + 9),
                               Bytes(whole.begin(), whole.end() - 1), Bytes{0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0},
                               odd}) {
    std::vector<ReportCapture::Report> expected, got;
    {
      ReportCapture reports;
      std::vector<std::u16string> list;
      // The container made by Load is a temporary and is destroyed at the end of this statement,
      // before the reports are fetched. Both halves do this alike, so the two lists of reports can
      // be compared.
      EXPECT_FALSE(Load(dir, damaged)->Read(&list)) << damaged.size();
      expected = reports.Errors();
    }
    {
      ReportCapture reports;
      WideStringList list;
      EXPECT_FALSE(Load(dir, damaged)->Read(&list)) << damaged.size();
      got = reports.Errors();
    }
    EXPECT_FALSE(expected.empty()) << damaged.size();
    EXPECT_EQ(got, expected) << damaged.size();
  }
}

// Every short length of a wide string (the masked copy works in words of
// 16, 8 and 4 bytes, the last word of a string overlapping the one before),
// alone and pooled: the bytes are the units' little-endian bytes xor the
// mask, and read back the same. Also flags far past one read window.
TEST(MemoryFileTest, StringsOfEveryShortLengthAndManyFlags) {
  testing::TempDir dir;
  std::vector<std::u16string> texts;
  for (size_t units = 0; units <= 40; ++units) {
    std::u16string text;
    // The low byte is i + 1 and the high byte 0x31 + i: the first unit is 0x3101, the last of 40
    // is 0x5828. No two units of a text are equal, so a word copied to the wrong place is noticed.
    for (size_t i = 0; i < units; ++i) text.push_back(static_cast<char16_t>(0x0101 * (i + 1) + 0x3000));
    texts.push_back(text);
  }
  std::vector<bool> flags;
  for (uint32_t i = 0; i < 200000; ++i) flags.push_back(i % 3 == 0 || i % 7 == 0);
  MemoryFile writer;
  // The texts are written singly, then as one list, then come the flags. The reads below keep this
  // order.
  for (const std::u16string& text : texts) ASSERT_TRUE(writer.Write(std::u16string_view(text)));
  ASSERT_TRUE(writer.Write(texts));
  ASSERT_TRUE(writer.Write(flags));
  Bytes expected;
  for (const std::u16string& text : texts) {
    // The length is in bytes, twice the number of units: 40 units give 80, stored as 50 00 00 00.
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>((text.size() * 2) >> (8 * i)));
    for (char16_t unit : text) {
      expected.push_back(static_cast<uint8_t>(unit) ^ M);
      expected.push_back(static_cast<uint8_t>(unit >> 8) ^ M);
    }
  }
  const Bytes& written = writer.data();
  // std::equal reads expected.size() bytes from the written data, so there must be at least that
  // many. Only the single strings are compared byte by byte; the list and the flags are checked by
  // reading them back.
  ASSERT_GE(written.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));

  std::unique_ptr<MemoryFile> reader = Load(dir, written);
  for (const std::u16string& text : texts) {
    std::u16string back = u"there before";
    ASSERT_TRUE(reader->Read(&back));
    EXPECT_EQ(back, text) << text.size();
  }
  WideStringList pooled{u"there before"};
  ASSERT_TRUE(reader->Read(&pooled));
  EXPECT_EQ(pooled, texts);
  // Starts with one flag, so a read that appended would give one flag too many.
  std::vector<bool> flagsBack = {true};
  ASSERT_TRUE(reader->Read(&flagsBack));
  EXPECT_EQ(flagsBack, flags);
  EXPECT_EQ(reader->Unread(), 0u);
}

TEST(MemoryFileTest, ListOfObjects) {
  testing::TempDir dir;
  // A count of 0 leaves the list as it was.
  std::vector<std::unique_ptr<Point>> points;
  points.push_back(std::make_unique<Point>());
  std::unique_ptr<MemoryFile> none = Load(dir, {0, 0, 0, 0});
  EXPECT_TRUE(ReadVectorClass(none.get(), &points));
  EXPECT_EQ(points.size(), 1u);

  // A failing element is discarded; the ones before it stay.
  ReportCapture reports;
  MemoryFile writer;
  std::vector<Point> three = {{1, u"one"}, {2, u"two"}, {3, u"three"}};
  ASSERT_TRUE(WriteVectorClass(&writer, three));
  const Bytes written = writer.data();
  // Removes the last unit of "three". The count still says 3 and the first two points are
  // complete, so the failure falls within the third.
  Bytes cut(written.begin(), written.end() - 2);
  std::unique_ptr<MemoryFile> reader = Load(dir, cut);
  points.clear();
  EXPECT_FALSE(ReadVectorClass(reader.get(), &points));
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1]->name, u"two");
  EXPECT_TRUE(reports.Has(u"ReadVectorClass", kReadWriteError));

  // A missing element pointer is a write failure, not a crash.
  std::vector<std::unique_ptr<Point>> holes(1);
  MemoryFile other;
  EXPECT_FALSE(WriteVectorClass(&other, holes));
  EXPECT_TRUE(reports.Has(u"WriteVectorClass", kReadWriteError));
}

// An element that throws while it is written or read.
struct Thrower {
  // Both methods throw before touching the container, so whatever is reported comes from the
  // handling of the exception around the element.
  bool Write(MemoryFile*) const { throw std::runtime_error("element write broke"); }
  bool Read(MemoryFile*) { throw std::runtime_error("element read broke"); }
};

TEST(MemoryFileTest, ElementExceptionsAreStoppedAndTheirTextTraced) {
  ReportCapture reports;
  // Picks out the text of each stopped exception by level, message id and number. It looks at the
  // capture anew on each call, so the same lambda serves before and after Clear.
  auto exceptionTexts = [&] {
    std::vector<std::u16string> texts;
    for (const trace::Message& m : reports.messages()) {
      if (m.level == trace::Level::kError && m.messageId == trace::ids::kMemoryFile &&
          m.number == MemoryFile::kExceptionText && m.arguments.size() == 1) {
        texts.push_back(std::get<std::u16string>(m.arguments[0]));
      }
    }
    return texts;
  };
  MemoryFile writer;
  EXPECT_FALSE(WriteVectorClass(&writer, std::vector<Thrower>(1)));
  EXPECT_EQ(exceptionTexts(), std::vector<std::u16string>{u"element write broke"});
  // The exception report names the container's source file.
  bool named = false;
  for (const trace::Message& m : reports.messages()) {
    if (m.messageId != trace::ids::kExceptionReport || m.arguments.empty()) continue;
    // get_if gives null when the first argument is not a string, and such a message is passed
    // over.
    const auto* summary = std::get_if<std::u16string>(&m.arguments[0]);
    named = named || (summary != nullptr &&
                      summary->find(u" in src\\KOVA\\Includes\\MemoryFile(") != std::u16string::npos);
  }
  EXPECT_TRUE(named);

  // Drops the reports of the write, so the last comparison sees only the text thrown while
  // reading.
  reports.Clear();
  testing::TempDir dir;
  // The byte after the count leaves something for the one element claimed. With it the read gets
  // past the count and reaches the element, whose exception must leave the list empty.
  std::unique_ptr<MemoryFile> reader = Load(dir, {1, 0, 0, 0, 0});
  std::vector<std::unique_ptr<Thrower>> list;
  EXPECT_FALSE(ReadVectorClass(reader.get(), &list));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(exceptionTexts(), std::vector<std::u16string>{u"element read broke"});
}

TEST(MemoryFileTest, PartlyReadBlockDoesNotStopReadingToTheEnd) {
  testing::TempDir dir;
  MemoryFile writer;
  ASSERT_TRUE(writer.StartWriteBlock() && writer.PutUInt32(1) && writer.PutUInt32(2) &&
              writer.EndWriteBlock() && writer.PutUInt32(3));
  std::unique_ptr<MemoryFile> reader = Load(dir, writer.data());
  uint32_t first = 0, second = 0, third = 0;
  // The block holds eight bytes, of which four are read before it is closed. EndReadBlock does not
  // jump to the end of the block, so the next read gives 2, and the one after it gives 3 from
  // outside.
  ASSERT_TRUE(reader->StartReadBlock());
  ASSERT_TRUE(reader->GetUInt32(&first));
  reader->EndReadBlock();
  // The block's tail is still there to be read, then the value after it.
  ASSERT_TRUE(reader->GetUInt32(&second) && reader->GetUInt32(&third));
  EXPECT_EQ(first + second + third, 6u);
  EXPECT_EQ(third, 3u);
}

}  // namespace
}  // namespace vela
