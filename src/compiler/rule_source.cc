#include "compiler/rule_source.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/file.h"
#include "platform/system.h"
#include "text/ascii.h"
#include "text/line_scan.h"
#include "text/string_utilities.h"

namespace vela {

namespace {

struct KindMarker {
  std::string_view marker;
  SourceKind kind;
};

// Searched in this order; the safe list is recognised by its stem alone, so
// a folder named after it makes every file in it a safe list.
constexpr std::array<KindMarker, 10> kKindMarkers = {{
    {"resources.xml", SourceKind::kResources},
    {"identifiers.xml", SourceKind::kIdentifiers},
    {"indicators.xml", SourceKind::kIndicators},
    {"popularsites.xml", SourceKind::kPopularSites},
    {"safelist", SourceKind::kSafeList},
    {"searchservices.xml", SourceKind::kSearchServices},
    {"trusteddomains.xml", SourceKind::kTrustedDomains},
    {"webhostingsites.xml", SourceKind::kWebHostingSites},
    {"redirectors.xml", SourceKind::kRedirectors},
    {"urlanalysis.xml", SourceKind::kUrlAnalysis},
}};

}  // namespace

SourceKind SourceKindOf(std::string_view path) {
  const std::string lower = LowerAscii(path);
  for (const KindMarker& m : kKindMarkers) {
    if (lower.find(m.marker) != std::string::npos) return m.kind;
  }
  return SourceKind::kOther;
}

bool CheckRuleSourceFile(const std::string& directory, const std::string& fileName,
                         std::vector<std::string>* fileList) {
  const std::string path = platform::JoinPath(directory, fileName);
  if (platform::KindOfPath(path) == platform::PathKind::kMissing) return false;
  fileList->push_back(path);
  return true;
}

namespace {

std::function<int(const std::string&)>& SourceReadFault() {
  static std::function<int(const std::string&)> fault;
  return fault;
}

const char* KindWords(platform::PathKind kind) {
  switch (kind) {
    case platform::PathKind::kDirectory: return "a directory";
    case platform::PathKind::kCharacterDevice: return "a character device";
    case platform::PathKind::kBlockDevice: return "a block device";
    case platform::PathKind::kFifo: return "a FIFO (named pipe)";
    case platform::PathKind::kSocket: return "a socket";
    default: return "not a regular file";
  }
}

void SetFailure(std::string* failure, std::string text) {
  if (failure != nullptr) *failure = std::move(text);
}

// Why an open of a rule source failed: what stands there instead of a
// file, or the system's reason.
std::string OpenFailure(const std::string& path, const platform::Status& status) {
  const std::string kind = NonFileKind(path);
  if (!kind.empty()) return "it is " + kind;
  return "it cannot be opened (" + status.reason() + ")";
}

// Opens a rule source, which must be a regular file, and gives its size,
// which must be a 32-bit quantity (all ones means failure).
bool OpenSourceFile(const std::string& path, platform::File* file, uint64_t* size,
                    std::string* failure) {
  if (const auto& fault = SourceReadFault(); fault) {
    if (const int error = fault(path); error != 0) {
      platform::SetLastError(error);
      SetFailure(failure, OpenFailure(path, platform::Status::Failure("open", path, error)));
      return false;
    }
  }
  if (const platform::Status s = file->Open(path, platform::OpenMode::kReadRegular); !s.ok()) {
    SetFailure(failure, OpenFailure(path, s));
    return false;
  }
  if (const platform::Status s = file->Size(size); !s.ok()) {
    SetFailure(failure, "its size cannot be had (" + s.reason() + ")");
    return false;
  }
  if (*size >= 0xFFFFFFFFull) {
    SetFailure(failure, "it holds " + std::to_string(*size) + " bytes, 4 GiB or more");
    return false;
  }
  return true;
}

std::string ShortRead(uint64_t size, const platform::Status& status) {
  return "reading its " + std::to_string(size) + " bytes failed (" + status.reason() + ")";
}

std::string NoMemory(uint64_t size) {
  return "there is no memory for its " + std::to_string(size) + " bytes";
}

}  // namespace

std::string NonFileKind(const std::string& path) {
  const platform::PathKind kind = platform::KindOfPath(path);
  switch (kind) {
    case platform::PathKind::kRegularFile:
    case platform::PathKind::kUnknown:  // the read says what is wrong
      return std::string();
    case platform::PathKind::kMissing:
      return "missing";
    case platform::PathKind::kDanglingLink:
      return "a symbolic link to " + platform::LinkTarget(path) + ", which does not exist";
    case platform::PathKind::kLinkLoop:
      return "a symbolic link in a loop of links";
    default:
      break;
  }
  if (platform::IsSymbolicLink(path)) {
    return "a symbolic link to " + platform::LinkTarget(path) + ", which is " + KindWords(kind);
  }
  return KindWords(kind);
}

void SetSourceReadFaultForTesting(std::function<int(const std::string& path)> fault) {
  SourceReadFault() = std::move(fault);
}

bool ReadWholeFile(const std::string& path, std::vector<char>* buffer, std::string* failure) {
  platform::File file;
  uint64_t size = 0;
  if (!OpenSourceFile(path, &file, &size, failure)) return false;
  try {
    buffer->assign(static_cast<size_t>(size) + 1, 0);
  } catch (const std::length_error&) {
    SetFailure(failure, NoMemory(size));
    return false;
  }
  const platform::Status read = file.ReadExact(buffer->data(), static_cast<size_t>(size));
  if (read.ok()) return true;
  SetFailure(failure, ShortRead(size, read));
  return false;
}

bool ReadWholeFile(const std::string& path, SourceBuffer* buffer, std::string* failure) {
  platform::File file;
  uint64_t size = 0;
  buffer->size_ = 0;
  if (!OpenSourceFile(path, &file, &size, failure)) return false;
  // The read is the only pass over the memory that fills it; the byte after
  // the file is 0. A block from an earlier read is kept when the file fits
  // it and fills at least half of it: a block much larger than the file
  // would hold memory that the lists then miss, so it goes back to the
  // system, not to the blocks a compile keeps for reuse.
  const size_t needed = static_cast<size_t>(size) + 1;
  // A block whose front was freed is not read into again.
  const size_t held = buffer->bytes_.freed() == 0 ? buffer->bytes_.size() : 0;
  if (held / 2 > needed) buffer->bytes_.Release();
  if ((held < needed || held / 2 > needed) && !buffer->bytes_.Allocate(needed)) {
    SetFailure(failure, NoMemory(size));
    return false;
  }
  buffer->bytes_.data()[size] = 0;
  const platform::Status read = file.ReadExact(buffer->bytes_.data(), static_cast<size_t>(size));
  if (read.ok()) {
    buffer->size_ = needed;
    return true;
  }
  SetFailure(failure, ShortRead(size, read));
  return false;
}

size_t FindDamagingZero(const char* text, size_t size) {
  const void* zero = std::memchr(text, 0, size);
  if (zero == nullptr) return size;
  const size_t first = static_cast<size_t>(static_cast<const char*>(zero) - text);
  for (size_t i = first + 1; i < size; ++i) {
    if (text[i] != 0) return first;
  }
  return size;
}

namespace {

#if defined(__SSE2__)
// The sum of the byte lanes of `counts`.
size_t SumLanes(__m128i counts) {
  uint64_t sums[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums), _mm_sad_epu8(counts, _mm_setzero_si128()));
  return static_cast<size_t>(sums[0] + sums[1]);
}
#endif

// The LF bytes among text[begin, end): sixty-four bytes at a time, each
// comparison's -1 lanes subtracted from byte counters that are summed
// before they can wrap.
size_t CountLineFeeds(const char* text, size_t begin, size_t end) {
  size_t count = 0;
  size_t i = begin;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8(0x0A);
  const auto feeds = [&](size_t at) {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)), lf);
  };
  while (end - i >= 64) {
    __m128i counts = _mm_setzero_si128();
    for (size_t rounds = 0; rounds < 63 && end - i >= 64; ++rounds, i += 64) {
      const __m128i pair = _mm_add_epi8(feeds(i), feeds(i + 16));
      counts = _mm_sub_epi8(counts, _mm_add_epi8(pair, _mm_add_epi8(feeds(i + 32), feeds(i + 48))));
    }
    count += SumLanes(counts);
  }
