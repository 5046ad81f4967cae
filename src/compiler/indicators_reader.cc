#include "compiler/indicators_reader.h"

#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "text/string_utilities.h"

namespace vela {

namespace {

// The reader's state between lines: what is being built and not yet handed on.
class IndicatorsReader {
 public:
  explicit IndicatorsReader(IndicatorsData* data) : data_(data) {}

  // False when the line's value can never be stored: the reading stops, and
  // error() says why.
  bool Line(std::string_view tag, std::string_view value) {
    HandleLine(tag, value);
    if (!expression_) return true;
    const std::u16string why = expression_->value.AddError();
    if (why.empty()) return true;
    error_ = "the words of an expression's value: " + WideToUtf8(why);
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  void HandleLine(std::string_view tag, std::string_view value) {
    if (tag == "<indicator>") return NewIndicator();
    if (tag == "<expression>") return NewExpression();
    if (tag == "</expression>") return EndExpression();
    if (tag == "</indicator>") return EndIndicator();
    if (value.empty()) return;
    if (indicator_) {
      if (tag == "<onweight>") return SetWeight(&indicator_->onWeight, value);
      if (tag == "<offweight>") return SetWeight(&indicator_->offWeight, value);
      if (tag == "<tdpriority>") {
        indicator_->rule.tdPriority = ParseInteger(value);
        return;
      }
      if (tag == "<category>") return SetNumber(&indicator_->rule.category.value, value);
      if (tag == "<operatorid>") return SetNumber(&indicator_->rule.operatorId, value);
    }
    if (expression_) {
      if (tag == "<fieldid>") return SetNumber(&expression_->field.id, value);
      if (tag == "<methodid>") return SetNumber(&expression_->method.id, value);
      if (tag == "<valuetype>") {
        SetNumber(&expression_->value.valueType, value);
        expression_->value.valueTypeSet = true;
        return;
      }
      if (tag == "<value>") {
        // LowerWide of the decoded value, folded in place. The result only
        // says that an exception was stopped and reported. The searches are
        // built once, when the expression is complete.
        DecodeTagValue(value, &decoded_);
        for (char16_t& c : decoded_) {
          if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        }
        expression_->value.AddValue(decoded_);
        return;
      }
    }
  }

  static void SetWeight(Weight* weight, std::string_view value) {
    weight->value = static_cast<float>(ParseDecimal(value));
  }
  static void SetNumber(uint32_t* field, std::string_view value) {
    *field = static_cast<uint32_t>(ParseInteger(value));
  }

  // A failed allocation leaves no current object, so the field tags that
  // follow are ignored until the next opening tag.
  void NewIndicator() {
    indicator_.reset();
    indicator_.reset(new (std::nothrow) Indicator());
  }
  void NewExpression() {
    expression_.reset();
    expression_.reset(new (std::nothrow) IndicatorExpression());
  }

  // An expression outside any indicator stays current.
  void EndExpression() {
    if (!indicator_ || !expression_) return;
    expression_->value.BuildSearches();
    indicator_->rule.expressions.push_back(std::move(expression_));
  }

  void EndIndicator() {
    if (!indicator_) return;
    data_->Append(std::move(indicator_));
  }

  IndicatorsData* data_;
  std::unique_ptr<Indicator> indicator_;
  std::unique_ptr<IndicatorExpression> expression_;
  std::string error_;
  std::u16string decoded_;  // the value being handed on
};

}  // namespace

bool ReadIndicatorsSource(ReaderContext* context, const char* buffer, size_t size,
                          IndicatorsData* data) {
  if (buffer == nullptr || context == nullptr || data == nullptr) return false;
  SplitLines(&context->lines, buffer, size);
  IndicatorsReader reader(data);
  TagLineWalk walk(context->lines);
  while (walk.Next()) {
    if (!reader.Line(walk.tag(), walk.value())) {
      context->StopAt(reader.error());
      return false;
    }
  }
  // Whatever is unfinished is dropped with the reader.
  return true;
}

}  // namespace vela
