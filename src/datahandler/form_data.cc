#include "datahandler/form_data.h"

#include <cctype>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"
#include "vela/session.h"

namespace vela {

namespace {

namespace ft = form_data_trace;
const Guid& kId = trace::ids::kFormData;
constexpr char16_t kSourceModule[] = u"WAXDataHandler";
constexpr size_t kVersionBytes = 8;
// Lengths from here on are not taken for texts.
constexpr int64_t kUnreadableLength = 0x7FFFFFFF;

std::u16string Wide(const std::string& narrow) { return platform::Utf8ToUtf16(narrow); }
std::string Narrow(std::u16string_view wide) { return platform::Utf16ToUtf8(wide); }

char16_t FoldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

Result Leave(Result status) {
  trace::Info(kId, ft::kLeave, status);
  return status;
}

// --- The version report ---

// The 60-bit version of the file at `path`; a file that ends early keeps the
// bytes it had. False (traced) when the file cannot be opened or positioned.
bool ReadFormDataVersion(const std::string& path, uint64_t* version) {
  platform::File file;
  if (!file.Open(path, platform::OpenMode::kRead).ok() || !file.Seek(kFormDataVersionOffset).ok()) {
    trace::Error(kId, ft::kNotOpened, platform::LastError(), path);
    return false;
  }
  uint64_t value = 0;
  for (size_t i = 0; i < kVersionBytes; ++i) {
    uint8_t byte = 0;
    size_t got = 0;
    if (!file.Read(&byte, 1, &got).ok() || got != 1) break;
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  value &= kFormDataVersionMask;
  trace::Info(kId, ft::kVersionRead, value);
  *version = value;
  return true;
}

// The engine's callback of the session, from the object under key 125.
RefPtr<ISessionCallback> SessionCallbackOf(IValueBag* event) {
  RefPtr<ISessionCallback> callback;
  RefPtr<IUnknownBase> object;
  if (!event->GetObject(kSessionCallbackKey, object.Put()) || !object) return callback;
  if (Failed(object->QueryInterface(kSessionCallbackInterfaceId, callback.PutVoid()))) callback.Reset();
  return callback;
}

// Tells the engine the installed file's version. Every failure only ends
// the report.
void ReportVersion(IValueBag* event) {
  RefPtr<ISessionCallback> callback = SessionCallbackOf(event);
  if (!callback) {
    trace::Info(kId, ft::kNoCallback);
    return;
  }
  uint32_t sessionNumber = 0;
  if (!event->GetNumber(kSessionNumberKey, &sessionNumber)) {
    trace::Info(kId, ft::kNoSessionNumber);
    return;
  }
  const std::string path = FormDataPath();
  if (path.empty() || !platform::Exists(path)) {
    trace::Info(kId, ft::kNoVersionFile, path);
    return;
  }
  uint64_t version = 0;
  if (!ReadFormDataVersion(path, &version)) return;
  const Result r =
      callback->SetProductValue(sessionNumber, kFormDataComponentId, kFormDataVersionName, version);
  if (Failed(r)) {
    trace::Error(kId, ft::kVersionNotSet, r);
  } else {
    trace::Info(kId, ft::kVersionReported, sessionNumber, version);
  }
}

// --- The install ---

// One attempt of a copy: true, or false with the system error of the
// failing step in *error.
using CopyAttempt = bool (*)(const std::string& from, const std::string& to, const FormDataHooks& hooks,
                             int* error);

bool Fail(int* error) {
  *error = platform::LastError();
  return false;
}

bool PlainCopy(const std::string& from, const std::string& to, const FormDataHooks&, int* error) {
  return platform::CopyFile(from, to).ok() || Fail(error);
}

// A temporary file that is removed unless it was put in place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (path_.empty() || platform::DeleteFile(path_).ok()) return;
    trace::Error(kId, ft::kTempLeft, path_, platform::LastError());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void Forget() { path_.clear(); }

 private:
  std::string path_;
};

// The bytes of `in` into the file at `path`, flushed to the disk.
bool CopyFlushed(platform::File* in, const std::string& path) {
  platform::File out;
  if (!out.Open(path, platform::OpenMode::kWrite).ok()) return false;
  auto buffer = std::make_unique<char[]>(65536);
  for (;;) {
    size_t got = 0;
    if (!in->Read(buffer.get(), 65536, &got).ok()) return false;
    if (got == 0) break;
    if (!out.Write(buffer.get(), got).ok()) return false;
  }
  return out.Flush().ok();
}

// Copies `from` to a temporary file beside `to`, flushes it and renames it
// over `to`: `to` is never a partial file, and a failure leaves it as it was.
bool DurableCopy(const std::string& from, const std::string& to, const FormDataHooks& hooks, int* error) {
  platform::File in;
  if (!in.Open(from, platform::OpenMode::kRead).ok()) return Fail(error);
  const std::string dir = platform::DirName(to);
  std::string tempPath;
  if (!platform::CreateTempFile(dir, kFormDataTempPrefix, kFormDataTempSuffix, &tempPath).ok()) {
    return Fail(error);
  }
  TempFile temp(tempPath);
  // A temporary file is the owner's alone; the installed one is readable
  // as the delivered one was, by the product's processes of every user.
  if (!platform::CopyPermissions(from, tempPath)) return Fail(error);
  if (!CopyFlushed(&in, tempPath)) return Fail(error);
  if (hooks.beforeRename && !hooks.beforeRename(tempPath)) return Fail(error);
  if (!platform::ReplaceFile(tempPath, to).ok()) return Fail(error);
  temp.Forget();
  // The new file is in place either way; a failed flush only leaves the
  // rename to the system's own write-back.
  if (!platform::SyncDirectory(dir).ok()) trace::Warning(kId, ft::kNotFlushed, dir, platform::LastError());
  return true;
}

// Two attempts 200 ms apart; each failure traced with both paths and the
// system error when `traceEach`, else only the last.
bool CopyWithRetry(CopyAttempt attempt, const std::string& from, const std::string& to,
                   const FormDataHooks& hooks, uint16_t failure, bool traceEach) {
  int error = 0;
  if (attempt(from, to, hooks, &error)) return true;
  if (traceEach) trace::Error(kId, failure, from, to, error);
  platform::Sleep(kFormDataRetryMs);
  if (attempt(from, to, hooks, &error)) return true;
  trace::Error(kId, failure, from, to, error);
  return false;
}

// Copies the installed file to its ".bak" path, replacing an older backup.
// A failure is traced and does not stop the install.
void BackUp(const std::string& path) {
  std::u16string derived;
  if (!DerivePath(Wide(path), &derived) || derived.empty()) {
    trace::Error(kId, ft::kNoBackupPath, path);
    return;
  }
  const std::string backup = Narrow(derived + kFormDataBackupSuffix);
  if (CopyWithRetry(PlainCopy, path, backup, FormDataHooks{}, ft::kBackupFailed, false)) {
    trace::Info(kId, ft::kBackedUp, backup);
  }
}

void SetReadOnlyIfFile(const std::string& path, bool readOnly) {
  if (!platform::IsRegularFile(path)) return;
  if (!platform::SetReadOnly(path, readOnly)) {
    trace::Warning(kId, ft::kAttributesFailed, path, platform::LastError());
  }
}

// "FormDataXXXXXX.tmp", as CreateTempFile makes it.
bool IsTempName(const std::string& name) {
  const std::string prefix = kFormDataTempPrefix;
  const std::string suffix = kFormDataTempSuffix;
  constexpr size_t kUnique = 6;
  if (name.size() != prefix.size() + kUnique + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = prefix.size(); i < prefix.size() + kUnique; ++i) {
    if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
  }
  return true;
}

// Removes the temporary files in `dir` of installs that ended before
// putting theirs in place (a kill, a crash): those last changed before
// `start`, the beginning of this install; one still at work keeps changing
// its own.
void RemoveStaleTempFiles(const std::string& dir, int64_t start) {
  std::vector<std::string> names;
  if (!platform::ListDirectory(dir, &names).ok()) return;
  for (const std::string& name : names) {
    const std::string path = platform::JoinPath(dir, name);
    int64_t changed = 0;
    if (!IsTempName(name) || platform::IsSymbolicLink(path) || !platform::IsRegularFile(path) ||
        !platform::ModificationTime(path, &changed) || changed >= start) {
      continue;
    }
    if (platform::DeleteFile(path).ok()) {
      trace::Info(kId, ft::kStaleRemoved, path);
    } else {
      trace::Warning(kId, ft::kStaleKept, path, platform::LastError());
    }
  }
}

// Event 12 of the form-data component.
Result InstallDelivered(IValueBag* event, const FormDataHooks& hooks) {
  const int64_t start = platform::WallClockSeconds();
  // The delivered file; an event without one installs nothing.
  std::u16string delivered;
  if (!GetSessionString(event, kDeliveredFileKey, &delivered)) {
    trace::Warning(kId, ft::kNoDelivered);
    return kOk;
  }

  // Where it goes.
  const std::string path = FormDataPath();
  if (path.empty()) {
    trace::Warning(kId, ft::kNotExpanded);
    trace::Error(kId, ft::kNoPath);
    event->SetNumber(kInstallFailedKey, kInstallFailedValue);
    return kEPathNotFound;
  }
  RemoveStaleTempFiles(platform::DirName(path), start);
  const bool installed = platform::Exists(path);
  if (!installed) trace::Warning(kId, ft::kNotInstalledYet, path);

  // The former file is kept as the backup, and made writable again.
  if (installed) BackUp(path);
  SetReadOnlyIfFile(path, false);

  // The delivered file in its place; read-only again whatever came of it.
  Result status = kOk;
  if (CopyWithRetry(DurableCopy, Narrow(delivered), path, hooks, ft::kCopyFailed, true)) {
    trace::Info(kId, ft::kInstalled, delivered, path);
    event->SetNumber(kInstallDoneKey, kInstallDoneValue);
  } else {
    event->SetNumber(kInstallFailedKey, kInstallFailedValue);
    status = kEFail;
  }
  SetReadOnlyIfFile(path, true);
  return status;
}

}  // namespace

std::string FormDataPath() {
  std::u16string expanded;
  if (!ExpandPathVariable(kFormDataDirVariable, &expanded) || expanded.empty()) return std::string();
  return platform::JoinPath(platform::JoinPath(Narrow(expanded), kFormDataFolder), kFormDataFileName);
}

bool GetSessionString(IValueBag* event, uint32_t key, std::u16string* text) {
  if (event == nullptr || text == nullptr) return false;
  int64_t length = 0;
  if (!event->GetStringLength(key, &length)) return false;
  // No text is that long: nothing to copy, and nothing to fail.
  if (length < -1 || length >= kUnreadableLength) return true;
  // Room for the text and its terminating zero; a length of -1 leaves none.
  const uint32_t room = static_cast<uint32_t>(length + 1);
  if (room == 0) return false;

  bool copied = false;
  trace::ExceptionRecord record;
  try {
    std::unique_ptr<char16_t[]> buffer(new char16_t[room]);
    if (event->GetString(key, buffer.get(), room)) {
      const std::u16string_view got(buffer.get(), room);
      *text = std::u16string(got.substr(0, got.find(u'\0')));
      copied = true;
    }
  } catch (const std::bad_alloc&) {
    trace::RecordCurrentException(&record, kSourceModule, kSessionStringCatchLine, trace::CatchSet::kBasic);
  } catch (const trace::ResultCodeException&) {
    trace::RecordCurrentException(&record, kSourceModule, kSessionStringCatchLine, trace::CatchSet::kBasic);
  }
  if (record.kind()) {
    trace::Warning(kId, ft::kSessionString, record.DetailText());
    return false;
  }
  return copied;
}

Result OnFormDataEvent(uint32_t code, IValueBag* event, bool* handled) {
  return OnFormDataEvent(code, event, handled, FormDataHooks{});
}

Result OnFormDataEvent(uint32_t code, IValueBag* event, bool* handled, const FormDataHooks& hooks) {
  trace::Info(kId, ft::kEnter, code);
  if (handled != nullptr) *handled = false;
  if (event == nullptr || handled == nullptr) {
    trace::Warning(kId, ft::kBadArguments);
    return Leave(kEInvalidArg);
  }

  // Every session start, whichever component it concerns.
  if (code == static_cast<uint32_t>(kEventSessionStart)) ReportVersion(event);

  std::u16string component;
  if (!GetSessionString(event, kComponentIdKey, &component) ||
      !EqualsIgnoringCase(component, kFormDataComponentId)) {
    trace::Info(kId, ft::kOtherComponent, component);
    return Leave(kOk);
  }
  *handled = true;
  if (code != static_cast<uint32_t>(kEventPreUpdate)) {
    trace::Info(kId, ft::kHandledOnly, code);
    return Leave(kOk);
  }
  return Leave(InstallDelivered(event, hooks));
}

}  // namespace vela
