#include "database/memory_file.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {
namespace {

// The payload plus the file code must fit a 32-bit file size.
constexpr uint64_t kMaxPayload = 0xFFFFFFFFull - 4;

// On-demand reading fetches at least this many payload bytes at a time (or
// the rest of the payload, when less is left), so that a load makes a read
// per window instead of one per value.
constexpr uint64_t kReadAhead = uint64_t{32} << 10;
// The read window: the loaded bytes not read yet and room for a read ahead.
// Reused from fetch to fetch, so that the bytes of a whole database pass
// through 64 KiB, which stay in the processor's cache between the read and
// the copy into the arrays; below the heap's mapping threshold, it takes
// sixteen pages of the heap (64 fresh pages of a mapping of its own at
// 256 KiB, and their release, which weighed in a load of a few
// milliseconds) for a read call per 64 KiB. It grows only for a longer
// item.
constexpr uint64_t kWindowBytes = 2 * kReadAhead;
// A Get that needs at least this many bytes beyond those loaded reads them
// from the file into its destination: a large raw block is copied once, not
// through the read window. (Record arrays go through the window, which lets
// them skip clearing their storage.)
constexpr uint64_t kDirectRead = uint64_t{64} << 10;

constexpr char16_t kPutName[] = u"MemoryFile::Put";
constexpr char16_t kGetName[] = u"MemoryFile::Get";
constexpr char16_t kVerifyName[] = u"MemoryFile::VerifyDataAvailable";
constexpr char16_t kStartWriteName[] = u"MemoryFile::StartWriteBlock";
constexpr char16_t kEndWriteName[] = u"MemoryFile::EndWriteBlock";
constexpr char16_t kStartReadName[] = u"MemoryFile::StartReadBlock";
constexpr char16_t kReadName[] = u"MemoryFile::Read";
constexpr char16_t kSaveName[] = u"MemoryFile::SaveToFile";
constexpr char16_t kLoadName[] = u"MemoryFile::LoadFile";
constexpr char16_t kDestructorName[] = u"MemoryFile::~MemoryFile";

uint32_t DecodeFixed32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void EncodeFixed32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Mask(uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) bytes[i] ^= kStringMask;
}

// The 8 bytes at `in`, each xor the mask byte repeated in `wideMask`, at
// `out`.
inline void CopyMasked8(const uint8_t* in, uint64_t wideMask, uint8_t* out) {
  uint64_t v;
  std::memcpy(&v, in, 8);
  v ^= wideMask;
  std::memcpy(out, &v, 8);
}

// The `length` bytes at `in`, each xor `mask`, at `out` (the two do not
// overlap), in words of 16 bytes (8 without SSE2); the mask is the same
// byte in every byte of a word. Most strings are names of a few dozen
// bytes: the last bytes are the last word, which may overlap the one before
// (masked from `in` again, so the bytes come out the same).
inline void CopyMasked(const uint8_t* in, size_t length, uint8_t mask, uint8_t* out) {
#if defined(__SSE2__)
  if (length >= 16) {
    const __m128i wide = _mm_set1_epi8(static_cast<char>(mask));
    auto copy16 = [&](size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_xor_si128(v, wide));
    };
    size_t i = 0;
    for (; i + 16 <= length; i += 16) copy16(i);
    if (i < length) copy16(length - 16);
    return;
  }
#endif
  const uint64_t wideMask = mask * 0x0101010101010101ull;
  if (length >= 8) {
    size_t i = 0;
    for (; i + 8 <= length; i += 8) CopyMasked8(in + i, wideMask, out + i);
    if (i < length) CopyMasked8(in + length - 8, wideMask, out + length - 8);
    return;
  }
  size_t i = 0;
  if (length >= 4) {
    uint32_t v;
    std::memcpy(&v, in, 4);
    v ^= static_cast<uint32_t>(wideMask);
    std::memcpy(out, &v, 4);
    i = 4;
  }
  for (; i < length; ++i) out[i] = in[i] ^ mask;
}