#endif
  for (; i < end; ++i) count += text[i] == 0x0A;
  return count;
}

// The line ends among text[begin, end), as LineNumberAt counts them (a CR
// followed by LF is not one; text[end] is read to tell). Most sources have
// no CR: then the line feeds are the count.
size_t CountLineEnds(const char* text, size_t begin, size_t end) {
  if (std::memchr(text + begin, 0x0D, end - begin) == nullptr) return CountLineFeeds(text, begin, end);
  size_t count = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] == 0x0A || (text[i] == 0x0D && text[i + 1] != 0x0A)) ++count;
  }
  return count;
}

}  // namespace

size_t LineNumberAt(const char* text, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == 0x0A || (text[i] == 0x0D && text[i + 1] != 0x0A)) ++line;
  }
  return line;
}

void LineList::Clear() {
  text_ = nullptr;
  size_ = 0;
  forgotten_ = 0;
  forgottenLines_ = 0;
  joined_.clear();
  current_ = kNoLine;
}

size_t LineList::CurrentLineNumber() const {
  if (current_ == kNoLine) return 0;
  return forgottenLines_ + LineNumberAt(text_ + forgotten_, current_ - forgotten_);
}

void LineList::ForgetBefore(size_t offset) {
  if (text_ == nullptr || offset <= forgotten_) return;
  forgottenLines_ += CountLineEnds(text_, forgotten_, offset);
  forgotten_ = offset;
}

