// SignaDCD: the definitions library. One object of class kSignaClassId
// manages the definitions of "WebProtectionDefs": the directory named by
// WEBPROTECTIONDEFS, whose catalog "defs.ccs" says which version it holds,
// and the version the product switched to last, kept in the settings store
// (bkSet) under kSignaSettingsKey so that it outlives the process.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "component/class_factory.h"
#include "component/component_object.h"
#include "component/ref_ptr.h"
#include "component/settings_store.h"
#include "defs_catalog.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "vela/export.h"
#include "vela/settings.h"
#include "vela/signa.h"

namespace vela {

namespace {

using signa::DefsVersion;

// Tracks which version of the definitions directory was last switched to and reports whether its
// catalog holds a later one. InitBase comes first and takes the directory from the environment;
// InitWindowsApp then opens the settings store. UseNewestDefs compares the catalog with the
// version on record and stores the catalog's version when it is later, and GetDefsDate reads that
// record back. Failing operations return false and leave a code for GetLastResult, which
// ResultToText turns into a sentence. The exported functions at the end hand out the class factory
// and the count of live objects.
constexpr char kDefsDirectoryVariable[] = "WEBPROTECTIONDEFS";

struct ResultText {
  SignaResult result;
  const char16_t* text;
};

// TextOf searches these rows from the top, so their order is free, but a result without a row is
// answered with kSignaUnknownResult. Each text must also fit, with its zero, in the
// kSignaResultTextChars buffers callers pass.
constexpr ResultText kResultTexts[] = {
    {kSignaOk, u"The operation succeeded."},
    {kSignaNotInitialised, u"The definitions library is not initialised: InitBase has not succeeded."},
    {kSignaUnknownComponent, u"The component is not one the definitions library manages (WebProtectionDefs)."},
    {kSignaNoDefsDirectory,
     u"The definitions directory is not known: WEBPROTECTIONDEFS is unset, empty or no directory."},
    {kSignaAppNotInitialised, u"The product side is not initialised: InitWindowsApp has not succeeded."},
    {kSignaCatalogMissing, u"The definitions catalog defs.ccs is missing, no regular file, or unreadable."},
    {kSignaCatalogMalformed,
     u"The definitions catalog defs.ccs is malformed: it needs date=YYYYMMDD and revision=N once each."},
    {kSignaCatalogNotAuthentic,
     u"The definitions catalog defs.ccs failed the authentication check: it must be a regular file "
     u"owned by root or the running user and writable by nobody else."},
    {kSignaStoreFailure, u"The settings store could not be opened, read or written."},
    {kSignaNoVersion, u"No definitions have been switched to yet."},
    {kSignaBufferTooSmall, u"The buffer is too small for the text."},
    {kSignaInvalidArgument, u"An argument is missing or invalid."},
    {kSignaUnknownResult, u"The result code is not one of the definitions library's."},
    {kSignaOutOfMemory, u"The definitions library ran out of memory."},
};

const char16_t* TextOf(uint32_t result) {
  for (const ResultText& row : kResultTexts) {
    if (row.result == result) return row.text;
  }
  return nullptr;
}

// Exact, case-sensitive comparison up to the terminating zero. Both pointers must be non-null,
// which is why the callers test their argument first.
bool SameText(const char16_t* a, const char16_t* b) { return std::u16string_view(a) == b; }

// The public operations forward to a Do... method through Guarded. Two members carry the progress
// of the set-up: initialised_ after InitBase and a non-null store_ after InitWindowsApp.
class SignaDefinitions final : public ComponentObject, public ISignaDefinitions {
 public:
  Result QueryInterface(const Guid& iid, void** out) override {
    // The class id doubles as the id of ISignaDefinitions, so a caller passes kSignaClassId both
    // to name the class and to ask for the interface.
    return AnswerInterface<ISignaDefinitions>(this, iid, {kBaseInterfaceId, kSignaClassId}, out);
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }

