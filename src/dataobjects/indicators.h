// Indicator rules: weighted rules over expressions, read from Indicators.xml
// and stored in the rules database right after the configuration section.
// The numbers are stored as given; their meaning belongs to the consumer.
//
// Section (no blocks; every object begins with its own version byte; a
// one-byte field holds the low 8 bits of its 32-bit member and reads back
// zero-extended):
//   IndicatorsData       01  u32 count, then each Indicator
//   Indicator            02  Weight onWeight, Weight offWeight, IndicatorRule
//   Weight               01  f32 value
//   IndicatorRule        01  u8 operatorId, u32 count, then each
//                            IndicatorExpression, u32 tdPriority, RuleCategory
//   RuleCategory         01  u8 value
//   IndicatorExpression  01  ExpressionField, ExpressionMethod, ExpressionValue
//   ExpressionField      01  u8 id
//   ExpressionMethod     01  u8 id
//   ExpressionValue      03  u8 valueType, wide text, u32 integer, f64 number,
//                            lists 0..2 (lists of wide strings), word searches
//                            0..2, letter searches 0..2
//
// Write/Read return false on failure after reporting "MemoryFile Read/Write
// error" under "Class::Write" / "Class::Read"; a Read that meets another
// version byte returns false without a report of its own (its container
// reports). Out of memory is stopped, reported and gives false.
//
// Only IndicatorsData is locked; the objects below it belong to the thread
// that holds it.
#ifndef VELA_DATAOBJECTS_INDICATORS_H_
#define VELA_DATAOBJECTS_INDICATORS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dataobjects/td_search.h"

namespace vela {

class MemoryFile;

// Message number (module trace::ids::kIndicators) of the error trace that
// carries the text of a stopped exception.
inline constexpr uint16_t kIndicatorsExceptionTrace = 1;

// The number readings of indicator texts, as the C library's atof and atoi
// read a decimal number: leading white space, a sign, then the longest
// number that follows (for ParseDecimal also a hexadecimal one after "0x");
// 0 when there is none. ParseInteger saturates at the
// limits of int32_t. The wide forms read the same from UTF-16 text.
double ParseDecimal(std::string_view text);
int32_t ParseInteger(std::string_view text);
double ParseDecimal(std::u16string_view text);
int32_t ParseInteger(std::u16string_view text);

struct Weight {
  static constexpr uint8_t kVersion = 1;

  float value = 0.0f;

  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
};

struct RuleCategory {
  static constexpr uint8_t kVersion = 1;
  static constexpr uint32_t kDefault = 8;

  uint32_t value = kDefault;  // stored as one byte

  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
};

struct ExpressionField {
  static constexpr uint8_t kVersion = 1;

  uint32_t id = 0;  // stored as one byte

  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
};

struct ExpressionMethod {
  static constexpr uint8_t kVersion = 1;

  uint32_t id = 0;  // stored as one byte

  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
};

// The value of an expression: its text, the number it starts with, and its
// comma-separated words in up to three "|"-separated groups, each group also
// prepared as a word-sequence search and a letter search.
struct ExpressionValue {
  static constexpr uint8_t kVersion = 3;
  static constexpr size_t kGroups = 3;

  // Value types deduced when no "<valuetype>" gave one.
  static constexpr uint32_t kTypeDigits = 0;        // decimal digits only
  static constexpr uint32_t kTypeLeadingComma = 1;  // starts with ","
  static constexpr uint32_t kTypeText = 2;          // anything else

  uint32_t valueType = kTypeText;  // stored as one byte
  bool valueTypeSet = false;       // not stored
  std::u16string text;
  double number = 0.0;
  int32_t integer = 0;
  std::array<TDWordSearch, kGroups> wordSearches;
  std::array<TDLetterSearch, kGroups> letterSearches;
  std::array<std::vector<std::u16string>, kGroups> lists;

  // Stores `value` (already decoded and folded) as text; deduces valueType
  // unless valueTypeSet; with exactly three non-empty "|" groups appends the
  // words of group i to lists[i] (with another number of groups the lists are
  // left as they are), without "|" appends the words to lists[0]; when the
  // text starts with a digit sets number and integer from it; then adds every
  // word of every list to the searches of its group (identifier 1) and builds
  // them all again. False only after a stopped exception.
  bool SetValue(std::u16string_view value);

  // SetValue in two steps, for a reader that meets many values of one
  // expression: AddValue does everything but the builds (it adds only the
  // words of this value, the earlier ones being in the searches already),
  // BuildSearches builds the six searches from every word added so far.
  // Values given to AddValue one after the other, then one BuildSearches,
  // give the same object as SetValue on each of them, in time proportional
  // to the words. Both give false only after a stopped exception.
  bool AddValue(std::u16string_view value);
  bool BuildSearches();

  // The deduction of valueType from a value text.
  static uint32_t DeduceValueType(std::u16string_view text);

  // Why one of the searches stopped growing (its words can never be stored,
  // see TDWordSearch); empty while they all grow.
  std::u16string AddError() const;

  // The first capacity problem of the searches: one that stopped growing
  // (AddError), else one of the last builds (a value with more words than
  // the format can address); empty when there is none.
  // Write refuses a value that has one, so such a database is never written.
  std::u16string CapacityError() const;

  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
};

struct IndicatorExpression {
  static constexpr uint8_t kVersion = 1;

  ExpressionField field;
  ExpressionMethod method;
  ExpressionValue value;

  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
};

struct IndicatorRule {
  static constexpr uint8_t kVersion = 1;

  uint32_t operatorId = 0;  // stored as one byte
  std::vector<std::unique_ptr<IndicatorExpression>> expressions;
  int32_t tdPriority = 0;
  RuleCategory category;

  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
};

struct Indicator {
  static constexpr uint8_t kVersion = 2;
  static constexpr float kDefaultWeight = 2.0f;

  Weight onWeight{kDefaultWeight};
  Weight offWeight{kDefaultWeight};
  IndicatorRule rule;

  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);
};

// All indicator rules of a compile. Write, Read, Append and destruction hold
// the object's lock; the rest of the class tree is unlocked.
class IndicatorsData {
 public:
  static constexpr uint8_t kVersion = 1;

  IndicatorsData() = default;
  ~IndicatorsData();
  IndicatorsData(const IndicatorsData&) = delete;
  IndicatorsData& operator=(const IndicatorsData&) = delete;

  // Version byte, then the indicators as a list of objects.
  bool Write(MemoryFile* file) const;
  // Appends the indicators read to the ones already held (nothing is cleared
  // first); timed as "Loading IndicatorsData". Indicators read before a
  // failure stay.
  bool Read(MemoryFile* file);

  // Takes ownership of `indicator` (ignored when null).
  void Append(std::unique_ptr<Indicator> indicator);

  size_t Count() const;
  // Unlocked view, for the thread that holds the object while no other
  // thread writes, reads or appends.
  const std::vector<std::unique_ptr<Indicator>>& indicators() const { return indicators_; }

 private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<Indicator>> indicators_;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_INDICATORS_H_
