// The form-data file: a second component that the update engine delivers to
// this library, installed as "%APPDATA%/Vela/FormData.dat" (the platform's
// separator) with a ".bak" copy of the previous file beside it, and whose
// version the engine is told at the start of each session under the value
// name "RulesVer".
//
// OnFormDataEvent looks at every session event before the handler's own
// handling. Event 11 (of any component) reports the installed file's
// version; it never fails the event. An event of the form-data component is
// handled here; event 12 of it installs the delivered file.
//
// The delivered file is installed by copying it into a temporary file beside
// the destination ("FormDataXXXXXX.tmp"), flushing that to the disk and
// renaming it over "FormData.dat" in one step: a reader sees the old file or
// the new one, never a partial one. A failed install leaves the old file as
// it was and removes its temporary file; the temporary files of installs that
// were cut off (a kill, a crash) are removed at the start of the next
// install, those last changed before it began.
//
// Runs on the caller's thread. Traces: message identifier trace::ids::kFormData;
// exception reports name the source module "WAXDataHandler".
#ifndef VELA_DATAHANDLER_FORM_DATA_H_
#define VELA_DATAHANDLER_FORM_DATA_H_

#include <cstdint>
#include <functional>
#include <string>

#include "vela/result.h"
#include "vela/value_bag.h"

namespace vela {

inline constexpr char16_t kFormDataComponentId[] = u"{FF3D8359-103B-1175-AD36-D479E4BBE107}";
inline constexpr char16_t kFormDataVersionName[] = u"RulesVer";
inline constexpr char16_t kFormDataDirVariable[] = u"%APPDATA%";
inline constexpr char kFormDataFolder[] = "Vela";
inline constexpr char kFormDataFileName[] = "FormData.dat";
inline constexpr char16_t kFormDataBackupSuffix[] = u".bak";
inline constexpr char kFormDataTempPrefix[] = "FormData";
inline constexpr char kFormDataTempSuffix[] = ".tmp";
// The version: 8 bytes at this offset, little-endian, top four bits cleared.
inline constexpr uint64_t kFormDataVersionOffset = 20;
inline constexpr uint64_t kFormDataVersionMask = 0x0FFFFFFFFFFFFFFFull;
// The status of an event 12 for which there is no form-data path.
inline constexpr Result kEPathNotFound = ResultCode(0x80070003);
// Pause before the second attempt of a copy.
inline constexpr uint32_t kFormDataRetryMs = 200;
// The exception reports of GetSessionString carry this line.
inline constexpr uint32_t kSessionStringCatchLine = 197;

// Message numbers of the traces (module trace::ids::kFormData).
namespace form_data_trace {
inline constexpr uint16_t kEnter = 10;             // information (code)
inline constexpr uint16_t kBadArguments = 11;      // warning: event or `handled` missing
inline constexpr uint16_t kNoCallback = 12;        // information: no ISessionCallback under key 125
inline constexpr uint16_t kNoSessionNumber = 13;   // information: no number under key 126
inline constexpr uint16_t kNoVersionFile = 14;     // information (path, or none): nothing installed
inline constexpr uint16_t kNotOpened = 15;         // error (system error, path)
inline constexpr uint16_t kVersionRead = 16;       // information (64-bit version)
inline constexpr uint16_t kVersionNotSet = 17;     // error (status of SetProductValue)
inline constexpr uint16_t kVersionReported = 18;   // information (session number, 64-bit version)
inline constexpr uint16_t kOtherComponent = 20;    // information (component text; empty when unread)
inline constexpr uint16_t kHandledOnly = 21;       // information (code): handled, nothing to install
inline constexpr uint16_t kNoDelivered = 22;       // warning: no delivered-file path under key 112
inline constexpr uint16_t kNotInstalledYet = 23;   // warning (path): no form-data file there yet
inline constexpr uint16_t kNotExpanded = 24;       // warning: "%APPDATA%" could not be expanded
inline constexpr uint16_t kNoPath = 25;            // error: no form-data path
inline constexpr uint16_t kNoBackupPath = 26;      // error (path): no backup path derived
inline constexpr uint16_t kBackupFailed = 27;      // error (path, backup path, system error)
inline constexpr uint16_t kBackedUp = 28;          // information (backup path)
inline constexpr uint16_t kCopyFailed = 29;        // error (delivered path, path, system error)
inline constexpr uint16_t kInstalled = 30;         // information (delivered path, path)
inline constexpr uint16_t kAttributesFailed = 31;  // warning (path, system error)
inline constexpr uint16_t kTempLeft = 32;          // error (temporary path, system error)
inline constexpr uint16_t kNotFlushed = 33;        // warning (directory, system error)
inline constexpr uint16_t kSessionString = 34;     // warning (exception text)
inline constexpr uint16_t kLeave = 35;             // information (status)
inline constexpr uint16_t kStaleRemoved = 36;      // information (path): an earlier install's temporary file
inline constexpr uint16_t kStaleKept = 37;         // warning (path, system error)
}  // namespace form_data_trace

// Points at which a test may act on an install in progress.
struct FormDataHooks {
  // Called with the temporary file's path once the delivered bytes are in
  // it and flushed, before the rename; false fails that attempt.
  std::function<bool(const std::string& tempPath)> beforeRename;
};

// Offers session event `code` to the form-data component. *handled says
// whether the event was this component's (the caller then returns the
// status and does nothing else with the event).
//   0           done, or nothing to do
//   0x80070057  `event` or `handled` is null (*handled false when given)
//   0x80070003  no form-data path ("%APPDATA%" not expanded); 0xA0100000
//               stored under key 100 of the event
//   0x80004005  the delivered file could not be put in place (two attempts
//               200 ms apart); 0xA0100000 under key 100
// After a successful install 0x20100001 is stored under key 900. The
// installed file is read-only afterwards, whatever the outcome.
Result OnFormDataEvent(uint32_t code, IValueBag* event, bool* handled);
Result OnFormDataEvent(uint32_t code, IValueBag* event, bool* handled, const FormDataHooks& hooks);

// The text under `key` of `event` into *text, cut at its first 0
// character. False when there is no text there, the container refuses the
// copy (a reported length of -1 leaves no room even for the terminating
// zero), or storage for it runs out (reported with the source module
// "WAXDataHandler" and line 197, then a warning trace). A reported length
// below -1 or of 0x7FFFFFFF or more names no text that could be copied:
// true, *text left as it was. *text changes only on a successful copy.
bool GetSessionString(IValueBag* event, uint32_t key, std::u16string* text);

// "%APPDATA%" expanded, joined with "Vela" and "FormData.dat" (UTF-8);
// empty when the expansion fails.
std::string FormDataPath();

}  // namespace vela

#endif  // VELA_DATAHANDLER_FORM_DATA_H_