  bool InitWindowsApp(const char16_t* component) override {
    return Guarded([&] { return DoInitWindowsApp(component); });
  }
  bool ResultToText(uint32_t result, char16_t* buffer, uint32_t capacity) override {
    return Guarded([&] { return DoResultToText(result, buffer, capacity); });
  }
  bool UseNewestDefs(bool* newer) override {
    return Guarded([&] { return DoUseNewestDefs(newer); });
  }
  bool GetDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision) override {
    return Guarded([&] { return DoGetDefsDate(year, month, day, revision); });
  }
  bool GetCurrentDefs(char16_t* buffer, uint32_t capacity) override {
    return Guarded([&] { return DoGetCurrentDefs(buffer, capacity); });
  }
  // The code of the last failure, not of the last call: a success does not reset it, so it has
  // meaning only right after an operation returned false.
  uint32_t GetLastResult() override { return lastResult_; }
  // Takes effect at the next UseNewestDefs, which passes the flag to ReadCatalog. It runs without
  // Guarded because nothing in it allocates.
  bool SetDoAuthenticationCheck(bool check) override {
    if (!initialised_) return Fail(kSignaNotInitialised);
    authenticate_ = check;
    return true;
  }
  bool InitBase(const char16_t* component) override {
    return Guarded([&] { return DoInitBase(component); });
  }

 private:
  // Returns false in every case, so that "return Fail(code)" both records the reason and ends the
  // operation.
  bool Fail(SignaResult result) {
    lastResult_ = result;
    return false;
  }

  // Runs one operation; memory running out fails it instead of leaving the
  // module.
  template <typename Body>
  bool Guarded(Body&& body) {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return Fail(kSignaOutOfMemory);
    }
  }

  bool DoInitBase(const char16_t* component) {
    if (component == nullptr) return Fail(kSignaInvalidArgument);
    if (!SameText(component, kSignaComponent)) return Fail(kSignaUnknownComponent);
    const auto dir = platform::GetEnv(kDefsDirectoryVariable);
    // An unset variable, an empty one and a path that is no directory share one result. The
    // catalog itself is not looked at here; a missing one shows up in UseNewestDefs.
    if (!dir || dir->empty() || !platform::IsDirectory(*dir)) return Fail(kSignaNoDefsDirectory);
    // The copy may run out of memory, so the flag is set only after it: initialised_ then implies
    // a usable directory_.
    directory_ = *dir;
    initialised_ = true;
    return true;
  }

  bool DoInitWindowsApp(const char16_t* component) {
    if (!initialised_) return Fail(kSignaNotInitialised);
    if (component == nullptr) return Fail(kSignaInvalidArgument);
    if (!SameText(component, kSignaComponent)) return Fail(kSignaUnknownComponent);
    if (Failed(CreateSettingsStore(&store_)) || !store_) {
      // The other operations take a non-null store_ as proof that InitWindowsApp succeeded, so
      // every failure from here on must empty it again.
      store_.Reset();
      return Fail(kSignaStoreFailure);
    }
    // The store must answer before the product relies on it.
    bool known = false;
    DefsVersion version;
    // A trial read whose values are dropped. A store with no version on record yet passes, since
    // only a failing store makes this return false.
    if (!ReadSwitchedVersion(&known, &version)) {
      store_.Reset();
      return Fail(kSignaStoreFailure);
    }
    return true;
  }

  bool DoResultToText(uint32_t result, char16_t* buffer, uint32_t capacity) {
    // No check of initialised_: the texts must be available to explain why InitBase itself failed.
    // A failure here replaces the last result, so callers fetch the code before asking for its
    // text.
    if (buffer == nullptr || capacity == 0) return Fail(kSignaInvalidArgument);
    const char16_t* text = TextOf(result);
    if (text == nullptr) return Fail(kSignaUnknownResult);
    const size_t length = std::char_traits<char16_t>::length(text);
    // The capacity counts characters and must include the zero. The text of kSignaNoVersion has 41
    // characters and so needs 42; with less the buffer is left untouched.
    if (length + 1 > capacity) return Fail(kSignaBufferTooSmall);
    std::memcpy(buffer, text, (length + 1) * sizeof(char16_t));
    return true;
  }

  bool DoUseNewestDefs(bool* newer) {
    if (newer == nullptr) return Fail(kSignaInvalidArgument);
    *newer = false;
    if (!initialised_) return Fail(kSignaNotInitialised);
    if (!store_) return Fail(kSignaAppNotInitialised);
    DefsVersion catalog;
    // The catalog is read anew on each call, so an update of the directory is noticed without
    // another InitBase. ReadCatalog's own code becomes the last result.
    const SignaResult read = signa::ReadCatalog(directory_, authenticate_, &catalog);
    if (read != kSignaOk) return Fail(read);
    bool known = false;
    DefsVersion current;
    if (!ReadSwitchedVersion(&known, &current)) return Fail(kSignaStoreFailure);
    // With 20240320 revision 1 on record, a catalog of 20240319 revision 42 is not later and ends
    // here as a success with *newer false. Without a record any well-formed catalog counts as
    // newer.
    if (known && !signa::IsLater(catalog, current)) return true;
    // Newer only once the switch is on record.
    if (!WriteSwitchedVersion(catalog)) return Fail(kSignaStoreFailure);
    *newer = true;
    return true;
  }

