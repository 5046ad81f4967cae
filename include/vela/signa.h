// The definitions library ("Signa", SignaDCD) and its session callback
// (SgKpCbk): the identifiers, the definitions object's interface and the
// library's own result codes.
//
// The definitions object of component "WebProtectionDefs" knows the
// definitions directory (the environment's WEBPROTECTIONDEFS) and the
// version of the definitions the product switched to last, which it keeps in
// the settings store. The directory holds, beside the rule sources, the
// catalog "defs.ccs": one "key=value" per line, with "date=YYYYMMDD" (a
// calendar date) and "revision=N" (decimal, 32-bit) each exactly once; other
// keys are ignored, a line "\r\n"-terminated is accepted, empty lines are
// skipped, and a catalog beyond 64 KiB is malformed.
//
// Operations return true on success. A failing operation returns false and
// sets the result that GetLastResult reports (a success leaves it as it
// was). Before InitBase succeeded every operation but GetLastResult and
// ResultToText fails with kSignaNotInitialised. One object belongs to one
// thread at a time.
#ifndef VELA_SIGNA_H_
#define VELA_SIGNA_H_

#include <cstdint>

#include "vela/component.h"

namespace vela {

// Class and interface identifier of the definitions object (the same value).
inline constexpr Guid kSignaClassId = MakeGuid("FD4AC4B2-9305-4A2A-A47B-2A7603083611");
// Class of the session callback of SgKpCbk (interface: kSessionEventSinkId).
inline constexpr Guid kSignaSessionSinkClassId = MakeGuid("73D8F7DB-5990-4EDF-945E-53047F1A8230");

// The one component the library manages.
inline constexpr char16_t kSignaComponent[] = u"WebProtectionDefs";
// The catalog of a definitions directory.
inline constexpr char kSignaCatalogName[] = "defs.ccs";
// Where the version switched to is kept: the settings key and its values
// (the date as the number YYYYMMDD, the revision).
inline constexpr char16_t kSignaSettingsKey[] = u"Dynamic\\Vela\\Settings\\Signa\\WebProtectionDefs";
inline constexpr char16_t kSignaDateValue[] = u"DefsDate";
inline constexpr char16_t kSignaRevisionValue[] = u"DefsRevision";

// Capacities the product passes.
inline constexpr uint32_t kSignaResultTextChars = 256;
inline constexpr uint32_t kSignaDefsPathChars = 520;

// Results of the library (GetLastResult): 0 for none, else 0xE053xxxx.
enum SignaResult : uint32_t {
  kSignaOk = 0,
  kSignaNotInitialised = 0xE0530001,     // InitBase has not succeeded
  kSignaUnknownComponent = 0xE0530002,   // a component other than "WebProtectionDefs"
  kSignaNoDefsDirectory = 0xE0530003,    // WEBPROTECTIONDEFS unset, empty, or no directory
  kSignaAppNotInitialised = 0xE0530004,  // InitWindowsApp has not succeeded
  kSignaCatalogMissing = 0xE0530005,     // no "defs.ccs", no regular file, or unreadable
  kSignaCatalogMalformed = 0xE0530006,   // "defs.ccs" lacks a valid date or revision
  kSignaCatalogNotAuthentic = 0xE0530007,  // the check is on and "defs.ccs" fails it
  kSignaStoreFailure = 0xE0530008,       // the settings store cannot be had, read or written
  kSignaNoVersion = 0xE0530009,          // no definitions were ever switched to
  kSignaBufferTooSmall = 0xE053000A,     // the text does not fit the caller's buffer
  kSignaInvalidArgument = 0xE053000B,    // a null pointer or a zero capacity
  kSignaUnknownResult = 0xE053000C,      // ResultToText of a code the library does not know
  kSignaOutOfMemory = 0xE053000D,
};

// The definitions object; the slots are the library's table.
class ISignaDefinitions : public IUnknownBase {
 public:
  // Opens the product side: the settings store and the version switched to
  // last. `component` must be the one of InitBase.
  virtual bool InitWindowsApp(const char16_t* component) = 0;
  // The text naming `result`, zero-terminated, into `buffer` of `capacity`
  // characters. False for an unknown code or a buffer too small.
  virtual bool ResultToText(uint32_t result, char16_t* buffer, uint32_t capacity) = 0;
  // Reads the catalog; when its (date, revision) is later than the version
  // switched to last (or none was), records it as the version switched to
  // and sets *newer. *newer is false when nothing changed or on failure.
  // Needs InitWindowsApp.
  virtual bool UseNewestDefs(bool* newer) = 0;
  // The version switched to; kSignaNoVersion before the first switch.
  // Needs InitWindowsApp.
  virtual bool GetDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision) = 0;
  // The current definitions directory into `buffer` of `capacity`
  // characters: zero-terminated when shorter than `capacity`, filling the
  // buffer without a zero when exactly `capacity` long; longer:
  // kSignaBufferTooSmall, buffer untouched.
  virtual bool GetCurrentDefs(char16_t* buffer, uint32_t capacity) = 0;
  virtual uint32_t GetLastResult() = 0;
  // With the check on, UseNewestDefs accepts only a catalog that is a
  // regular file owned by root or the running user and writable by nobody
  // else, as the product's own files are. Off until turned on.
  virtual bool SetDoAuthenticationCheck(bool check) = 0;
  // Binds the object to `component` ("WebProtectionDefs") and its
  // definitions directory.
  virtual bool InitBase(const char16_t* component) = 0;

 protected:
  ~ISignaDefinitions() = default;
};

}  // namespace vela

#endif  // VELA_SIGNA_H_