// The `count` units as little-endian pairs of bytes, each byte xor `mask`,
// at out (2 * count bytes).
void PutMaskedWide(const char16_t* units, size_t count, uint8_t mask, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    // The units lie in memory as in the file: masked as they are copied.
    CopyMasked(reinterpret_cast<const uint8_t*>(units), 2 * count, mask, out);
  } else {
    for (size_t i = 0; i < count; ++i) {
      out[2 * i] = static_cast<uint8_t>(units[i]) ^ mask;
      out[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8) ^ mask;
    }
  }
}

// Reads until `count` bytes have arrived or the file ends; the read error
// otherwise. *got is the number of bytes read.
platform::Status ReadUpTo(platform::File* file, uint8_t* buffer, size_t count, size_t* got) {
  *got = 0;
  while (*got < count) {
    size_t n = 0;
    if (platform::Status s = file->Read(buffer + *got, count - *got, &n); !s.ok()) return s;
    if (n == 0) break;
    *got += n;
  }
  return platform::Status();
}

}  // namespace

MemoryFile::MemoryFile(Mode mode) : readMode_(mode == Mode::kRead) {}

MemoryFile::~MemoryFile() {
  file_.Close();
  window_.reset();
  if (blockSize_ != 0 || blockStart_ != kNoBlock) {
    ReportError(kDestructorName, __LINE__, u"Unclosed Block");
  }
}

void MemoryFile::ReportError(std::u16string_view function, uint32_t line,
                             std::u16string_view message, int systemError) {
  trace::Error(trace::ids::kMemoryFile, kErrorReport, function, line, message,
               static_cast<uint32_t>(systemError));
}

void MemoryFile::ReportSystemError(std::u16string_view function, uint32_t line,
                                   std::u16string_view message) {
  ReportError(function, line, message, platform::LastError());
}

// ---------------------------------------------------------------------------
// Raw bytes

bool MemoryFile::Put(const void* bytes, size_t count, bool scramble) {
  if (readMode_) return false;
  if (count == 0) return true;
  if (count > kMaxPayload - data_.size()) return false;
  const size_t needed = data_.size() + count;
  if (needed > data_.capacity()) {
    // Grow by half of the capacity, at least to what is needed.
    size_t grown = data_.capacity() + data_.capacity() / 2;
    grown = static_cast<size_t>(std::min<uint64_t>(grown, kMaxPayload));
    try {
      data_.reserve(std::max(needed, grown));
    } catch (const std::bad_alloc&) {
      ReportError(kPutName, __LINE__, u"OUT OF MEMORY - Caught std::bad_alloc");
      return false;
    }
  }
  const size_t start = data_.size();
  data_.resize(start + count);
  std::memcpy(data_.data() + start, bytes, count);
  if (scramble) Mask(data_.data() + start, count);
  return true;
}