size_t LineList::size() const {
  size_t count = 0;
  for (const_iterator i = begin(); i != end(); ++i) ++count;
  return count;
}

std::string_view LineList::Joined(size_t start, size_t end) const {
  auto found = joined_.find(start);
  if (found == joined_.end()) {
    std::string line;
    for (size_t i = start; i < end; ++i) {
      if (static_cast<unsigned char>(text_[i]) >= 0x20) line.push_back(text_[i]);
    }
    found = joined_.emplace(start, std::move(line)).first;
  }
  return found->second;
}

void LineList::const_iterator::AdvanceSlow() {
  start_ = kEnd;
  line_ = std::string_view();
  readable_ = 0;
  if (list_ == nullptr) return;
  const char* const text = list_->text_;
  const size_t size = list_->size_;
  // The runs of printable bytes of the line being cut: the first one, and
  // whether others follow it.
  size_t runStart = 0;
  size_t runEnd = 0;
  bool runs = false;
  bool joined = false;
  size_t i = next_;
  size_t end = i;
  bool last = i >= size;
  while (!last) {
    end = FindControlByte(text, i, size);
    if (end > i) {
      if (!runs) {
        runStart = i;
        runEnd = end;
        runs = true;
      } else {
        joined = true;
      }
    }
    // The end of the buffer, or a byte 0: nothing after it is looked at.
    last = end == size || text[end] == 0;
    if (last || text[end] == 0x0A || text[end] == 0x0D) {
      if (runs) break;
    }
    i = end + 1;
    last = last || i >= size;
  }
  next_ = last ? size : end + 1;
  if (!runs) return;
  start_ = runStart;
  list_->Reached(start_);
  line_ = joined ? list_->Joined(runStart, end) : std::string_view(text + runStart, runEnd - runStart);
  readable_ = joined ? line_.size() : size - runStart;
}

