// Rule-source files, lines and the reading context shared by every element
// reader. A rule source is read whole, cut into lines, and each line is read
// as at most one element: "<tag>value</tag>", a bare tag such as "<td/>", or a
// tag with a quoted attribute. What a tag means is each reader's business.
//
// Free functions without state; a ReaderContext belongs to one load on one
// thread. Running out of memory is not caught here.
#ifndef VELA_COMPILER_RULE_SOURCE_H_
#define VELA_COMPILER_RULE_SOURCE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dataobjects/netlocations.h"
#include "platform/memory.h"
#include "text/line_scan.h"

namespace vela {

// Which rule source a path is; decides the element reader.
enum class SourceKind : int32_t {
  kOther = -1,  // any other file: every line is passed over
  kResources = 0,
  kIdentifiers = 1,
  kIndicators = 2,
  kPopularSites = 3,
  kSafeList = 4,
  kSearchServices = 5,
  kTrustedDomains = 6,
  kWebHostingSites = 7,
  kRedirectors = 8,
  kUrlAnalysis = 9,
};

// Searches the lower-cased path for "resources.xml", "identifiers.xml",
// "indicators.xml", "popularsites.xml", "safelist", "searchservices.xml",
// "trusteddomains.xml", "webhostingsites.xml", "redirectors.xml",
// "urlanalysis.xml" in this order; the first one found anywhere decides.
SourceKind SourceKindOf(std::string_view path);

// The lines of one file, as SplitLines cuts them: each non-empty, without
// control bytes. Like a linked list, the lines are walked in order: the walk
// cuts them from the buffer that SplitLines was given as it goes, so nothing
// is stored per line. A line is a view into that buffer; only a line whose
// printable bytes are split by control bytes is joined into a copy, kept by
// the list. The lines are therefore valid only while that buffer lives and
// is unchanged.
class LineList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return line_; }
    // How many bytes from the start of the current line may be read: up to
    // the end of the buffer for a line cut from it, the line's own for a
    // joined one.
    size_t readable() const { return readable_; }
    const_iterator& operator++() { Advance(); return *this; }
    const_iterator operator++(int) { const_iterator t = *this; Advance(); return t; }
    bool operator==(const const_iterator& o) const { return start_ == o.start_; }

   private:
    friend class LineList;
    friend class TagLineWalk;
    static constexpr size_t kEnd = static_cast<size_t>(-1);
    const_iterator(const LineList* list, size_t next) : list_(list), next_(next) { Advance(); }
    // Cuts the next line: the common one, a run of printable bytes ended by
    // LF or CR, inline; any other in AdvanceSlow.
    void Advance();
    void AdvanceSlow();

    const LineList* list_ = nullptr;
    size_t next_ = 0;     // where the search for the next line starts
    size_t start_ = kEnd; // where the current line starts; kEnd past the last
    std::string_view line_;
    size_t readable_ = 0;
  };

  void Clear();
  bool empty() const { return begin() == end(); }
  // The number in the file (from 1, as an editor counts: LF, CR LF and a
  // lone CR each end a line) of the line that the latest walk reached last;
  // 0 when no walk has produced a line since SplitLines. For error texts:
  // it counts the line ends before that line.
  size_t CurrentLineNumber() const;
  // The walk has passed `offset` (at most the start of the line it reached
  // last) and the bytes before it are not read again (the reader frees
  // them): their line ends are counted now, for CurrentLineNumber. A new
  // walk (begin()) needs them all; SplitLines and Clear forget nothing.
  void ForgetBefore(size_t offset);
  // Counts the lines by walking them.
  size_t size() const;
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(); }

  // While set, a walk calls `observer` with the offset in the buffer of the
  // line it reaches first after SplitLines and then of the first line at
  // least `step` bytes after the one last reported. Kept across SplitLines
  // and Clear; an empty function removes it. For a progress display.
  void SetWalkObserver(std::function<void(size_t offset)> observer, size_t step);

 private:
  friend void SplitLines(LineList* lines, const char* buffer, size_t size);
  friend class TagLineWalk;
  // The printable bytes of text_[start, end), joined once and kept.
  std::string_view Joined(size_t start, size_t end) const;
  // A walk has reached the line that starts at `start`.
  void Reached(size_t start) const {
    current_ = start;
    if (start >= reportAt_) ReportWalk(start);
  }
  void ReportWalk(size_t start) const;

  const char* text_ = nullptr;
  size_t size_ = 0;
  mutable std::map<size_t, std::string> joined_;  // by the line's start
  // Where the line that a walk produced last starts; kNoLine before.
  static constexpr size_t kNoLine = static_cast<size_t>(-1);
  mutable size_t current_ = kNoLine;
  // The bytes before forgotten_ are not read again; they hold
  // forgottenLines_ line ends.
  size_t forgotten_ = 0;
  size_t forgottenLines_ = 0;
  // The walk observer, its step, and the offset from which a line is
  // reported next; kNoLine without an observer.
  std::function<void(size_t)> walkObserver_;
  size_t walkStep_ = 0;
  mutable size_t reportAt_ = kNoLine;
};

