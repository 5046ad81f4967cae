#include "dataobjects/netlocation_entry_list.h"

#include <algorithm>
#include <new>
#include <utility>

#include "platform/memory.h"
#include "text/ascii.h"

namespace vela {

namespace {

// Blocks hold many packed entries. The first is kBlockBytes; each next one
// doubles up to kMaxBlockBytes, so a list of millions of entries lives in
// large blocks (huge pages) while a short list keeps a small one. A larger
// entry gets a block of its own size.
constexpr size_t kBlockBytes = 256 * 1024;
constexpr size_t kMaxBlockBytes = 4 * platform::kLargeBlockBytes;
constexpr size_t kMaxVarintBytes = 10;

// A text is packed as a varint (count << 1 | form) and its data: form 0 is
// ASCII, one byte a unit; form 1 is any UTF-16, two bytes a unit (low first).
constexpr uint64_t kAsciiForm = 0;
constexpr uint64_t kWideForm = 1;

char* PutVarint(char* p, uint64_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<char>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
  return p;
}

const char* GetVarint(const char* p, uint64_t* value) {
  uint64_t result = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(*p++);
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  *value = result;
  return p;
}

size_t MaxTextBytes(std::u16string_view text) { return kMaxVarintBytes + text.size() * 2; }

char* PutText(char* p, std::u16string_view text) {
  // The two forms' headers differ only in their lowest bit, so the header
  // is the same size whichever form the text takes.
  char* const data = PutVarint(p, static_cast<uint64_t>(text.size()) << 1 | kAsciiForm);
  if (NarrowAsciiPrefix(text.data(), text.size(), data, false) == text.size()) {
    return data + text.size();
  }
  p = PutVarint(p, static_cast<uint64_t>(text.size()) << 1 | kWideForm);
  for (char16_t c : text) {
    *p++ = static_cast<char>(c & 0xFF);
    *p++ = static_cast<char>(c >> 8);
  }
  return p;
}

const char* GetText(const char* p, std::u16string* text) {
  uint64_t header = 0;
  p = GetVarint(p, &header);
  const size_t count = static_cast<size_t>(header >> 1);
  text->resize(count);
  if ((header & 1) == kAsciiForm) {
    for (size_t i = 0; i < count; ++i) (*text)[i] = static_cast<unsigned char>(p[i]);
    return p + count;
  }
  for (size_t i = 0; i < count; ++i) {
    (*text)[i] = static_cast<char16_t>(static_cast<uint8_t>(p[2 * i]) |
                                       static_cast<uint8_t>(p[2 * i + 1]) << 8);
  }
  return p + 2 * count;
}

uint32_t GetNumber(const char** p) {
  uint64_t value = 0;
  *p = GetVarint(*p, &value);
  return static_cast<uint32_t>(value);
}

}  // namespace

NetLocationEntryList::NetLocationEntryList(const NetLocationEntryList& other) { *this = other; }

NetLocationEntryList& NetLocationEntryList::operator=(const NetLocationEntryList& other) {
  if (this == &other) return *this;
  clear();
  for (NetLocationEntry entry : other) push_back(entry);
  return *this;
}

NetLocationEntryList::NetLocationEntryList(NetLocationEntryList&& other) noexcept {
  *this = std::move(other);
}

NetLocationEntryList& NetLocationEntryList::operator=(NetLocationEntryList&& other) noexcept {
  if (this == &other) return *this;
  blocks_ = std::move(other.blocks_);
  marks_ = std::move(other.marks_);
  packedCount_ = std::exchange(other.packedCount_, 0);
  last_ = std::move(other.last_);
  hasLast_ = std::exchange(other.hasLast_, false);
  other.clear();
  return *this;
}

void NetLocationEntryList::clear() {
  blocks_.clear();
  marks_.clear();
  packedCount_ = 0;
  last_ = NetLocationEntry();
  hasLast_ = false;
}

void NetLocationEntryList::Pack(const NetLocationEntry& entry) {
  const size_t most = 4 * kMaxVarintBytes + MaxTextBytes(entry.value) +
                      MaxTextBytes(entry.associatedDomain);
  if (blocks_.empty() || blocks_.back().bytes.size() - blocks_.back().used < most) {
    const size_t grown = blocks_.empty() ? kBlockBytes
                                         : std::min(kMaxBlockBytes, 2 * blocks_.back().bytes.size());
    Block block;
    if (!block.bytes.Allocate(std::max(grown, most))) throw std::bad_alloc();
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  if (packedCount_ % kMarkEvery == 0) marks_.push_back(Position{blocks_.size() - 1, block.used});
  char* const start = block.bytes.data() + block.used;
  char* p = PutVarint(start, entry.type);
  p = PutVarint(p, entry.rangeStart);
  p = PutVarint(p, entry.rangeEnd);
  p = PutVarint(p, entry.isGroupHeader);
  p = PutText(p, entry.value);
  p = PutText(p, entry.associatedDomain);
  block.used += static_cast<size_t>(p - start);
  ++packedCount_;
}

void NetLocationEntryList::push_back(const NetLocationEntry& entry) {
  if (hasLast_) Pack(last_);
  last_ = entry;  // reuses the storage of the last element's texts
  hasLast_ = true;
}

NetLocationEntryList::Position NetLocationEntryList::Unpack(Position at,
                                                            NetLocationEntry* entry) const {
  const Block& block = blocks_[at.block];
  const char* const start = block.bytes.data() + at.offset;
  const char* p = start;
  NetLocationEntry skipped;
  NetLocationEntry* out = entry != nullptr ? entry : &skipped;
  out->type = GetNumber(&p);
  out->rangeStart = GetNumber(&p);
  out->rangeEnd = GetNumber(&p);
  out->isGroupHeader = GetNumber(&p);
  p = GetText(p, &out->value);
  p = GetText(p, &out->associatedDomain);
  at.offset += static_cast<size_t>(p - start);
  // An element never spans two blocks: the next one is where this block ends.
  if (at.offset == block.used) at = Position{at.block + 1, 0};
  return at;
}

NetLocationEntry NetLocationEntryList::operator[](size_t i) const {
  if (i == packedCount_) return last_;
  Position at = marks_[i / kMarkEvery];
  for (size_t k = i - i % kMarkEvery; k < i; ++k) at = Unpack(at, nullptr);
  NetLocationEntry entry;
  Unpack(at, &entry);
  return entry;
}

NetLocationEntry NetLocationEntryList::const_iterator::operator*() const {
  if (index_ == list_->packedCount_) return list_->last_;
  NetLocationEntry entry;
  list_->Unpack(at_, &entry);
  return entry;
}

NetLocationEntryList::const_iterator& NetLocationEntryList::const_iterator::operator++() {
  if (index_ < list_->packedCount_) at_ = list_->Unpack(at_, nullptr);
  ++index_;
  return *this;
}

bool NetLocationEntryList::operator==(const NetLocationEntryList& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace vela
