#include "dataobjects/indicators.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <source_location>
#include <system_error>

#include "database/memory_file.h"
#include "dataobjects/section_steps.h"
#include "text/string_utilities.h"
#include "trace/exception.h"
#include "trace/execution_timer.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

constexpr char16_t kSourceModule[] = u"DetectionEngine\\DataObjects\\Indicators";

// The identifier under which every word of a value enters its searches.
constexpr uint32_t kSearchIdentifier = 1;


// Runs `body` under the catch convention of the indicators: out of memory
// and the result-code exception are stopped, reported and give false.
template <typename Body>
bool Guarded(Body&& body, std::source_location where = std::source_location::current()) {
  trace::ExceptionRecord record;
  bool ok = false;
  const bool completed = trace::CatchExceptions(
      &record, kSourceModule, trace::CatchSet::kBasic, [&] { ok = body(); }, where);
  if (!completed) {
    trace::Error(trace::ids::kIndicators, kIndicatorsExceptionTrace, record.SummaryText(),
                 record.DetailText());
  }
  return completed && ok;
}

// One-byte fields keep the low 8 bits of their 32-bit members.
bool PutLowByte(MemoryFile* file, uint32_t value) {
  return file->PutByte(static_cast<uint8_t>(value & 0xFF));
}

bool GetByteField(MemoryFile* file, uint32_t* value) {
  uint8_t byte = 0;
  if (!file->GetByte(&byte)) return false;
  *value = byte;
  return true;
}

