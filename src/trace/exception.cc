/*
 * Turns the exception being handled into a filled record and an error trace. CatchExceptions
 * decides whether to stop an exception; RecordCurrentException then rethrows it to learn its type,
 * fills the record, and passes the record's summary and detail texts to ReportException.
 */
#include "trace/exception.h"

#include <cstdio>

#include "platform/unicode.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela::trace {

namespace {
constexpr uint16_t kExceptionReportMessage = 12;

void Fill(ExceptionRecord* r, ExceptionKind kind, const char16_t* name) {
  r->SetKind(static_cast<uint32_t>(kind));
  r->SetName(name);
}
}  // namespace

void ThrowResultCode(int32_t code) { throw ResultCodeException{code}; }

std::u16string ExceptionRecord::SummaryText() const {
  std::u16string s = name_.empty() ? u"exception" : name_;
  s += u" in ";
  s += sourceFile_;
  s += u"(";
  s += platform::Utf8ToUtf16(std::to_string(line_));
  s += u")";
  return s;
}

std::u16string ExceptionRecord::DetailText() const {
  // Presence decides, not content: a message that is set but empty still wins over the code text.
  if (message_) return MessageText();
  if (codeText_) return *codeText_;
  return name_;
}

std::u16string ExceptionRecord::MessageText() const {
  return message_ ? platform::Utf8ToUtf16(*message_) : std::u16string();
}

void ReportException(const std::u16string& summary, const std::u16string& detail) {
  Error(ids::kExceptionReport, kExceptionReportMessage, summary, detail);
}

void RecordCurrentException(ExceptionRecord* record, const char16_t* sourceModule, uint32_t line,
                            CatchSet set) {
  // Most specific first, as the catch blocks of a site are ordered.
  try {
    // Needs an exception in flight: outside a handler this rethrow ends the process through
    // std::terminate.
    throw;
  } catch (const std::bad_alloc& e) {
    Fill(record, ExceptionKind::kBadAlloc, u"std::bad_alloc");
    record->SetMessage(e.what());
  } catch (const ResultCodeException& e) {
    Fill(record, ExceptionKind::kResultCode, u"CAtlException");
    char buffer[16];
    // The cast prints the bit pattern of a negative code: -2147024882 becomes "0x8007000E", ten
    // characters that fit the buffer.
    int n = std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(e.code));
    if (n > 0 && n < static_cast<int>(sizeof buffer)) record->SetCodeText(platform::Utf8ToUtf16(buffer));
  } catch (const std::bad_exception& e) {
    Fill(record, ExceptionKind::kBadException, u"std::bad_exception");
    record->SetMessage(e.what());
  } catch (const std::exception& e) {
    Fill(record, ExceptionKind::kStdException, u"std::exception");
    record->SetMessage(e.what());
  }
  (void)set;
  // A null module becomes empty text, since a string cannot be built from a null pointer.
  record->SetSourceFile(sourceModule != nullptr ? sourceModule : u"");
  record->SetLine(line);
  ReportException(record->SummaryText(), record->DetailText());
}

}  // namespace vela::trace