bool MemoryFile::Reserve(size_t bytes) {
  if (readMode_ || bytes > kMaxPayload) return false;
  try {
    data_.reserve(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool MemoryFile::Get(void* destination, size_t count, bool unscramble) {
  if (!readMode_) return false;
  if (count == 0) {
    trace::Info(trace::ids::kMemoryFile, kZeroByteRead, kGetName, uint32_t{__LINE__},
                u"Trying to read zero bytes?", uint32_t{0});
    return true;
  }
  uint8_t* out = static_cast<uint8_t*>(destination);
  const uint64_t loaded = available_ - readPos_;
  if (count > loaded && count - loaded >= kDirectRead) {
    // A large array: what is not loaded yet goes from the file straight
    // into its destination, never through the read window.
    if (!InPayload(count) || !FetchInto(out, count)) return false;
  } else {
    if (!VerifyDataAvailable(count)) return false;
    std::memcpy(out, AtReadPosition(), count);
    readPos_ += count;
  }
  if (unscramble) Mask(out, count);
  return true;
}

bool MemoryFile::VerifyDataAvailable(uint64_t count) {
  // Already loaded.
  if (count <= available_ - readPos_) return true;
  if (!InPayload(count)) return false;
  // Fetch only what is not loaded yet, so that bytes a reader left unread in
  // a block never push the request past the end of the payload; and read
  // ahead, filling the window, so that the small items that follow come from
  // memory.
  const uint64_t missing = readPos_ + count - available_;
  if (missing > 0xFFFFFFFFull) return false;
  const uint64_t keep = available_ - readPos_;
  const uint64_t ahead =
      std::min<uint64_t>(std::max({missing, kReadAhead, windowCapacity_ - keep}), payloadSize_ - available_);
  if (!MakeRoom(keep + ahead)) {
    ReportError(kVerifyName, __LINE__, u"Error not enough space in the read buffer to put the data");
    return false;
  }
  size_t got = 0;
  fileStatus_ = ReadUpTo(&file_, window_.get() + keep, static_cast<size_t>(ahead), &got);
  if (!fileStatus_.ok()) {
    ReportSystemError(kVerifyName, __LINE__, u"Error reading data from file");
    return false;
  }
  if (got < missing) {
    ReportError(kVerifyName, __LINE__, u"Error - could not read the requested information");
    return false;
  }
  available_ += got;
  return true;
}

bool MemoryFile::MakeRoom(uint64_t bytes) {
  const uint8_t* unread = AtReadPosition();
  const uint64_t keep = available_ - readPos_;
  if (bytes > windowCapacity_) {
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[bytes]);
    if (!grown) return false;
    if (keep != 0) std::memcpy(grown.get(), unread, keep);
    window_ = std::move(grown);
    windowCapacity_ = bytes;
  } else if (keep != 0 && unread != window_.get()) {
    std::memmove(window_.get(), unread, keep);
  }
  windowStart_ = readPos_;
  return true;
}

bool MemoryFile::InPayload(uint64_t count) {
  if (count <= available_ - readPos_) return true;
  if (!file_.IsOpen()) {
    // A payload read whole: the request lies past its end.
    if (window_ && !onDemand_) {
      ReportError(kVerifyName, __LINE__,
                  u"Error not enough space in the read buffer to put the data");
    }
    return false;
  }
  if (count > payloadSize_ - readPos_) {
    ReportError(kVerifyName, __LINE__, u"Error not enough space in the read buffer to put the data");
    return false;
  }
  return true;
}

bool MemoryFile::FetchInto(uint8_t* out, uint64_t count) {
  const uint64_t loaded = available_ - readPos_;
  if (loaded != 0) std::memcpy(out, AtReadPosition(), static_cast<size_t>(loaded));
  const uint64_t missing = count - loaded;
  size_t got = 0;
  fileStatus_ = ReadUpTo(&file_, out + loaded, static_cast<size_t>(missing), &got);
  if (!fileStatus_.ok()) {
    ReportSystemError(kVerifyName, __LINE__, u"Error reading data from file");
    return false;
  }
  if (got < missing) {
    ReportError(kVerifyName, __LINE__, u"Error - could not read the requested information");
    return false;
  }
  // The window is empty again.
  available_ += missing;
  readPos_ += count;
  windowStart_ = readPos_;
  return true;
}

bool MemoryFile::NextRecordBytes(uint64_t left, uint64_t size, const uint8_t** bytes, uint64_t* got) {
  // The whole records already loaded; when not even one is, a window's
  // worth (the fetch fills it from the read position on).
  uint64_t take = std::min(left, (available_ - readPos_) / size * size);
  if (take == 0) {
    take = std::min(left, std::max(size, windowCapacity_ / size * size));
    if (!VerifyDataAvailable(take)) return false;
    take = std::min(left, (available_ - readPos_) / size * size);
  }
  *bytes = AtReadPosition();
  *got = take;
  readPos_ += take;
  return true;
}

uint64_t MemoryFile::Unread() const {
  return payloadSize_ > readPos_ ? payloadSize_ - readPos_ : 0;
}

bool MemoryFile::CheckCount(uint64_t count, uint64_t bytesEach, const char16_t* function,
                            std::source_location where) {
  if (bytesEach == 0) bytesEach = 1;
  if (count <= Unread() / bytesEach) return true;
  ReportError(function, where.line(), u"Count exceeds the data left in the file");
  return false;
}

// ---------------------------------------------------------------------------
// Single values

bool MemoryFile::PutLittleEndian(uint64_t value, int bytes) {
  uint8_t buffer[8];
  for (int i = 0; i < bytes; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * i));
  return Put(buffer, bytes, false);
}

bool MemoryFile::GetLittleEndian(uint64_t* value, int bytes) {
  uint8_t buffer[8];
  const uint8_t* p = buffer;
  if (readMode_ && static_cast<uint64_t>(bytes) <= available_ - readPos_) {
    // Loaded (the common case): decoded in the window.
    p = AtReadPosition();
    readPos_ += static_cast<uint64_t>(bytes);
  } else if (!Get(buffer, bytes, false)) {
    return false;
  }
  uint64_t result = 0;
  for (int i = 0; i < bytes; ++i) result |= uint64_t{p[i]} << (8 * i);
  *value = result;
  return true;
}

bool MemoryFile::PutUInt16(uint16_t value) { return PutLittleEndian(value, 2); }
bool MemoryFile::PutUInt32(uint32_t value) { return PutLittleEndian(value, 4); }
bool MemoryFile::PutUInt64(uint64_t value) { return PutLittleEndian(value, 8); }
bool MemoryFile::PutFloat(float value) { return PutUInt32(std::bit_cast<uint32_t>(value)); }
bool MemoryFile::PutDouble(double value) { return PutUInt64(std::bit_cast<uint64_t>(value)); }

bool MemoryFile::GetBool(bool* value) {
  uint8_t byte = 0;
  if (!GetByte(&byte)) return false;
  *value = byte != 0;
  return true;
}

bool MemoryFile::GetUInt16(uint16_t* value) {
  uint64_t v = 0;
  if (!GetLittleEndian(&v, 2)) return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

bool MemoryFile::GetUInt32(uint32_t* value) {
  uint64_t v = 0;
  if (!GetLittleEndian(&v, 4)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool MemoryFile::GetInt32(int32_t* value) {
  uint32_t v = 0;
  if (!GetUInt32(&v)) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

bool MemoryFile::GetUInt64(uint64_t* value) { return GetLittleEndian(value, 8); }

bool MemoryFile::GetInt64(int64_t* value) {
  uint64_t v = 0;
  if (!GetUInt64(&v)) return false;
  *value = static_cast<int64_t>(v);
  return true;
}

bool MemoryFile::GetFloat(float* value) {
  uint32_t v = 0;
  if (!GetUInt32(&v)) return false;
  *value = std::bit_cast<float>(v);
  return true;
}

bool MemoryFile::GetDouble(double* value) {
  uint64_t v = 0;
  if (!GetUInt64(&v)) return false;
  *value = std::bit_cast<double>(v);
  return true;
}

// ---------------------------------------------------------------------------
// Blocks

bool MemoryFile::StartWriteBlock() {
  if (blockSize_ != 0 || blockStart_ != kNoBlock) {
    ReportError(kStartWriteName, __LINE__, u"Blocks are not re-entrant!  You cannot nest them");
    return false;
  }
  blockStart_ = static_cast<uint32_t>(data_.size());
  // The length field, patched in by EndWriteBlock.
  static constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
  return Put(kZeros, sizeof(kZeros), false);
}

bool MemoryFile::EndWriteBlock() {
  if (blockStart_ == kNoBlock) {
    ReportError(kEndWriteName, __LINE__, u"No matching StartWriteBlock");
    return false;
  }
  if (data_.size() < blockStart_ + 4) {
    ReportError(kEndWriteName, __LINE__,
                u"Block size would take it beyond size of buffer - how did this happen?");
    return false;
  }
  const uint64_t size = data_.size() - blockStart_ - 4;
  if (size > 0xFFFFFFFFull) return false;
  EncodeFixed32(data_.data() + blockStart_, static_cast<uint32_t>(size));
  blockSize_ = 0;
  blockStart_ = kNoBlock;
  return true;
}

bool MemoryFile::StartReadBlock() {
  if (blockStart_ != kNoBlock) {
    ReportError(kStartReadName, __LINE__, u"Block already started - not allowed to nest blocks");
    return false;
  }
  blockStart_ = readPos_;
  if (!GetUInt32(&blockSize_)) {
    ReportError(kStartReadName, __LINE__, u"Failure reading block size");
    return false;
  }
  // The whole block must lie in the payload; its bytes are fetched as they
  // are read.
  if (!InPayload(blockSize_)) {
    ReportError(kStartReadName, __LINE__, u"Could not read the required block data");
    return false;
  }
  return true;
}

void MemoryFile::EndReadBlock() {
  blockSize_ = 0;
  blockStart_ = kNoBlock;
}

// ---------------------------------------------------------------------------
// Strings and lists

bool MemoryFile::Write(std::u16string_view text) {
  const uint64_t length = uint64_t{text.size()} * 2;
  if (length > 0xFFFFFFFFull) return false;
  if (!PutUInt32(static_cast<uint32_t>(length))) return false;
  if (length == 0) return true;
  // The units are laid out little-endian before they are appended; a short
  // text (most are) in a buffer on the stack, not on the heap.
  uint8_t stackBytes[256];
  std::vector<uint8_t> heapBytes;
  uint8_t* bytes = stackBytes;
  if (length > sizeof(stackBytes)) {
    heapBytes.resize(static_cast<size_t>(length));
    bytes = heapBytes.data();
  }
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return Put(bytes, static_cast<size_t>(length), encodeStrings_);
}

bool MemoryFile::Write(std::string_view text) {
  if (text.size() > 0xFFFFFFFFull) return false;
  if (!PutUInt32(static_cast<uint32_t>(text.size()))) return false;
  return Put(text.data(), text.size(), encodeStrings_);
}

bool MemoryFile::Write(const std::vector<std::u16string>& list) {
  if (list.size() > 0xFFFFFFFFull || !PutUInt32(static_cast<uint32_t>(list.size()))) return false;
  for (const std::u16string& text : list) {
    if (!Write(std::u16string_view(text))) return false;
  }
  return true;
}

bool MemoryFile::Write(const std::vector<std::string>& list) {
  if (list.size() > 0xFFFFFFFFull || !PutUInt32(static_cast<uint32_t>(list.size()))) return false;
  for (const std::string& text : list) {
    if (!Write(std::string_view(text))) return false;
  }
  return true;
}

bool MemoryFile::Write(const WideStringList& list) {
  if (list.size() > 0xFFFFFFFFull || !PutUInt32(static_cast<uint32_t>(list.size()))) return false;
  // Tens of thousands of names of a few dozen bytes: each one's length and
  // units (little-endian, masked as Write of one string masks them) are laid
  // out in a buffer on the stack, which is appended when full, instead of
  // two appends a name.
  uint8_t buffer[8192];
  size_t used = 0;
  const uint8_t mask = encodeStrings_ ? kStringMask : 0;
  for (std::u16string_view text : list) {
    const uint64_t length = uint64_t{text.size()} * 2;
    if (length > 0xFFFFFFFFull) return false;
    if (used + 4 + length > sizeof(buffer)) {
      if (!Put(buffer, used, false)) return false;
      used = 0;
      if (4 + length > sizeof(buffer)) {
        if (!Write(text)) return false;
        continue;
      }
    }
    for (int i = 0; i < 4; ++i) buffer[used++] = static_cast<uint8_t>(length >> (8 * i));
    PutMaskedWide(text.data(), text.size(), mask, buffer + used);
    used += static_cast<size_t>(length);
  }
  return used == 0 || Put(buffer, used, false);
}

bool MemoryFile::Write(const std::vector<bool>& flags) {
  if (flags.size() > 0xFFFFFFFFull || !PutUInt32(static_cast<uint32_t>(flags.size()))) return false;
  // One byte a flag, as PutBool puts it, laid out in a buffer that is
  // appended when full: a flag of each of tens of thousands of records.
  uint8_t buffer[4096];
  size_t used = 0;
  for (bool flag : flags) {
    buffer[used++] = flag ? 1 : 0;
    if (used == sizeof(buffer)) {
      if (!Put(buffer, used, false)) return false;
      used = 0;
    }
  }
  return used == 0 || Put(buffer, used, false);
}

bool MemoryFile::Read(std::u16string* text) {
  uint32_t length = 0;
  if (!GetUInt32(&length)) return false;
  if (length == 0) {
    text->clear();
    return true;
  }
  if (length % 2 != 0) {
    ReportError(kReadName, __LINE__, u"Odd byte length of a wide string");
    return false;
  }
  // The bytes are loaded (and so known to exist) before the string is sized.
  if (!VerifyDataAvailable(length)) return false;
  DecodeWide(AtReadPosition(), length, text);
  readPos_ += length;
  return true;
}

void MemoryFile::DecodeWide(const uint8_t* p, uint32_t length, std::u16string* text) const {
  const uint8_t mask = encodeStrings_ ? kStringMask : 0;
  if (length <= 2 * kStackUnits) {
    // Decoded on the stack, then copied once into the string's own storage
    // (a resize would first clear what the decoding overwrites).
    char16_t units[kStackUnits];
    UnmaskWide(p, length, mask, units);
    text->assign(units, length / 2);
    return;
  }
  text->resize(length / 2);
  UnmaskWide(p, length, mask, text->data());
}

void MemoryFile::UnmaskWide(const uint8_t* p, uint32_t length, uint8_t mask, char16_t* units) {
  if constexpr (std::endian::native == std::endian::little) {
    // The units lie in memory as in the file: unmasked as they are copied.
    CopyMasked(p, length, mask, reinterpret_cast<uint8_t*>(units));
  } else {
    for (size_t i = 0; i < length / 2; ++i) {
      units[i] = static_cast<char16_t>((p[2 * i] ^ mask) | (p[2 * i + 1] ^ mask) << 8);
    }
  }
}

bool MemoryFile::ReadLoadedWide(std::u16string* text) {
  const uint64_t loaded = available_ - readPos_;
  if (loaded < 4) return false;
  const uint8_t* p = AtReadPosition();
  const uint32_t length = DecodeFixed32(p);
  if (length % 2 != 0 || length > loaded - 4) return false;
  if (length == 0) {
    text->clear();
  } else {
    DecodeWide(p + 4, length, text);
  }
  readPos_ += 4 + uint64_t{length};
  return true;
}

bool MemoryFile::Read(std::string* text) {
  uint32_t length = 0;
  if (!GetUInt32(&length)) return false;
  if (length == 0) {
    text->clear();
    return true;
  }
  if (!VerifyDataAvailable(length)) return false;
  text->resize(length);
  return Get(text->data(), length, encodeStrings_);
}

bool MemoryFile::ReadListCount(uint32_t* count, uint64_t bytesEach, bool reportFailure) {
  if (!GetUInt32(count)) {
    if (reportFailure) ReportError(kReadName, __LINE__, kReadWriteError);
    return false;
  }
  return CheckCount(*count, bytesEach, kReadName);
}

bool MemoryFile::Read(std::vector<std::u16string>* list) {
  uint32_t count = 0;
  // Every string takes at least its 4-byte length.
  if (!ReadListCount(&count, 4, false)) return false;
  list->clear();
  list->reserve(count);
  platform::AdviseLargePages(list->data(), list->capacity() * sizeof(std::u16string));
  list->resize(count);
  for (std::u16string& text : *list) {
    // Most strings lie whole in the window; the others, and the damaged
    // ones, take the way of a single string read.
    if (!ReadLoadedWide(&text) && !Read(&text)) {
      ReportError(kReadName, __LINE__, kReadWriteError);
      return false;
    }
  }
  return true;
}

bool MemoryFile::Read(WideStringList* list) {
  uint32_t count = 0;
  if (!ReadListCount(&count, 4, false)) return false;
  list->clear();
  list->reserve(count, static_cast<size_t>(std::min(Unread() / 2, ExpectedUnits(count))));
  const uint8_t mask = encodeStrings_ ? kStringMask : 0;
  for (uint32_t i = 0; i < count;) {
    // The strings that lie whole in the window are decoded as one run,
    // the list grown once for them; the others, and the damaged ones, take
    // the way of a single string read.
    uint32_t run = 0;
    uint64_t units = 0;
    uint64_t at = readPos_;
    while (run < count - i && available_ - at >= 4) {
      const uint32_t length = DecodeFixed32(window_.get() + (at - windowStart_));
      if (length % 2 != 0 || length > available_ - at - 4) break;
      units += length / 2;
      at += 4 + uint64_t{length};
      ++run;
    }
    if (run == 0) {
      if (!ReadWideInto(list)) {
        ReportError(kReadName, __LINE__, kReadWriteError);
        return false;
      }
      ++i;
      continue;
    }
    uint32_t* ends = nullptr;
    uint32_t end = static_cast<uint32_t>(list->units());
    char16_t* out = list->Extend(run, static_cast<size_t>(units), &ends);
    const uint8_t* p = AtReadPosition();
    for (uint32_t k = 0; k < run; ++k) {
      const uint32_t length = DecodeFixed32(p);
      UnmaskWide(p + 4, length, mask, out);
      out += length / 2;
      end += length / 2;
      ends[k] = end;
      p += 4 + uint64_t{length};
    }
    readPos_ = at;
    i += run;
  }
  return true;
}

uint64_t MemoryFile::ExpectedUnits(uint32_t count) const {
  uint64_t seen = 0;
  uint64_t units = 0;
  for (uint64_t at = readPos_; seen < count && available_ - at >= 4; ++seen) {
    const uint32_t length = DecodeFixed32(window_.get() + (at - windowStart_));
    if (length % 2 != 0 || length > available_ - at - 4) break;
    units += length / 2;
    at += 4 + uint64_t{length};
  }
  if (seen == count) return units;
  // Names of a few dozen units, when none is loaded yet.
  if (seen == 0) return uint64_t{count} * 32;
  // The mean of those loaded and a sixteenth more: a list of alike names
  // grows no more, and one that does is copied once more.
  const uint64_t rest = count - seen;
  return units + (rest * units + seen - 1) / seen * 17 / 16;
}

void MemoryFile::AppendWide(const uint8_t* p, uint32_t length, WideStringList* list) const {
  char16_t* units = list->Append(length / 2);
  if (length != 0) UnmaskWide(p, length, encodeStrings_ ? kStringMask : 0, units);
}

bool MemoryFile::ReadWideInto(WideStringList* list) {
  uint32_t length = 0;
  if (!GetUInt32(&length)) return false;
  if (length % 2 != 0) {
    ReportError(kReadName, __LINE__, u"Odd byte length of a wide string");
    return false;
  }
  // The bytes are loaded (and so known to exist) before the list grows.
  if (length != 0 && !VerifyDataAvailable(length)) return false;
  AppendWide(AtReadPosition(), length, list);
  readPos_ += length;
  return true;
}

bool MemoryFile::Read(std::vector<std::string>* list) {
  uint32_t count = 0;
  if (!ReadListCount(&count, 4, true)) return false;
  list->resize(count);
  for (std::string& text : *list) {
    if (!Read(&text)) {
      ReportError(kReadName, __LINE__, kReadWriteError);
      return false;
    }
  }
  return true;
}

bool MemoryFile::Read(std::vector<bool>* flags) {
  uint32_t count = 0;
  if (!ReadListCount(&count, 1, false)) return false;
  flags->resize(count);
  // A byte a flag, taken from the window as loaded, not one Get each.
  auto flag = flags->begin();
  for (uint64_t left = count; left != 0;) {
    const uint8_t* bytes = nullptr;
    uint64_t got = 0;
    if (!NextRecordBytes(left, 1, &bytes, &got)) {
      ReportError(kReadName, __LINE__, kReadWriteError);
      return false;
    }
    for (uint64_t i = 0; i < got; ++i) *flag++ = bytes[i] != 0;
    left -= got;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Files

bool MemoryFile::SaveToFile(const std::u16string& path) {
  return SaveToFile(platform::Utf16ToUtf8(path));
}

bool MemoryFile::SaveToFile(const std::string& utf8Path) {
  platform::File out;
  if (fileStatus_ = out.Open(utf8Path, platform::OpenMode::kWrite); !fileStatus_.ok()) {
    ReportSystemError(kSaveName, __LINE__, u"Failure to create output file");
    return false;
  }
  // The file's size is known: its space is taken at once, in one piece,
  // instead of block by block as the flush writes it out. Only advice; a
  // file system that cannot reserve writes the file the same.
  (void)out.Reserve(4 + uint64_t{data_.size()});
  uint8_t code[4];
  EncodeFixed32(code, kFileCodeScrambled);
  if (fileStatus_ = out.Write(code, sizeof(code)); !fileStatus_.ok()) {
    ReportSystemError(kSaveName, __LINE__, u"Failure writing encode/no encode DWORD");
  } else if (fileStatus_ = out.Write(data_.data(), data_.size()); !fileStatus_.ok()) {
    // The whole payload goes in one write.
    ReportSystemError(kSaveName, __LINE__, u"Failure writing file data");
  } else if (fileStatus_ = out.Flush(); !fileStatus_.ok()) {
    ReportSystemError(kSaveName, __LINE__, u"Failure flushing file data to disk");
  }
  out.Close();
  // An incomplete database is never left behind; the failure kept is the
  // write's, not the removal's.
  if (!fileStatus_.ok()) platform::DeleteFile(utf8Path);
  return fileStatus_.ok();
}

void MemoryFile::ResetReadState() {
  file_.Close();
  window_.reset();
  windowCapacity_ = 0;
  windowStart_ = 0;
  payloadSize_ = 0;
  available_ = 0;
  readPos_ = 0;
}

bool MemoryFile::LoadFile(const std::u16string& path) {
  return LoadFile(platform::Utf16ToUtf8(path));
}

bool MemoryFile::LoadFile(const std::string& utf8Path) {
  ResetReadState();
  onDemand_ = true;
  readMode_ = true;
  auto fail = [this] {
    ResetReadState();
    return false;
  };
  uint64_t fileSize = 0;
  fileStatus_ = file_.Open(utf8Path, platform::OpenMode::kRead);
  if (fileStatus_.ok()) fileStatus_ = file_.Size(&fileSize);
  if (!fileStatus_.ok()) {
    ReportSystemError(kLoadName, __LINE__, u"Failure opening file");
    return fail();
  }
  uint8_t codeBytes[4];
  size_t got = 0;
  if (fileStatus_ = ReadUpTo(&file_, codeBytes, sizeof(codeBytes), &got); !fileStatus_.ok()) {
    ReportSystemError(kLoadName, __LINE__, u"Failure reading encrypt/file flags");
    return fail();
  }
  const uint32_t fileCode = got == sizeof(codeBytes) ? DecodeFixed32(codeBytes) : 0;
  if (fileCode < kFileCodeScrambled || fileSize < 4) {
    ReportError(kLoadName, __LINE__, u"Unknown code at start of file");
    return fail();
  }
  if (fileSize > 0xFFFFFFFFull) {
    ReportError(kLoadName, __LINE__, u"Failure allocating memory to read file into");
    return fail();
  }
  payloadSize_ = static_cast<uint32_t>(fileSize - 4);
  // An enciphered payload is read whole; any other fills the window on
  // demand.
  const uint64_t capacity =
      fileCode == kFileCodeEnciphered ? payloadSize_ : std::min<uint64_t>(payloadSize_, kWindowBytes);
  window_.reset(new (std::nothrow) uint8_t[capacity + 1]);
  windowCapacity_ = capacity;
  if (!window_) {
    ReportError(kLoadName, __LINE__, u"Failure allocating memory to read file into");
    return fail();
  }
  if (fileCode == kFileCodeEnciphered) return LoadWholePayload(fileCode) || fail();
  return true;
}

// An enciphered payload is read at once and deciphered in place; the file is
// closed afterwards.
bool MemoryFile::LoadWholePayload(uint32_t fileCode) {
  size_t got = 0;
  fileStatus_ = ReadUpTo(&file_, window_.get(), payloadSize_, &got);
  if (fileStatus_.ok() && got < payloadSize_) fileStatus_ = platform::Status::Failure("read", file_.path(), EIO);
  if (!fileStatus_.ok()) {
    ReportSystemError(kLoadName, __LINE__, u"Failure reading file - too few bytes");
    return false;
  }
  if (fileCode == kFileCodeEnciphered &&
      !Decrypt(window_.get(), window_.get(), payloadSize_)) {
    ReportError(kLoadName, __LINE__, u"Failure Decrypting the file data");
    return false;
  }
  available_ = payloadSize_;
  onDemand_ = false;
  file_.Close();
  return true;
}

}  // namespace vela
