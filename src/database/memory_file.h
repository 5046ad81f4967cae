// MemoryFile: the container in which the rules database is built in memory
// and from which it is read back.
//
// File: a 4-byte little-endian file code, then the payload, the container's
// bytes exactly as the writers appended them (see docs/database-format.md).
//   0xFFFFFFFD  string payloads scrambled (what SaveToFile always writes)
//   0xFFFFFFFE  accepted; read exactly like 0xFFFFFFFD (the reading
//               container's scrambling is fixed at construction)
//   0xFFFFFFFF  the whole payload enciphered with Decrypt; read at once
//   below       not a database; LoadFile refuses it
//
// Primitives are little-endian, unaligned, unpadded. Strings are a 32-bit
// byte length then the bytes (UTF-16LE for wide strings), every payload byte
// XOR-ed with kStringMask; lengths, counts and numbers never are. A block is
// a 32-bit payload length then the payload; blocks do not nest.
//
// A container is a writing or a reading one for its whole life. Writing:
// Put*/Write and block pairs, then SaveToFile. Reading: LoadFile, then the
// same sequence of Get*/Read and block pairs in the order of writing. Every
// operation returns false on failure, after a report through ReportError
// where the format calls for one; a failed read leaves the position
// undefined, so readers stop at the first failure.
//
// Reading never sizes a string, list or array from a count it has not
// checked against the payload bytes still unread: a damaged or hostile file
// gives false, never a large allocation.
//
// A container belongs to one thread at a time and has no lock.
#ifndef VELA_DATABASE_MEMORY_FILE_H_
#define VELA_DATABASE_MEMORY_FILE_H_

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/decrypt.h"
#include "database/wide_string_list.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/status.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

// The one-byte mask XOR-ed onto every string payload byte.
inline constexpr uint8_t kStringMask = 0xA5;

inline constexpr uint32_t kFileCodeScrambled = 0xFFFFFFFD;
inline constexpr uint32_t kFileCodePlain = 0xFFFFFFFE;
inline constexpr uint32_t kFileCodeEnciphered = 0xFFFFFFFF;

// The report text of the data objects' failing steps.
inline constexpr char16_t kReadWriteError[] = u"MemoryFile Read/Write error";

class MemoryFile {
 public:
  enum class Mode { kWrite, kRead };

  // A writing container (empty, no open block) or a reading one. Both
  // scramble string payloads.
  explicit MemoryFile(Mode mode = Mode::kWrite);
  // Closes the file, releases the buffers; an open block is reported as
  // "Unclosed Block".
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Raw bytes. Put appends (writing containers only), XOR-ing each byte with
  // kStringMask when `scramble`; Get copies the next `count` bytes (reading
  // containers only), unmasking when `unscramble`. A Get of 0 bytes succeeds.
  bool Put(const void* bytes, size_t count, bool scramble);
  bool Get(void* destination, size_t count, bool unscramble);
  // Writing containers: makes room for `bytes` payload bytes in all, so a
  // writer that knows the size of what follows appends without the buffer
  // growing (and being copied) step by step. Appends nothing; false on a
  // reading container, a size beyond the format's or a failed allocation.
  bool Reserve(size_t bytes);

  // Makes sure the `count` bytes from the read position are loaded, reading
  // them from the open file when needed (and reading ahead: at least
  // 32 KiB at a time, or the rest of the payload).
  bool VerifyDataAvailable(uint64_t count);

  // Single values, never scrambled. A bool is one byte, 1 or 0; any non-zero
  // byte reads as true.
  bool PutByte(uint8_t value) { return Put(&value, 1, false); }
  bool PutBool(bool value) { return PutByte(value ? 1 : 0); }
  bool PutUInt16(uint16_t value);
  bool PutUInt32(uint32_t value);
  bool PutInt32(int32_t value) { return PutUInt32(static_cast<uint32_t>(value)); }
  bool PutUInt64(uint64_t value);
  bool PutInt64(int64_t value) { return PutUInt64(static_cast<uint64_t>(value)); }
  bool PutFloat(float value);
  bool PutDouble(double value);

  bool GetByte(uint8_t* value) {
    // Loaded (the common case): taken from the window without a Get.
    if (readMode_ && available_ != readPos_) {
      *value = *AtReadPosition();
      ++readPos_;
      return true;
    }
    return Get(value, 1, false);
  }
  bool GetBool(bool* value);
  bool GetUInt16(uint16_t* value);
  bool GetUInt32(uint32_t* value);
  bool GetInt32(int32_t* value);
  bool GetUInt64(uint64_t* value);
  bool GetInt64(int64_t* value);
  bool GetFloat(float* value);
  bool GetDouble(double* value);