[[gnu::always_inline]] inline void LineList::const_iterator::Advance() {
  if (list_ != nullptr && next_ < list_->size_) {
    const char* const text = list_->text_;
    const size_t size = list_->size_;
    const size_t end = FindControlByte(text, next_, size);
    if (end > next_ && (end == size || text[end] == 0x0A || text[end] == 0x0D)) {
      start_ = next_;
      list_->Reached(start_);
      line_ = std::string_view(text + next_, end - next_);
      readable_ = size - next_;
      next_ = end == size ? size : end + 1;
      return;
    }
  }
  AdvanceSlow();
}

// The number (from 1) of the line on which the byte text[offset] stands
// (`offset` lies inside the text): one more than the line ends before it,
// LF, CR LF and a lone CR each counting once.
size_t LineNumberAt(const char* text, size_t offset);

// Made once per load and handed to every element reader in turn.
struct ReaderContext {
  LineList lines;  // the lines of the file being read
  // Filled by the net-location entry parser for each entry line; keeps its
  // contents from line to line and from file to file.
  NetLocationEntry workingEntry;
  // Set by a reader that stops at a line that a list or search cannot take
  // (a limit of the format or of the compile): why, naming the list and the
  // limit, and the number of that line in the file. Empty otherwise.
  std::string error;
  size_t errorLine = 0;

  // Records why the reader stops at the line its walk of `lines` reached
  // last.
  void StopAt(std::string reason);
};

// directory + separator (unless it ends in one) + fileName; when the
// directory holds an entry of that name (of any kind: a dangling link
// counts) the path is appended to *fileList. Returns whether it does.
bool CheckRuleSourceFile(const std::string& directory, const std::string& fileName,
                         std::vector<std::string>* fileList);

// A rule source is a regular file or a symbolic link to one. Empty for such
// a path; otherwise what it is, in words that complete "<path> is ...":
// "a directory", "a FIFO (named pipe)", "a symbolic link to /dev/zero,
// which is a character device", "a symbolic link to x, which does not
// exist", "a symbolic link in a loop of links", ...
std::string NonFileKind(const std::string& path);

// Reads the whole file into *buffer sized file size + 1, the last byte 0.
// Only a regular file (or a link to one) is read: anything else is refused
// at once, without waiting on a FIFO or a device. False when the file cannot
// be opened, is not a regular file, has a size of 4 GiB or more, does not
// fit in memory or delivers fewer bytes; *failure (when given) then says
// which, in words that complete "<path> could not be read: ...". No trace.
bool ReadWholeFile(const std::string& path, std::vector<char>* buffer,
                   std::string* failure = nullptr);

// The bytes of one rule source for the compile: like the vector above, but
// in a large block of the platform (fresh pages, huge pages where the system
// has them, not written before the read fills them), which matters for a
// source of a hundred megabytes. Reusable: a later read replaces the
// contents, in the same block when the file fills at least half of it, so
// that sources of like sizes read in turn share their fresh memory.
class SourceBuffer {
 public:
  const char* data() const { return bytes_.data(); }
  // The file's size + 1 after a successful read; 0 before and after a
  // failed one.
  size_t size() const { return size_; }
  // The reading has passed `offset`: the whole large pages before it are
  // freed (kept for the next large blocks while a LargeBlockReuse lives),
  // and nothing before data() + freed() may be read again. A buffer below
  // two large blocks frees nothing.
  void FreeBefore(size_t offset) { bytes_.FreeFront(offset); }
  size_t freed() const { return bytes_.freed(); }

 private:
  friend bool ReadWholeFile(const std::string& path, SourceBuffer* buffer, std::string* failure);
  platform::LargeBuffer bytes_;
  size_t size_ = 0;
};

// The same contract as the vector form: file size + 1 bytes, the last 0.
bool ReadWholeFile(const std::string& path, SourceBuffer* buffer, std::string* failure = nullptr);

// A rule source is damaged when a byte 0 is followed by anything other than
// more zeros up to its end: a zero-filled stretch inside a file is what a
// crash while it was written leaves behind. Zeros that only pad the end keep
// the rule that nothing after the first byte 0 is looked at. Returns the
// offset of the first byte 0 of text[0, size) when other bytes follow it,
// else `size`.
size_t FindDamagingZero(const char* text, size_t size);

// While set, ReadWholeFile asks `fault` first with the path and, when it
// returns a system error number other than 0, fails as an open that met
// that error would, opening nothing (a file that exists but cannot be
// read). An empty function removes the hook. For tests; not synchronised.
void SetSourceReadFaultForTesting(std::function<int(const std::string& path)> fault);