  bool DoGetDefsDate(uint16_t* year, uint16_t* month, uint16_t* day, uint32_t* revision) {
    if (year == nullptr || month == nullptr || day == nullptr || revision == nullptr) {
      return Fail(kSignaInvalidArgument);
    }
    if (!initialised_) return Fail(kSignaNotInitialised);
    if (!store_) return Fail(kSignaAppNotInitialised);
    bool known = false;
    DefsVersion version;
    // The version comes from the store rather than from a member, so a fresh object sees switches
    // made by earlier ones. A stored 20240312 is split into 2024, 3 and 12. The four outputs are
    // written only on success.
    if (!ReadSwitchedVersion(&known, &version)) return Fail(kSignaStoreFailure);
    if (!known) return Fail(kSignaNoVersion);
    *year = version.Year();
    *month = version.Month();
    *day = version.Day();
    *revision = version.revision;
    return true;
  }

  bool DoGetCurrentDefs(char16_t* buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity == 0) return Fail(kSignaInvalidArgument);
    if (!initialised_) return Fail(kSignaNotInitialised);
    const std::u16string dir = platform::Utf8ToUtf16(directory_);
    // Unlike ResultToText, a path exactly as long as the buffer is accepted, and then no zero
    // follows it. For a path of 20 units, a capacity of 19 fails, 20 is filled completely and 21
    // leaves room for the zero.
    if (dir.size() > capacity) return Fail(kSignaBufferTooSmall);
    std::memcpy(buffer, dir.data(), dir.size() * sizeof(char16_t));
    if (dir.size() < capacity) buffer[dir.size()] = 0;
    return true;
  }

  // The version on record in the store; *known is false when there is none
  // (or only half of one, or a date that is no day). False when the store
  // fails.
  bool ReadSwitchedVersion(bool* known, DefsVersion* version) {
    RefPtr<ISettingsKey> key;
    if (Failed(store_->OpenKey(kSignaSettingsKey, key.Put())) || !key) return false;
    DefsVersion stored;
    const Result date = key->ReadNumber(kSignaDateValue, &stored.date);
    const Result revision = key->ReadNumber(kSignaRevisionValue, &stored.revision);
    for (Result r : {date, revision}) {
      // A missing value is a normal state, as before the first switch, and only makes *known
      // false. Any other failure means the store did not answer, and must not pass for "no
      // version", or UseNewestDefs would report a switch that is not new.
      if (Failed(r) && r != kFwValueMissing) return false;
    }
    *known = Succeeded(date) && Succeeded(revision) && signa::IsCalendarDate(stored.date);
    // The caller's version stays as it was when nothing usable is on record, so *known has to be
    // checked first.
    if (*known) *version = stored;
    return true;
  }

  // Both values in one transaction.
  bool WriteSwitchedVersion(const DefsVersion& version) {
    RefPtr<ISettingsKey> key;
    if (Failed(store_->OpenKey(kSignaSettingsKey, key.Put())) || !key) return false;
    // The chain stops at the first failure, so SaveKey is reached only when both numbers were
    // written.
    return Succeeded(key->WriteNumber(kSignaDateValue, version.date)) &&
           Succeeded(key->WriteNumber(kSignaRevisionValue, version.revision)) &&
           Succeeded(store_->SaveKey(key.get()));
  }

  uint32_t lastResult_ = kSignaOk;
  bool initialised_ = false;
  bool authenticate_ = false;
  std::string directory_;  // UTF-8
  RefPtr<ISettingsStore> store_;
};

}  // namespace

}  // namespace vela

// The module's entry point for creating objects: it passes on the requested class id together with
// the one id this library serves.
VELA_EXPORT vela::Result GetFactory(const vela::Guid* classId, vela::IComponentFactory** out) {
  return vela::GetClassFactory<vela::ClassFactory<vela::SignaDefinitions>>(vela::kSignaClassId, classId, out);
}

VELA_EXPORT uint32_t GetObjectCount() { return vela::LiveObjectCount(); }