  // Blocks: a 32-bit payload length, patched in when the block is closed.
  // Nesting is refused ("Blocks are not re-entrant!  You cannot nest them").
  // StartReadBlock checks that the whole block lies in the payload (its
  // bytes are fetched as they are read); EndReadBlock neither checks nor
  // skips unread bytes, so a reader consumes each block completely.
  bool StartWriteBlock();
  bool EndWriteBlock();
  bool StartReadBlock();
  void EndReadBlock();

  // Strings (scrambled) and lists. Wide strings are written with their byte
  // length, twice their length in code units.
  bool Write(std::u16string_view text);
  bool Write(std::string_view text);
  bool Write(const std::vector<std::u16string>& list);
  bool Write(const std::vector<std::string>& list);
  bool Write(const std::vector<bool>& flags);
  // A pooled list, in the form of a list of wide strings.
  bool Write(const WideStringList& list);

  bool Read(std::u16string* text);
  bool Read(std::string* text);
  bool Read(std::vector<std::u16string>* list);
  bool Read(std::vector<std::string>* list);
  bool Read(std::vector<bool>* flags);
  // A list of wide strings into one pooled block, with the checks and the
  // reports of the list of strings.
  bool Read(WideStringList* list);

  // Arrays of fixed-size records: a 32-bit record count, then the records'
  // bytes as they lie in memory, not scrambled. T must be a trivially
  // copyable record whose layout is the on-disk one (little-endian fields,
  // no padding that matters); the reader checks count * sizeof(T) against
  // the unread bytes before sizing the array, and copies the records from
  // the read window into it (never clearing them first).
  template <typename T, typename A>
  bool WriteRecords(const std::vector<T, A>& records);
  template <typename T, typename A>
  bool ReadRecords(std::vector<T, A>* records);
  // The records of an array whose count the caller has read and checked
  // with CheckCount: *records becomes those `count` records. May throw
  // std::bad_alloc.
  template <typename T, typename A>
  bool GetRecords(uint32_t count, std::vector<T, A>* records);

  // Writes the file code 0xFFFFFFFD and the payload to `path` (created anew,
  // an existing file truncated), flushed to disk before it returns true. A
  // failed write removes the incomplete file.
  bool SaveToFile(const std::u16string& path);
  bool SaveToFile(const std::string& utf8Path);

  // Opens a database file for reading (reading containers only). The payload
  // is then fetched on demand into a read window of 64 KiB, in reads of at
  // least 32 KiB, except that a Get of 64 KiB or more beyond the loaded
  // bytes reads them straight into its destination; an enciphered payload
  // is read and deciphered at once. On failure every later read fails.
  bool LoadFile(const std::u16string& path);
  bool LoadFile(const std::string& utf8Path);
  // The outcome of the latest file operation of SaveToFile, LoadFile or an
  // on-demand read: on a failure, which operation, on which path and why.
  // The reports carry only the number; this is for a person's message.
  const platform::Status& fileStatus() const { return fileStatus_; }

  // Payload bytes not yet read (reading), whether loaded or still on disk.
  uint64_t Unread() const;
  // True when `count` elements of at least `bytesEach` bytes could still be
  // in the unread payload; otherwise reports "Count exceeds the data left in
  // the file" under `function` and returns false. Call it before sizing
  // anything from a count read from the file.
  bool CheckCount(uint64_t count, uint64_t bytesEach, const char16_t* function,
                  std::source_location where = std::source_location::current());

  // An error trace (module trace::ids::kMemoryFile, number kErrorReport)
  // with the function name, the number of the failing step (its source
  // line, or the item number where a section numbers its items), the
  // message and the system error code: the one of the file operation that just failed, passed as
  // `systemError`, or 0 for a failure of the bytes themselves (no system
  // call failed, so an older error would mislead). Callers decide the result.
  static void ReportError(std::u16string_view function, uint32_t line,
                          std::u16string_view message, int systemError = 0);
  // The same with the thread's last system error, for the step right after
  // the failed file operation.
  static void ReportSystemError(std::u16string_view function, uint32_t line, std::u16string_view message);