// Replaces *lines with the lines of buffer[0, size), stopping at the first
// byte 0: CR and LF end a line, empty lines are dropped, other bytes below
// 0x20 (tab included) are dropped, every other byte is kept as it is. The
// lines are cut from `buffer` as they are walked; it must outlive the walk.
void SplitLines(LineList* lines, const char* buffer, size_t size);

// The tag and value of one line: tag = the text from the first "<" to the
// first ">" (both included), lower-cased, when that ">" lies after the "<";
// value = the text between that ">" and the next "<", when there is one.
// Both empty otherwise. No string is built: the value is a view into the
// line, the tag one into the parser's lower-cased copy of the line's first
// sixteen bytes (or of the tag, when it ends beyond them). Both are valid
// while the line is and until the next Parse. Made once per reading and
// reused from line to line; not copyable, since the tag points into it.
class TagLine {
 public:
  TagLine() = default;
  TagLine(const TagLine&) = delete;
  TagLine& operator=(const TagLine&) = delete;

  void Parse(std::string_view line) { Parse(line, line.size()); }
  // The same, where line.data()[0, readable) may be read (readable >=
  // line.size(), as LineList::const_iterator::readable gives it).
  void Parse(std::string_view line, size_t readable);
  std::string_view tag() const { return tag_; }
  std::string_view value() const { return value_; }

 private:
  // A line without a ">" among its first sixteen bytes.
  void ParseLong(std::string_view line);

  // The lower-cased tag of such a line: in longTag_ when it fits, else in
  // longerTag_.
  static constexpr size_t kLongTag = 64;
  LineHead head_;
  char longTag_[kLongTag];
  std::string longerTag_;
  std::string_view tag_;
  std::string_view value_;
};

[[gnu::always_inline]] inline void TagLine::Parse(std::string_view line, size_t readable) {
  ScanLineHead(line.data(), line.size(), readable, &head_);
  if (head_.close == LineHead::kNone) return ParseLong(line);
  if (head_.open == LineHead::kNone) {
    tag_ = std::string_view();
    value_ = std::string_view();
    return;
  }
  const size_t close = static_cast<size_t>(head_.close);
  tag_ = std::string_view(head_.lowered + head_.open, close + 1 - static_cast<size_t>(head_.open));
  size_t next = static_cast<size_t>(head_.next);
  if (head_.next == LineHead::kNone) {
    // The value runs past the line's head, or there is none.
    next = line.size() > LineHead::kBytes ? FindByte(line.data(), LineHead::kBytes, line.size(), '<')
                                          : line.size();
    if (next == line.size()) {
      value_ = std::string_view();
      return;
    }
  }
  value_ = std::string_view(line.data() + close + 1, next - close - 1);
}

// The lines of a LineList with each line's tag and value, as a walk of the
// list and TagLine::Parse of each line give them, in one pass over the bytes
// of the common line (a tag that ends among its first 32 bytes, ended by LF
// or CR): the loads that find the line's end also find its tag and the end
// of its value. Any other line is cut and parsed the general way. Counts as a
// walk of the list (CurrentLineNumber, the walk observer). The views are
// valid while the list's buffer is and until the next call of Next.
class TagLineWalk {
 public:
  explicit TagLineWalk(const LineList& lines)
      : list_(&lines), text_(lines.text_), size_(lines.text_ != nullptr ? lines.size_ : 0) {}
  TagLineWalk(const TagLineWalk&) = delete;
  TagLineWalk& operator=(const TagLineWalk&) = delete;

  // Moves to the next line; false past the last one.
  bool Next();
  std::string_view line() const { return line_; }
  std::string_view tag() const { return tag_; }
  std::string_view value() const { return value_; }

 private:
  static constexpr size_t kBlock = LineHead::kBytes;
  // Next for a line that Next does not take: one whose head holds a "<"
  // but neither a ">" nor a control byte ("<trusted.domain>" with its
  // indent) and whose tag ends in the next sixteen bytes in one pass as
  // well, any other by NextGeneral.
  bool NextSlow();
  // Next for any line: the list's own walk, then TagLine.
  bool NextGeneral();
#if defined(__SSE2__)
  // The line at `at` (p = text_ + at) from byte `from` (a multiple of
  // sixteen, no control byte before it) to its end: *length, and *valueEnd
  // (the first "<" from `from` on) when it is 0. False when the line reaches
  // the last sixteen bytes of the text.
  bool ScanRest(const char* p, size_t at, size_t from, size_t* valueEnd, size_t* length) const;
  // The line at `at` of `length` bytes, its tag at [open, close] (lowered in
  // lowered_) and its value ending at valueEnd (0: none), made the current
  // one; false (nothing changed) when it ends at a control byte other than
  // LF and CR.
  bool Produce(size_t at, size_t length, size_t open, size_t close, size_t valueEnd);
#endif