void ReaderContext::StopAt(std::string reason) {
  error = std::move(reason);
  errorLine = lines.CurrentLineNumber();
}

void LineList::SetWalkObserver(std::function<void(size_t offset)> observer, size_t step) {
  walkObserver_ = std::move(observer);
  walkStep_ = step;
  reportAt_ = walkObserver_ ? 0 : kNoLine;
}

void LineList::ReportWalk(size_t start) const {
  walkObserver_(start);
  reportAt_ = start + std::max<size_t>(walkStep_, 1);
}

void SplitLines(LineList* lines, const char* buffer, size_t size) {
  lines->Clear();
  if (buffer == nullptr) return;
  lines->text_ = buffer;
  lines->size_ = size;
  lines->reportAt_ = lines->walkObserver_ ? 0 : LineList::kNoLine;
}

void TagLine::ParseLong(std::string_view line) {
  // The first ">" ends the tag, which begins at the first "<" before it; a
  // line whose first "<" comes after its first ">" has neither.
  tag_ = std::string_view();
  value_ = std::string_view();
  const char* const text = line.data();
  const size_t size = line.size();
  if (size <= LineHead::kBytes) return;
  const size_t close = FindByte(text, LineHead::kBytes, size, '>');
  if (close == size) return;
  const size_t open = FindByte(text, 0, close, '<');
  if (open == close) return;
  const size_t length = close + 1 - open;
  char* tag = longTag_;
  if (length > kLongTag) {
    longerTag_.resize(length);
    tag = longerTag_.data();
  }
  LowerAsciiCopy(text + open, length, tag);
  tag_ = std::string_view(tag, length);
  const size_t next = FindByte(text, close + 1, size, '<');
  if (next != size) value_ = std::string_view(text + close + 1, next - close - 1);
}

#if defined(__SSE2__)
// The sixteen-byte tests of the walk.
namespace tag_walk {

inline __m128i Load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The control bytes of `x`, one bit each.
inline unsigned Controls(__m128i x) {
  const __m128i limit = _mm_set1_epi8(0x1F);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit)));
}

inline unsigned Bytes(__m128i x, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))));
}

// `x` with A-Z lowered (as the unsigned bytes below 26 after subtracting "A").
inline __m128i Lowered(__m128i x) {
  const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
  const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(0x80 + 26)), shifted);
  return _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}

}  // namespace tag_walk

[[gnu::always_inline]] inline bool TagLineWalk::ScanRest(const char* p, size_t at, size_t from,
                                                         size_t* valueEnd, size_t* length) const {
  // Sixteen bytes at a time: the line's end, and the first "<" before it
  // when none came after the tag yet.
  for (size_t i = from;; i += kBlock) {
    if (size_ - at - i < kBlock) return false;
    const __m128i y = tag_walk::Load(p + i);
    const unsigned c = tag_walk::Controls(y);
    if (*valueEnd == 0) {
      const unsigned o = tag_walk::Bytes(y, '<') & ((c & (0u - c)) - 1);
      if (o != 0) *valueEnd = i + static_cast<size_t>(std::countr_zero(o));
    }
    if (c != 0) {
      *length = i + static_cast<size_t>(std::countr_zero(c));
      return true;
    }
  }
}

[[gnu::always_inline]] inline bool TagLineWalk::Produce(size_t at, size_t length, size_t open,
                                                        size_t close, size_t valueEnd) {
  // Only LF and CR end a line here; a CR LF pair is passed at once.
  const char* const p = text_ + at;
  size_t following = at + length + 1;
  const char end = p[length];
  if (end != 0x0A) {
    if (end != 0x0D) return false;
    if (following < size_ && text_[following] == 0x0A) ++following;
  }
  list_->Reached(at);
  next_ = following;
  line_ = std::string_view(p, length);
  tag_ = std::string_view(lowered_ + open, close + 1 - open);
  value_ = valueEnd != 0 ? std::string_view(p + close + 1, valueEnd - close - 1) : std::string_view();
  return true;
}
#endif  // __SSE2__