  // Message numbers of the container's trace points.
  static constexpr uint16_t kErrorReport = 1;
  static constexpr uint16_t kZeroByteRead = 2;
  // (3 is Decrypt's.) The text of an exception stopped in a list of objects.
  static constexpr uint16_t kExceptionText = 4;

  bool readMode() const { return readMode_; }
  bool encodeStrings() const { return encodeStrings_; }
  // A copy of the write buffer: everything appended so far.
  std::vector<uint8_t> data() const { return std::vector<uint8_t>(data_.begin(), data_.end()); }

 private:
  static constexpr uint64_t kNoBlock = 0xFFFFFFFF;

  bool PutLittleEndian(uint64_t value, int bytes);
  bool GetLittleEndian(uint64_t* value, int bytes);
  bool ReadListCount(uint32_t* count, uint64_t bytesEach, bool reportFailure);
  // Whether the `count` bytes from the read position are loaded or lie in
  // the payload of the open file; the reports of VerifyDataAvailable
  // otherwise. Loads nothing.
  bool InPayload(uint64_t count);
  // Copies the `count` bytes from the read position (in the payload, more
  // than those loaded) into `out`, reading those not loaded from the file
  // directly into it, and moves past them.
  bool FetchInto(uint8_t* out, uint64_t count);
  // The wide string of `length` bytes at `p`, unscrambled as the container
  // does.
  void DecodeWide(const uint8_t* p, uint32_t length, std::u16string* text) const;
  // The `length` bytes at `p` as length / 2 units, each byte XOR-ed with
  // `mask`.
  static void UnmaskWide(const uint8_t* p, uint32_t length, uint8_t mask, char16_t* units);
  // The longest string, in units, that DecodeWide decodes on the stack.
  static constexpr uint32_t kStackUnits = 256;
  // Reads the wide string at the read position when its length and all its
  // bytes are loaded and the length is even; otherwise false, having read
  // nothing and reported nothing.
  bool ReadLoadedWide(std::u16string* text);
  // Reads the wide string at the read position onto the end of *list, with
  // the checks and reports of Read(std::u16string*).
  bool ReadWideInto(WideStringList* list);
  // The units that a list of `count` wide strings at the read position
  // probably holds: those of the strings loaded, and the rest at their
  // mean. Reads nothing.
  uint64_t ExpectedUnits(uint32_t count) const;
  // Appends the `length` bytes at `p`, a stored wide string, to *list.
  void AppendWide(const uint8_t* p, uint32_t length, WideStringList* list) const;
  bool LoadWholePayload(uint32_t fileCode);
  // Loads some of the `left` bytes of an array of records of `size` bytes
  // from the read position on (a whole number of records, at least one) and
  // moves past them; *bytes points to them in the window, *got is their
  // count. The reports of VerifyDataAvailable on failure.
  bool NextRecordBytes(uint64_t left, uint64_t size, const uint8_t** bytes, uint64_t* got);
  void ResetReadState();

  // The write buffer: a large block once it holds megabytes, so that a
  // compile builds the database in the pages its lists and sources left.
  // The bytes that a resize adds are left as they are: Put copies into them
  // (with this allocator, an insert would copy byte by byte).
  std::vector<uint8_t, platform::UnclearedLargeAllocator<uint8_t>> data_;
  uint64_t readPos_ = 0;
  uint64_t available_ = 0;
  uint32_t blockSize_ = 0;
  uint64_t blockStart_ = kNoBlock;
  bool encodeStrings_ = true;
  bool onDemand_ = false;
  bool readMode_ = false;
  // Reading: payload bytes windowStart_ to available_ are loaded, at the
  // start of window_; readPos_ lies between the two.
  const uint8_t* AtReadPosition() const { return window_.get() + (readPos_ - windowStart_); }
  // Makes the window hold `bytes` from the read position on, the loaded
  // ones not read yet moved to its start; false when it cannot grow.
  bool MakeRoom(uint64_t bytes);
  std::unique_ptr<uint8_t[]> window_;
  uint64_t windowCapacity_ = 0;
  uint64_t windowStart_ = 0;
  uint32_t payloadSize_ = 0;
  platform::File file_;
  platform::Status fileStatus_;
};

// The report of a failing step of a section's Write or Read, the one way the
// data objects report one: "MemoryFile Read/Write error" under `function`
// (class and operation joined by "::", such as "NetLocations::Write") with a
// number that tells the steps of that function apart, by default the
// caller's source line. Gives false, so that a step reads
// `return FailedStep(kName);`; the callers up the chain report their own
// failing steps in turn, innermost first.
inline bool FailedStep(std::u16string_view function, uint32_t step) {
  MemoryFile::ReportError(function, step, kReadWriteError);
  return false;
}
inline bool FailedStep(std::u16string_view function,
                       std::source_location where = std::source_location::current()) {
  return FailedStep(function, where.line());
}