// Reads the version byte. False with a report when the byte cannot be read;
// false without one when it is another version.
bool GetVersion(MemoryFile* file, uint8_t expected, const char16_t* function,
                std::source_location where = std::source_location::current()) {
  uint8_t version = 0;
  if (!file->GetByte(&version)) return FailedStep(function, where);
  return version == expected;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The ASCII prefix of a wide text: a number ends at the first character
// outside ASCII anyway.
std::string AsciiPrefix(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c == 0 || c >= 0x80) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "0x" or "0X" followed by a hexadecimal digit, or by "." and one.
bool IsHexPrefix(std::string_view text) {
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  if (IsHexDigit(text[2])) return true;
  return text[2] == '.' && text.size() > 3 && IsHexDigit(text[3]);
}

// Skips white space and one sign; returns whether the number is negative.
bool SkipSpaceAndSign(std::string_view text, size_t* i) {
  while (*i < text.size() && IsSpace(text[*i])) ++*i;
  if (*i < text.size() && (text[*i] == '+' || text[*i] == '-')) {
    return text[(*i)++] == '-';
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Number readings.

double ParseDecimal(std::string_view text) {
  size_t i = 0;
  const bool negative = SkipSpaceAndSign(text, &i);
  // A second sign ends the number; from_chars would take a "-" itself.
  if (i >= text.size() || text[i] == '-' || text[i] == '+') return 0.0;
  // "0x" before a hexadecimal number reads it as one, as strtod does; a bare
  // "0x" is the number 0.
  const bool hex = IsHexPrefix(text.substr(i));
  if (hex) i += 2;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  double value = 0.0;
  const auto [end, error] =
      std::from_chars(first, last, value, hex ? std::chars_format::hex : std::chars_format::general);
  if (error == std::errc::invalid_argument) return 0.0;
  if (error == std::errc::result_out_of_range) {
    // Too large gives infinity and too small gives zero, as strtod does; a
    // negative exponent is what makes a number too small.
    const std::string_view digits(first, static_cast<size_t>(end - first));
    const size_t e = digits.find_first_of(hex ? "pP" : "eE");
    const bool tiny = e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
    value = tiny ? 0.0 : HUGE_VAL;
  }
  return negative ? -value : value;
}

int32_t ParseInteger(std::string_view text) {
  size_t i = 0;
  const bool negative = SkipSpaceAndSign(text, &i);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kMax + 1) magnitude = kMax + 1;  // saturated; keeps it small
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > kMax) return static_cast<int32_t>(kMax);
  if (value < kMin) return static_cast<int32_t>(kMin);
  return static_cast<int32_t>(value);
}

double ParseDecimal(std::u16string_view text) { return ParseDecimal(AsciiPrefix(text)); }
int32_t ParseInteger(std::u16string_view text) { return ParseInteger(AsciiPrefix(text)); }

// ---------------------------------------------------------------------------
// The small objects.

bool Weight::Write(MemoryFile* file) const {
  if (!file->PutByte(kVersion)) return FailedStep(u"Weight::Write");
  if (!file->PutFloat(value)) return FailedStep(u"Weight::Write");
  return true;
}

bool Weight::Read(MemoryFile* file) {
  if (!GetVersion(file, kVersion, u"Weight::Read")) return false;
  if (!file->GetFloat(&value)) return FailedStep(u"Weight::Read");
  return true;
}

bool RuleCategory::Write(MemoryFile* file) const {
  if (!file->PutByte(kVersion)) return FailedStep(u"RuleCategory::Write");
  if (!PutLowByte(file, value)) return FailedStep(u"RuleCategory::Write");
  return true;
}

bool RuleCategory::Read(MemoryFile* file) {
  if (!GetVersion(file, kVersion, u"RuleCategory::Read")) return false;
  if (!GetByteField(file, &value)) return FailedStep(u"RuleCategory::Read");
  return true;
}

bool ExpressionField::Write(MemoryFile* file) const {
  if (!file->PutByte(kVersion)) return FailedStep(u"ExpressionField::Write");
  if (!PutLowByte(file, id)) return FailedStep(u"ExpressionField::Write");
  return true;
}

bool ExpressionField::Read(MemoryFile* file) {
  if (!GetVersion(file, kVersion, u"ExpressionField::Read")) return false;
  if (!GetByteField(file, &id)) return FailedStep(u"ExpressionField::Read");
  return true;
}

bool ExpressionMethod::Write(MemoryFile* file) const {
  if (!file->PutByte(kVersion)) return FailedStep(u"ExpressionMethod::Write");
  if (!PutLowByte(file, id)) return FailedStep(u"ExpressionMethod::Write");
  return true;
}

bool ExpressionMethod::Read(MemoryFile* file) {
  if (!GetVersion(file, kVersion, u"ExpressionMethod::Read")) return false;
  if (!GetByteField(file, &id)) return FailedStep(u"ExpressionMethod::Read");
  return true;
}

// ---------------------------------------------------------------------------
// ExpressionValue.

uint32_t ExpressionValue::DeduceValueType(std::u16string_view text) {
  if (!text.empty() && text.front() == u',') return kTypeLeadingComma;
  if (text.empty()) return kTypeText;
  for (char16_t c : text) {
    if (!IsDigit(c)) return kTypeText;
  }
  return kTypeDigits;
}

bool ExpressionValue::SetValue(std::u16string_view value) {
  return AddValue(value) && (text.empty() || BuildSearches());
}

namespace {

// The words of one group of a value, each appended to `list` and added to
// the two searches as it is cut; the cutting stops when a search can no
// longer grow (the value can never be stored then).
void AddGroupWords(std::u16string_view group, std::vector<std::u16string>* list,
                   TDWordSearch* words, TDLetterSearch* letters) {
  // Room for the group's words at once: a long value then takes its list's
  // memory once, without the doubling of a growing vector; many short values
  // still grow the list geometrically.
  const size_t needed = list->size() + static_cast<size_t>(std::count(group.begin(), group.end(), u',')) + 1;
  if (needed > list->capacity()) list->reserve(std::max(needed, list->capacity() + list->capacity() / 2));
  size_t start = 0;
  while (start < group.size() && words->addError().empty() && letters->addError().empty()) {
    size_t end = group.find(u',', start);
    if (end == std::u16string_view::npos) end = group.size();
    if (end > start) {
      const std::u16string_view word = group.substr(start, end - start);
      list->emplace_back(word);
      words->AddWords(word, kSearchIdentifier);
      letters->Add(word, static_cast<uint16_t>(kSearchIdentifier));
    }
    start = end + 1;
  }
}

}  // namespace

bool ExpressionValue::AddValue(std::u16string_view value) {
  return Guarded([&] {
    text.assign(value);
    if (!valueTypeSet) valueType = DeduceValueType(text);

    // The words of earlier values are in the searches already, and adding a
    // word that is present adds nothing: only this value's words go in, each
    // as it is cut from the text (SplitOnChar's pieces, in its order).
    if (text.find(u'|') != std::u16string::npos) {
      // Exactly three groups, or the lists stay as they are.
      std::vector<std::u16string_view> groups;
      for (size_t start = 0; start < text.size() && groups.size() <= kGroups;) {
        size_t end = text.find(u'|', start);
        if (end == std::u16string::npos) end = text.size();
        if (end > start) groups.push_back(std::u16string_view(text).substr(start, end - start));
        start = end + 1;
      }
      if (groups.size() == kGroups) {
        for (size_t i = 0; i < kGroups; ++i) {
          std::u16string_view group = groups[i];
          if (!group.empty() && group.front() == u',') group.remove_prefix(1);
          if (!group.empty() && group.back() == u',') group.remove_suffix(1);
          AddGroupWords(group, &lists[i], &wordSearches[i], &letterSearches[i]);
        }
      }
    } else {
      AddGroupWords(text, &lists[0], &wordSearches[0], &letterSearches[0]);
    }
    if (text.empty()) return true;

    if (IsDigit(text.front())) {
      number = ParseDecimal(std::u16string_view(text));
      integer = ParseInteger(std::u16string_view(text));
    }
    return true;
  });
}

bool ExpressionValue::BuildSearches() {
  return Guarded([&] {
    // A group without words has no tree: its build fails and its array stays
    // empty, which is its correct form.
    for (TDWordSearch& search : wordSearches) search.Build(nullptr);
    for (TDLetterSearch& search : letterSearches) search.Build(nullptr);
    return true;
  });
}

std::u16string ExpressionValue::AddError() const {
  for (const TDWordSearch& search : wordSearches) {
    if (!search.addError().empty()) return search.addError();
  }
  for (const TDLetterSearch& search : letterSearches) {
    if (!search.addError().empty()) return search.addError();
  }
  return std::u16string();
}

std::u16string ExpressionValue::CapacityError() const {
  std::u16string stopped = AddError();
  if (!stopped.empty()) return stopped;
  for (const TDWordSearch& search : wordSearches) {
    if (!search.buildError().empty()) return search.buildError();
  }
  for (const TDLetterSearch& search : letterSearches) {
    if (!search.buildError().empty()) return search.buildError();
  }
  return std::u16string();
}

bool ExpressionValue::Write(MemoryFile* file) const {
  constexpr const char16_t* kName = u"ExpressionValue::Write";
  return Guarded([&] {
    const std::u16string capacityError = CapacityError();
    if (!capacityError.empty()) {
      MemoryFile::ReportError(kName, std::source_location::current().line(), capacityError);
      return FailedStep(kName);
    }
    if (!file->PutByte(kVersion)) return FailedStep(kName);
    if (!PutLowByte(file, valueType)) return FailedStep(kName);
    if (!file->Write(std::u16string_view(text))) return FailedStep(kName);
    if (!file->PutInt32(integer)) return FailedStep(kName);
    if (!file->PutDouble(number)) return FailedStep(kName);
    for (const auto& list : lists) {
      if (!file->Write(list)) return FailedStep(kName);
    }
    for (const TDWordSearch& search : wordSearches) {
      if (!search.Write(file)) return FailedStep(kName);
    }
    for (const TDLetterSearch& search : letterSearches) {
      if (!search.Write(file)) return FailedStep(kName);
    }
    return true;
  });
}

bool ExpressionValue::Read(MemoryFile* file) {
  constexpr const char16_t* kName = u"ExpressionValue::Read";
  return Guarded([&] {
    if (!GetVersion(file, kVersion, kName)) return false;
    if (!GetByteField(file, &valueType)) return FailedStep(kName);
    if (!file->Read(&text)) return FailedStep(kName);
    if (!file->GetInt32(&integer)) return FailedStep(kName);
    if (!file->GetDouble(&number)) return FailedStep(kName);
    for (auto& list : lists) {
      if (!file->Read(&list)) return FailedStep(kName);
    }
    for (TDWordSearch& search : wordSearches) {
      if (!search.Read(file)) return FailedStep(kName);
    }
    for (TDLetterSearch& search : letterSearches) {
      if (!search.Read(file)) return FailedStep(kName);
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// IndicatorExpression, IndicatorRule, Indicator.

bool IndicatorExpression::Write(MemoryFile* file) const {
  constexpr const char16_t* kName = u"IndicatorExpression::Write";
  if (!file->PutByte(kVersion)) return FailedStep(kName);
  if (!field.Write(file)) return FailedStep(kName);
  if (!method.Write(file)) return FailedStep(kName);
  if (!value.Write(file)) return FailedStep(kName);
  return true;
}

bool IndicatorExpression::Read(MemoryFile* file) {
  constexpr const char16_t* kName = u"IndicatorExpression::Read";
  if (!GetVersion(file, kVersion, kName)) return false;
  if (!field.Read(file)) return FailedStep(kName);
  if (!method.Read(file)) return FailedStep(kName);
  if (!value.Read(file)) return FailedStep(kName);
  return true;
}

bool IndicatorRule::Write(MemoryFile* file) const {
  constexpr const char16_t* kName = u"IndicatorRule::Write";
  return Guarded([&] {
    if (!file->PutByte(kVersion)) return FailedStep(kName);
    if (!PutLowByte(file, operatorId)) return FailedStep(kName);
    if (!WriteVectorClass(file, expressions)) return FailedStep(kName);
    if (!file->PutInt32(tdPriority)) return FailedStep(kName);
    if (!category.Write(file)) return FailedStep(kName);
    return true;
  });
}

bool IndicatorRule::Read(MemoryFile* file) {
  constexpr const char16_t* kName = u"IndicatorRule::Read";
  return Guarded([&] {
    if (!GetVersion(file, kVersion, kName)) return false;
    if (!GetByteField(file, &operatorId)) return FailedStep(kName);
    if (!ReadVectorClass(file, &expressions)) return FailedStep(kName);
    if (!file->GetInt32(&tdPriority)) return FailedStep(kName);
    if (!category.Read(file)) return FailedStep(kName);
    return true;
  });
}

bool Indicator::Write(MemoryFile* file) const {
  constexpr const char16_t* kName = u"Indicator::Write";
  if (!file->PutByte(kVersion)) return FailedStep(kName);
  if (!onWeight.Write(file)) return FailedStep(kName);
  if (!offWeight.Write(file)) return FailedStep(kName);
  if (!rule.Write(file)) return FailedStep(kName);
  return true;
}

bool Indicator::Read(MemoryFile* file) {
  constexpr const char16_t* kName = u"Indicator::Read";
  if (!GetVersion(file, kVersion, kName)) return false;
  if (!onWeight.Read(file)) return FailedStep(kName);
  if (!offWeight.Read(file)) return FailedStep(kName);
  if (!rule.Read(file)) return FailedStep(kName);
  return true;
}

// ---------------------------------------------------------------------------
// IndicatorsData.

IndicatorsData::~IndicatorsData() {
  std::lock_guard<std::mutex> guard(lock_);
  indicators_.clear();
}

bool IndicatorsData::Write(MemoryFile* file) const {
  constexpr const char16_t* kName = u"IndicatorsData::Write";
  std::lock_guard<std::mutex> guard(lock_);
  return Guarded([&] {
    if (!file->PutByte(kVersion)) return FailedStep(kName);
    if (!WriteVectorClass(file, indicators_)) return FailedStep(kName);
    return true;
  });
}

bool IndicatorsData::Read(MemoryFile* file) {
  constexpr const char16_t* kName = u"IndicatorsData::Read";
  std::lock_guard<std::mutex> guard(lock_);
  ExecutionTimer timer(u"Loading IndicatorsData");
  return Guarded([&] {
    if (!GetVersion(file, kVersion, kName)) return false;
    if (!ReadVectorClass(file, &indicators_)) return FailedStep(kName);
    return true;
  });
}

void IndicatorsData::Append(std::unique_ptr<Indicator> indicator) {
  if (!indicator) return;
  std::lock_guard<std::mutex> guard(lock_);
  indicators_.push_back(std::move(indicator));
}

size_t IndicatorsData::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return indicators_.size();
}

}  // namespace vela