bool TagLineWalk::NextSlow() {
#if defined(__SSE2__)
  const size_t at = next_;
  if (at >= size_ || size_ - at < 2 * kBlock) return NextGeneral();
  const char* const p = text_ + at;
  const __m128i x = tag_walk::Load(p);
  const unsigned opens = tag_walk::Bytes(x, '<');
  if (tag_walk::Controls(x) != 0 || tag_walk::Bytes(x, '>') != 0 || opens == 0) return NextGeneral();
  const __m128i y = tag_walk::Load(p + kBlock);
  const unsigned controls = tag_walk::Controls(y);
  const unsigned inLine = (controls & (0u - controls)) - 1;
  const unsigned closes = tag_walk::Bytes(y, '>') & inLine;
  if (closes == 0) return NextGeneral();
  const unsigned firstClose = closes & (0u - closes);
  const unsigned after = tag_walk::Bytes(y, '<') & inLine & (0u - (firstClose << 1));
  _mm_store_si128(reinterpret_cast<__m128i*>(lowered_), tag_walk::Lowered(x));
  _mm_store_si128(reinterpret_cast<__m128i*>(lowered_ + kBlock), tag_walk::Lowered(y));
  const size_t close = kBlock + static_cast<size_t>(std::countr_zero(closes));
  size_t valueEnd = after != 0 ? kBlock + static_cast<size_t>(std::countr_zero(after)) : 0;
  size_t length;
  if (controls != 0) {
    length = kBlock + static_cast<size_t>(std::countr_zero(controls));
  } else if (!ScanRest(p, at, 2 * kBlock, &valueEnd, &length)) {
    return NextGeneral();
  }
  const size_t open = static_cast<size_t>(std::countr_zero(opens));
  if (Produce(at, length, open, close, valueEnd)) return true;
#endif
  return NextGeneral();
}

bool TagLineWalk::NextGeneral() {
  // A line of printable bytes ended by LF or CR whose tag does not end in
  // its first sixteen bytes ("<trusted.domain>" with its indent), cut here;
  // anything else by the list's walk.
  const size_t start = next_;
  if (start < size_ && static_cast<unsigned char>(text_[start]) >= 0x20) {
    const size_t end = FindControlByte(text_, start, size_);
    if (end < size_ && (text_[end] == 0x0A || text_[end] == 0x0D)) {
      list_->Reached(start);
      next_ = end + 1;
      if (text_[end] == 0x0D && next_ < size_ && text_[next_] == 0x0A) ++next_;
      line_ = std::string_view(text_ + start, end - start);
      parsed_.Parse(line_, size_ - start);
      tag_ = parsed_.tag();
      value_ = parsed_.value();
      return true;
    }
  }
  const LineList::const_iterator at(list_, next_);
  if (at == list_->end()) {
    next_ = size_;
    line_ = tag_ = value_ = std::string_view();
    return false;
  }
  next_ = at.next_;
  line_ = *at;
  parsed_.Parse(line_, at.readable());
  tag_ = parsed_.tag();
  value_ = parsed_.value();
  return true;
}

void ParseTagLine(std::string_view line, std::string* tag, std::string* value) {
  TagLine parsed;
  parsed.Parse(line);
  tag->assign(parsed.tag());
  value->assign(parsed.value());
}

std::u16string ExtractQuotedValue(std::string_view line) {
  const size_t first = line.find('"');
  if (first == std::string_view::npos || first + 1 >= line.size()) return std::u16string();
  const size_t second = line.find('"', first + 1);
  if (second == std::string_view::npos) return std::u16string();
  return Utf8ToWide(line.substr(first + 1, second - first - 1));
}

bool LinePause::Pause(int32_t pauseMs) {
  if (pauseMs < 0) return false;
  platform::Sleep(static_cast<uint32_t>(pauseMs));
  return true;
}

}  // namespace vela