// Lists of objects. An element class has
//   bool Write(MemoryFile* file) const;   bool Read(MemoryFile* file);
// (a MemoryFile& parameter works too). Written as a 32-bit count then each
// element's own form, in list order. Reading appends count new elements,
// each default-constructed and then read; a failing element is discarded and
// the ones read before it stay. Every element must take at least one byte,
// so a count above the unread bytes is refused before anything is reserved.
// Failures report "MemoryFile Read/Write error" under "WriteVectorClass" /
// "ReadVectorClass"; exceptions are stopped and reported, giving false.
template <typename T>
bool WriteVectorClass(MemoryFile* file, const std::vector<std::unique_ptr<T>>& list);
template <typename T>
bool ReadVectorClass(MemoryFile* file, std::vector<std::unique_ptr<T>>* list);
template <typename T>
bool WriteVectorClass(MemoryFile* file, const std::vector<T>& list);
template <typename T>
bool ReadVectorClass(MemoryFile* file, std::vector<T>* list);

// ---------------------------------------------------------------------------
// Implementation of the templates.

namespace memory_file_internal {

inline constexpr char16_t kSourceModule[] = u"src\\KOVA\\Includes\\MemoryFile";

template <typename T>
bool WriteElement(const T& element, MemoryFile* file) {
  if constexpr (requires { element.Write(file); }) {
    return element.Write(file);
  } else {
    return element.Write(*file);
  }
}

template <typename T>
bool ReadElement(T& element, MemoryFile* file) {
  if constexpr (requires { element.Read(file); }) {
    return element.Read(file);
  } else {
    return element.Read(*file);
  }
}

// Runs `body` under the database catch convention; false when it failed or
// threw.
template <typename Body>
bool Guarded(Body&& body, std::source_location where = std::source_location::current()) {
  trace::ExceptionRecord record;
  bool ok = false;
  bool completed = trace::CatchExceptions(
      &record, kSourceModule, trace::CatchSet::kDatabase, [&] { ok = body(); }, where);
  if (completed) return ok;
  // Beside the exception report, the exception's own text.
  if (record.kind()) {
    trace::Error(trace::ids::kMemoryFile, MemoryFile::kExceptionText, record.DetailText());
  }
  return false;
}

template <typename Elements, typename Access>
bool WriteAll(MemoryFile* file, const Elements& list, Access access) {
  return Guarded([&] {
    if (list.size() > 0xFFFFFFFFu || !file->PutUInt32(static_cast<uint32_t>(list.size()))) {
      return FailedStep(u"WriteVectorClass");
    }
    for (const auto& element : list) {
      if (!WriteElement(access(element), file)) {
        return FailedStep(u"WriteVectorClass");
      }
    }
    return true;
  });
}

template <typename Elements, typename Make>
bool ReadAll(MemoryFile* file, Elements* list, Make make) {
  return Guarded([&] {
    uint32_t count = 0;
    if (!file->GetUInt32(&count) || !file->CheckCount(count, 1, u"ReadVectorClass")) {
      return FailedStep(u"ReadVectorClass");
    }
    if (list->capacity() < list->size() + count) list->reserve(list->size() + count);
    for (uint32_t i = 0; i < count; ++i) {
      if (!make(file, list)) return false;
    }
    return true;
  });
}

// The records lying in a run of bytes, in any alignment, as a random-access
// range of values, so that a vector copies them into its storage as it
// constructs its elements there.
template <typename T>
class RecordBytes {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = T;

  RecordBytes() = default;
  explicit RecordBytes(const uint8_t* bytes) : bytes_(bytes) {}

