// Exception reporting: the exception record, the result-code exception that
// text operations throw, and the catch convention as one helper.
//
// A function that can run out of memory keeps one ExceptionRecord for its
// body and runs the body through CatchExceptions, which stops the exception,
// fills the record (kind, name, message or code text, source module, line)
// and reports it as error trace 12 of the exception-report module.
#ifndef VELA_TRACE_EXCEPTION_H_
#define VELA_TRACE_EXCEPTION_H_

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <source_location>
#include <string>

namespace vela::trace {

enum class ExceptionKind : uint32_t {
  kStdException = 15,
  kBadException = 16,
  kBadAlloc = 19,
  kResultCode = 21,
};

// The result-code exception ("CAtlException" in reports). Not derived from
// std::exception: it carries one result code only.
struct ResultCodeException {
  int32_t code;
};

inline constexpr int32_t kThrowOutOfMemory = static_cast<int32_t>(0x8007000E);
inline constexpr int32_t kThrowInvalidArg = static_cast<int32_t>(0x80070057);
inline constexpr int32_t kThrowFail = static_cast<int32_t>(0x80004005);

[[noreturn]] void ThrowResultCode(int32_t code);

class ExceptionRecord {
 public:
  void SetKind(uint32_t kind) { kind_ = kind; }
  void SetName(std::u16string name) { name_ = std::move(name); }
  void SetMessage(std::string message) { message_ = std::move(message); }
  void SetCodeText(std::u16string codeText) { codeText_ = std::move(codeText); }
  void SetSourceFile(std::u16string sourceFile) { sourceFile_ = std::move(sourceFile); }
  void SetLine(uint32_t line) { line_ = line; }

  std::optional<uint32_t> kind() const { return kind_; }
  const std::u16string& name() const { return name_; }
  const std::optional<std::u16string>& codeText() const { return codeText_; }
  const std::u16string& sourceFile() const { return sourceFile_; }
  uint32_t line() const { return line_; }

  // "NAME in SOURCE(LINE)".
  std::u16string SummaryText() const;
  // The message, else the code text, else the name.
  std::u16string DetailText() const;
  bool HasMessage() const { return message_.has_value(); }
  std::u16string MessageText() const;

 private:
  std::optional<uint32_t> kind_;
  std::u16string name_;
  std::optional<std::string> message_;
  std::optional<std::u16string> codeText_;
  std::u16string sourceFile_;
  uint32_t line_ = 0;
};

// Error trace 12 of the exception-report module with the two texts.
void ReportException(const std::u16string& summary, const std::u16string& detail);

// Which exceptions a catch site stops: the handler's functions stop
// std::bad_alloc and the result-code exception; the database modules also
// std::bad_exception and std::exception.
enum class CatchSet { kBasic, kDatabase };

// Fills `record` for the exception being handled and reports it. Call only
// inside a catch block.
void RecordCurrentException(ExceptionRecord* record, const char16_t* sourceModule, uint32_t line,
                            CatchSet set);

// Runs `body`; a stopped exception fills `record`, is reported, and gives
// false. Exceptions outside the set propagate.
template <typename Body>
bool CatchExceptions(ExceptionRecord* record, const char16_t* sourceModule, CatchSet set,
                     Body&& body, std::source_location where = std::source_location::current()) {
  try {
    body();
    return true;
  } catch (const std::bad_alloc&) {
    RecordCurrentException(record, sourceModule, where.line(), set);
  } catch (const ResultCodeException&) {
    RecordCurrentException(record, sourceModule, where.line(), set);
  } catch (const std::bad_exception&) {
    if (set != CatchSet::kDatabase) throw;
    RecordCurrentException(record, sourceModule, where.line(), set);
  } catch (const std::exception&) {
    if (set != CatchSet::kDatabase) throw;
    RecordCurrentException(record, sourceModule, where.line(), set);
  }
  return false;
}

}  // namespace vela::trace

#endif  // VELA_TRACE_EXCEPTION_H_
