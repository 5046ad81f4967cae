// WideStringList: a list of wide strings kept end to end in one block, for
// the names that a database holds by the tens of thousands (the targets of a
// net-location list, the names and domains of the trusted-domain records):
// a loaded list costs two allocations, not one per name, and no more fresh
// memory than its units and an offset each. Large lists take huge pages.
//
// Read access gives views, valid until the list next changes. Written and
// read by MemoryFile in the form of a list of wide strings. One thread at a
// time.
#ifndef VELA_DATABASE_WIDE_STRING_LIST_H_
#define VELA_DATABASE_WIDE_STRING_LIST_H_

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/memory.h"

namespace vela {

class WideStringList {
 public:
  // The strings in order, as views.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::u16string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::u16string_view;

    const_iterator() = default;
    const_iterator(const WideStringList* list, size_t index) : list_(list), index_(index) {}
    std::u16string_view operator*() const { return (*list_)[index_]; }
    std::u16string_view operator[](difference_type n) const { return (*list_)[index_ + n]; }
    const_iterator& operator++() { return *this += 1; }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator--() { return *this -= 1; }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --*this;
      return before;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
    friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
    friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const_iterator a, const_iterator b) { return a.index_ == b.index_; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.index_ <=> b.index_; }

   private:
    const WideStringList* list_ = nullptr;
    size_t index_ = 0;
  };
  using value_type = std::u16string_view;
  using iterator = const_iterator;
  using size_type = size_t;

  WideStringList() = default;
  WideStringList(std::initializer_list<std::u16string_view> texts) {
    for (std::u16string_view text : texts) push_back(text);
  }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The units of all strings together.
  size_t units() const { return units_.size(); }
  std::u16string_view operator[](size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::u16string_view(units_.data() + start, ends_[i] - start);
  }
  std::u16string_view front() const { return (*this)[0]; }
  std::u16string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  void push_back(std::u16string_view text) {
    CheckUnits(text.size());
    AddUnits(text.size(), text.data());
    ends_.push_back(static_cast<uint32_t>(units_.size()));
  }
  void emplace_back(std::u16string_view text) { push_back(text); }
  void pop_back() {
    ends_.pop_back();
    units_.resize(ends_.empty() ? 0 : ends_.back());
  }
  // `count` copies of `text`, and nothing else.
  void assign(size_t count, std::u16string_view text) {
    clear();
    for (size_t i = 0; i < count; ++i) push_back(text);
  }
  // The first `count` strings, or all followed by empty ones up to `count`.
  void resize(size_t count) {
    if (count < size()) {
      ends_.resize(count);
      units_.resize(count == 0 ? 0 : ends_.back());
    } else {
      ends_.resize(count, static_cast<uint32_t>(units_.size()));
    }
  }
  void clear() {
    units_.clear();
    ends_.clear();
  }
  // Room for `count` strings of `units` units in all.
  void reserve(size_t count, size_t units) {
    ends_.reserve(count);
    units_.reserve(units);
  }
  // Appends a string of `length` units and gives where they go, for a reader
  // that decodes them in place: their values are unspecified until it
  // writes them.
  char16_t* Append(size_t length) {
    CheckUnits(length);
    char16_t* at = AddUnits(length, nullptr);
    ends_.push_back(static_cast<uint32_t>(units_.size()));
    return at;
  }
  // Appends `count` strings of `units` units in all, for a reader that
  // decodes a run of them in place: gives where their units go, one after
  // the other, and in *ends where their ends go. The reader writes every
  // unit and, for each new string in turn, the end of its units counted from
  // the start of the list (ascending; the last one units() after the call).
  // Until then the new units and ends are unspecified.
  char16_t* Extend(size_t count, size_t units, uint32_t** ends) {
    CheckUnits(units);
    char16_t* at = AddUnits(units, nullptr);
    ends_.resize(ends_.size() + count);
    *ends = ends_.data() + ends_.size() - count;
    return at;
  }

  friend bool operator==(const WideStringList& a, const WideStringList& b) {
    return a.ends_ == b.ends_ && a.units_ == b.units_;
  }
  friend bool operator==(const WideStringList& a, const std::vector<std::u16string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  // The strings as strings of their own, for a caller that keeps them.
  std::vector<std::u16string> ToVector() const { return std::vector<std::u16string>(begin(), end()); }

  // The most units a list holds in all (its ends are 32-bit), far above
  // what a database can hold (a payload below 4 GiB).
  static constexpr size_t kMaxUnits = 0xFFFFFFFFu;

 private:
  // Throws std::length_error when `more` units would take the list past
  // kMaxUnits.
  void CheckUnits(size_t more) const {
    if (more > kMaxUnits - units_.size()) throw std::length_error("WideStringList: too many units");
  }

  // Makes room for `count` more units at the end and gives where they go,
  // with `text`'s units copied there when it is given. Past the capacity
  // the units grow as an insert grows them (to twice the units, or what
  // they need), but with one copy: a growth through the allocator copies
  // them unit by unit. `text` may be one of this list's own strings, so it
  // is copied before the old units go.
  char16_t* AddUnits(size_t count, const char16_t* text) {
    const size_t at = units_.size();
    if (units_.capacity() - at < count) {
      UnitVector grown;
      grown.reserve(at + std::max(at, count));
      grown.resize(at + count);
      if (at != 0) std::memcpy(grown.data(), units_.data(), at * sizeof(char16_t));
      if (text != nullptr) std::memcpy(grown.data() + at, text, count * sizeof(char16_t));
      units_.swap(grown);
    } else if (count != 0) {
      // Within the room: the allocator leaves the new units uncleared.
      units_.resize(at + count);
      if (text != nullptr) std::memcpy(units_.data() + at, text, count * sizeof(char16_t));
    }
    return units_.data() + at;
  }

  // The units and ends that a resize adds are left as they are: Append's
  // and Extend's callers write them, and a cleared one would be written
  // twice.
  using UnitVector = std::vector<char16_t, platform::UnclearedLargeAllocator<char16_t>>;
  UnitVector units_;
  // Where each string's units end in units_: 4 bytes a string, as its
  // length takes in the file.
  std::vector<uint32_t, platform::UnclearedLargeAllocator<uint32_t>> ends_;
};

// For test failures: the count and the strings, as UTF-16 code units in hex
// where they are not printable ASCII.
inline void PrintTo(const WideStringList& list, std::ostream* out) {
  *out << list.size() << " strings {";
  for (size_t i = 0; i < list.size(); ++i) {
    *out << (i == 0 ? " \"" : ", \"");
    for (char16_t c : list[i]) {
      if (c >= 0x20 && c < 0x7F) {
        *out << static_cast<char>(c);
      } else {
        *out << "\\u" << std::hex << static_cast<unsigned>(c) << std::dec;
      }
    }
    *out << '"';
  }
  *out << " }";
}

}  // namespace vela

#endif  // VELA_DATABASE_WIDE_STRING_LIST_H_