  T operator*() const {
    T value;
    std::memcpy(static_cast<void*>(&value), bytes_, sizeof(T));
    return value;
  }
  T operator[](difference_type n) const { return *(*this + n); }
  RecordBytes& operator++() { return *this += 1; }
  RecordBytes operator++(int) {
    RecordBytes before = *this;
    ++*this;
    return before;
  }
  RecordBytes& operator--() { return *this -= 1; }
  RecordBytes operator--(int) {
    RecordBytes before = *this;
    --*this;
    return before;
  }
  RecordBytes& operator+=(difference_type n) {
    bytes_ += n * static_cast<difference_type>(sizeof(T));
    return *this;
  }
  RecordBytes& operator-=(difference_type n) { return *this += -n; }
  friend RecordBytes operator+(RecordBytes i, difference_type n) { return i += n; }
  friend RecordBytes operator+(difference_type n, RecordBytes i) { return i += n; }
  friend RecordBytes operator-(RecordBytes i, difference_type n) { return i -= n; }
  friend difference_type operator-(RecordBytes a, RecordBytes b) {
    return (a.bytes_ - b.bytes_) / static_cast<difference_type>(sizeof(T));
  }
  friend bool operator==(RecordBytes a, RecordBytes b) { return a.bytes_ == b.bytes_; }
  friend auto operator<=>(RecordBytes a, RecordBytes b) { return a.bytes_ <=> b.bytes_; }

 private:
  const uint8_t* bytes_ = nullptr;
};

}  // namespace memory_file_internal

template <typename T>
bool WriteVectorClass(MemoryFile* file, const std::vector<std::unique_ptr<T>>& list) {
  for (const auto& element : list) {
    if (!element) return FailedStep(u"WriteVectorClass");
  }
  return memory_file_internal::WriteAll(file, list, [](const auto& p) -> const T& { return *p; });
}

template <typename T>
bool ReadVectorClass(MemoryFile* file, std::vector<std::unique_ptr<T>>* list) {
  return memory_file_internal::ReadAll(file, list, [](MemoryFile* f, auto* out) {
    std::unique_ptr<T> element(new (std::nothrow) T());
    if (!element) return false;
    if (!memory_file_internal::ReadElement(*element, f)) {
      return FailedStep(u"ReadVectorClass");
    }
    out->push_back(std::move(element));
    return true;
  });
}

template <typename T>
bool WriteVectorClass(MemoryFile* file, const std::vector<T>& list) {
  return memory_file_internal::WriteAll(file, list, [](const T& e) -> const T& { return e; });
}

template <typename T>
bool ReadVectorClass(MemoryFile* file, std::vector<T>* list) {
  return memory_file_internal::ReadAll(file, list, [](MemoryFile* f, auto* out) {
    T element{};
    if (!memory_file_internal::ReadElement(element, f)) {
      return FailedStep(u"ReadVectorClass");
    }
    out->push_back(std::move(element));
    return true;
  });
}

template <typename T, typename A>
bool MemoryFile::WriteRecords(const std::vector<T, A>& records) {
  static_assert(std::is_trivially_copyable_v<T>, "records are copied as bytes");
  static_assert(std::endian::native == std::endian::little, "records are stored little-endian");
  if (records.size() > 0xFFFFFFFFu) return false;
  if (!PutUInt32(static_cast<uint32_t>(records.size()))) return false;
  return Put(records.data(), records.size() * sizeof(T), false);
}

template <typename T, typename A>
bool MemoryFile::ReadRecords(std::vector<T, A>* records) {
  static_assert(std::is_trivially_copyable_v<T>, "records are copied as bytes");
  static_assert(std::endian::native == std::endian::little, "records are stored little-endian");
  uint32_t count = 0;
  if (!GetUInt32(&count)) return false;
  if (!CheckCount(count, sizeof(T), u"MemoryFile::Read")) return false;
  return GetRecords(count, records);
}

template <typename T, typename A>
bool MemoryFile::GetRecords(uint32_t count, std::vector<T, A>* records) {
  static_assert(std::is_trivially_copyable_v<T>, "records are copied as bytes");
  static_assert(std::endian::native == std::endian::little, "records are stored little-endian");
  // The records are copied from the read window into the array's fresh
  // storage as it is filled, so its pages are written once (a resize would
  // first clear every record that the read then overwrites), and a large
  // array takes huge pages where the system has them.
  records->clear();
  records->reserve(count);
  platform::AdviseLargePages(records->data(), records->capacity() * sizeof(T));
  uint64_t left = uint64_t{count} * sizeof(T);
  while (left != 0) {
    const uint8_t* bytes = nullptr;
    uint64_t got = 0;
    if (!NextRecordBytes(left, sizeof(T), &bytes, &got)) return false;
    using Records = memory_file_internal::RecordBytes<T>;
    records->insert(records->end(), Records(bytes), Records(bytes + got));
    left -= got;
  }
  return true;
}

}  // namespace vela

#endif  // VELA_DATABASE_MEMORY_FILE_H_