  const LineList* list_;
  const char* text_;
  size_t size_;
  size_t next_ = 0;  // where the search for the next line starts
  std::string_view line_;
  std::string_view tag_;
  std::string_view value_;
  alignas(16) char lowered_[2 * kBlock];  // the first two blocks of the line, A-Z lowered
  TagLine parsed_;
};

[[gnu::always_inline]] inline bool TagLineWalk::Next() {
#if defined(__SSE2__)
  const size_t at = next_;
  if (at < size_ && size_ - at >= LineHead::kBytes) {
    const char* const p = text_ + at;
    const __m128i limit = _mm_set1_epi8(0x1F);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The control bytes, the ">" and the "<" of the head, one bit each; the
    // bits before the first control byte (all when there is none).
    const unsigned controls =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit)));
    const unsigned inLine = (controls & (0u - controls)) - 1;
    const unsigned closes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')))) & inLine;
    const unsigned opens =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')))) & inLine;
    const unsigned firstClose = closes & (0u - closes);
    const unsigned before = opens & (firstClose - 1);
    // A line that starts at a control byte, has no ">" in its head or no "<"
    // before it goes the slow way.
    if (closes != 0 && before != 0) {
      // The head lowered (A-Z as the unsigned bytes below 26 after
      // subtracting "A"), stored now so that x need not be kept.
      const __m128i shifted = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
      const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(0x80 + 26)), shifted);
      _mm_store_si128(reinterpret_cast<__m128i*>(lowered_),
                      _mm_or_si128(x, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
      const unsigned after = opens & (0u - (firstClose << 1));
      const size_t close = static_cast<size_t>(std::countr_zero(closes));
      size_t valueEnd = after != 0 ? static_cast<size_t>(std::countr_zero(after)) : 0;
      size_t length;
      if (controls != 0) {
        length = static_cast<size_t>(std::countr_zero(controls));
      } else {
        // The rest of a longer line, sixteen bytes at a time: its end, and
        // the first "<" before it when the head had none after the tag.
        for (size_t i = LineHead::kBytes;; i += LineHead::kBytes) {
          if (size_ - at - i < LineHead::kBytes) return NextSlow();
          const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
          const unsigned c = static_cast<unsigned>(
              _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(y, limit), limit)));
          if (valueEnd == 0) {
            const unsigned o =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(y, _mm_set1_epi8('<')))) &
                ((c & (0u - c)) - 1);
            if (o != 0) valueEnd = i + static_cast<size_t>(std::countr_zero(o));
          }
          if (c != 0) {
            length = i + static_cast<size_t>(std::countr_zero(c));
            break;
          }
        }
      }
      // Only LF and CR end a line here; a CR LF pair is passed at once.
      size_t following = at + length + 1;
      const char end = p[length];
      if (end != 0x0A) {
        if (end != 0x0D) return NextSlow();
        if (following < size_ && text_[following] == 0x0A) ++following;
      }
      list_->Reached(at);
      next_ = following;
      line_ = std::string_view(p, length);
      const size_t open = static_cast<size_t>(std::countr_zero(before));
      tag_ = std::string_view(lowered_ + open, close + 1 - open);
      value_ = valueEnd != 0 ? std::string_view(p + close + 1, valueEnd - close - 1) : std::string_view();
      return true;
    }
  }
#endif
  return NextSlow();
}

// The same into strings, for readers that keep them.
void ParseTagLine(std::string_view line, std::string* tag, std::string* value);

// The text between the first two double quotes of the line, from UTF-8
// (invalid sequences become U+FFFD, as in Utf8ToWide); empty when there are
// not two quotes or the conversion fails.
std::u16string ExtractQuotedValue(std::string_view line);

// The pause rule of the long readers: count each line handled; when the count
// exceeds lineBudget, sleep pauseMs (not at all when negative; 0 yields) and
// count from 0 again. With a budget of 20 a pause falls after the 21st line,
// the 42nd, and so on.
class LinePause {
 public:
  LinePause(int32_t pauseMs, int32_t lineBudget) : pauseMs_(pauseMs), lineBudget_(lineBudget) {}
  // Counts one line; returns true when it slept.
  bool CountLine() {
    if (++count_ <= lineBudget_) return false;
    count_ = 0;
    return Pause(pauseMs_);
  }

 private:
  // Sleeps as the rule says; true when it slept. Static, so that the count
  // of a pause made per reading stays in a register.
  static bool Pause(int32_t pauseMs);

  int32_t pauseMs_;
  int32_t lineBudget_;
  int64_t count_ = 0;
};

}  // namespace vela

#endif  // VELA_COMPILER_RULE_SOURCE_H_
