// One input as the definitions package of a whole update session: a fresh
// product root (definitions, data, %APPDATA%, state and lock folders) with
// the input as "VelaDefs.vlz" and the sample database as "qtrw.dat"; a new
// handler made through the exports of VelaKupe.so, as the update engine
// makes it; the events 11, 12, 14, 10 and 15 sent with the engine's own
// containers and callback.
//
// Afterwards the handler is released and the library's object count must
// be 0; "qtrw.dat" must be there and load (an install never leaves none and
// never one that does not load); no temporary file of an install or of the
// extraction may be left; nothing in the definitions folder may be other
// than a plain file or a folder; and, unless the handler asked for a full
// download, every plain definition file of the package must be in the
// package or loose afterwards.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "component/ref_ptr.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "engine_objects.h"
#include "fuzz_util.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/unicode.h"
#include "vela/component.h"
#include "vela/session.h"

namespace {

constexpr char kTarget[] = "fuzz_session";
constexpr int32_t kSessionEvents[] = {vela::kEventSessionStart, vela::kEventPreUpdate, vela::kEventPostUpdate,
                                      vela::kEventComponentSync, vela::kEventPostSession};
constexpr char16_t kSessionItem2[] = u"VelaWebProtection";
constexpr char16_t kSessionItem3[] = u"WebProtectionDefs";
constexpr uint32_t kSessionNumber = 7;
// Temporary files of an install and of the extraction (the library's names).
constexpr char kInstallTempPrefix[] = "KVD";
constexpr char kInstallTempSuffix[] = ".zip";
constexpr char kExtractTempPrefix[] = "~VelaDefs";
constexpr char kExtractTempSuffix[] = ".tmp";

void Fail(const std::string& what) { vela::fuzz::Fail(kTarget, what); }

// VelaKupe.so, loaded once for the whole run as the engine keeps it, and
// the sample database.
struct Library {
  Library() {
    const std::string dir = vela::fuzz::UseModuleDir(VELA_FUZZ_MODULE_DIR);
    if (!module.Load(dir + "/VelaKupe.so")) Fail("VelaKupe.so: " + module.loadErrorText());
    // The components stay loaded for the whole run, as a resident engine
    // keeps them: each session's load and release then only counts. Tens of
    // thousands of loads and unloads of modules with thread-local storage
    // made the leak checker's final scan of the threads fail on its own
    // (clang 16); unloading is tested by the module tests.
    for (const char* name : {"bkLib.so", "bkSet.so", "bkGEvt.so", "bkGLog.so", "bkVrTrst.so", "SignaDCD.so",
                             "SgKpCbk.so"}) {
      if (!components[pinned].Load(dir + "/" + name)) {
        Fail(std::string(name) + ": " + components[pinned].loadErrorText());
      }
      ++pinned;
    }
    getFactory = reinterpret_cast<vela::GetFactoryFunction>(module.Resolve(vela::kGetFactoryExport));
    getObjectCount = reinterpret_cast<vela::GetObjectCountFunction>(module.Resolve(vela::kGetObjectCountExport));
    if (getFactory == nullptr || getObjectCount == nullptr) Fail("VelaKupe.so lacks its exports");
    if (!vela::platform::ReadWholeFile(VELA_FUZZ_SOURCE_DIR "/fuzz/corpus/database/examples_defs.dat", &database).ok()) {
      Fail("the sample database is missing");
    }
  }

  vela::RefPtr<vela::ISessionEventSink> NewHandler() const {
    vela::RefPtr<vela::ISessionEventSink> handler;
    vela::IComponentFactory* factory = nullptr;
    if (getFactory(&vela::kHandlerClassId, &factory) != vela::kFwSuccess || factory == nullptr) {
      Fail("GetFactory failed");
    }
    factory->CreateInstance(vela::kSessionEventSinkId, handler.PutVoid());
    factory->Release();
    if (!handler) Fail("no handler was made");
    return handler;
  }

  vela::platform::DynamicModule module;
  vela::platform::DynamicModule components[7];
  int pinned = 0;
  vela::GetFactoryFunction getFactory = nullptr;
  vela::GetObjectCountFunction getObjectCount = nullptr;
  std::string database;
};

struct Root {
  Root() : path(vela::fuzz::FreshDir("session")) {
    for (const char* dir : {"defs", "data", "appdata/Vela", "state", "locks"}) {
      if (!vela::platform::CreateDirectories(path + "/" + dir).ok()) Fail("cannot lay out the root");
    }
    setenv("WEBPROTECTIONDEFS", Defs().c_str(), 1);
    setenv("VelaDataDir", Data().c_str(), 1);
    setenv("APPDATA", (path + "/appdata").c_str(), 1);
    setenv("VELA_STATE_DIR", (path + "/state").c_str(), 1);
    setenv("VELA_LOCK_DIR", (path + "/locks").c_str(), 1);
  }
  std::string Defs() const { return path + "/defs"; }
  std::string Data() const { return path + "/data"; }
  std::string Database() const { return Data() + "/qtrw.dat"; }

  const std::string path;
};

// Plays the session; true when the handler asked for a full download of
// the definitions (in the update list of an event).
bool PlaySession(vela::ISessionEventSink* handler) {
  bool fullDownload = false;
  auto items = vela::kupe::EngineValueBag::New();
  items->SetString(2, kSessionItem2);
  items->SetString(3, kSessionItem3);
  auto callback = vela::kupe::EngineSessionCallback::New();
  for (int32_t code : kSessionEvents) {
    auto event = vela::kupe::EngineValueBag::New();
    event->SetObject(vela::kSessionItemsKey, items.get());
    if (code == vela::kEventSessionStart) {
      event->SetObject(vela::kSessionCallbackKey, static_cast<vela::ISessionCallback*>(callback.get()));
      event->SetNumber(vela::kSessionNumberKey, kSessionNumber);
    }
    handler->OnEvent(code, event.get());
    const auto list = vela::kupe::ValueToJson(event.get(), vela::kUpdateListKey).dump();
    if (list.find("WebProtectionDefs") != std::string::npos) fullDownload = true;
  }
  return fullDownload;
}

// Nothing is lost: unless a full download was asked for, every plain
// definition file of the package is in the package afterwards or loose in
// the definitions folder.
void CheckNothingLost(const Root& root, const std::set<std::string>& definitions, bool fullDownload) {
  if (fullDownload) return;
  const std::set<std::string> packed = vela::fuzz::ArchiveNames(root.Defs() + "/VelaDefs.vlz");
  for (const std::string& name : definitions) {
    if (packed.count(name) == 0 && !vela::platform::IsRegularFile(root.Defs() + "/" + name)) {
      Fail("a definition file is lost without a full download asked for: " + name);
    }
  }
}

bool Loads(const std::string& path) {
  vela::Configuration configuration;
  vela::IndicatorsData indicators;
  vela::ConfigurationMgr manager;
  return manager.LoadConfigFile(vela::platform::Utf8ToUtf16(path), &configuration, &indicators);
}

// `entries`: the stored names of the package, which may have the form of a
// temporary file too.
void CheckRoot(const Root& root, const std::set<std::string>& entries) {
  if (!vela::platform::Exists(root.Database())) Fail("no qtrw.dat is left");
  if (!Loads(root.Database())) Fail("the qtrw.dat left does not load");
  for (const auto& [name, what] : vela::fuzz::TreeOf(root.Data())) {
    if (vela::fuzz::IsTempName(name, kInstallTempPrefix, kInstallTempSuffix)) Fail("an install left " + name);
  }
  for (const auto& [name, what] : vela::fuzz::TreeOf(root.Defs())) {
    if (what != "dir" && what.rfind("file:", 0) != 0) Fail(name + " is neither a file nor a folder");
    if (vela::fuzz::IsTempName(name, kExtractTempPrefix, kExtractTempSuffix) && entries.count(name) == 0) {
      Fail("the extraction left " + name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Library library;
  const Root root;
  vela::fuzz::WriteScratchFile(root.Defs() + "/VelaDefs.vlz", nullptr, 0, data, size);
  vela::fuzz::WriteScratchFile(root.Database(), nullptr, 0,
                               reinterpret_cast<const uint8_t*>(library.database.data()),
                               library.database.size());
  bool fullDownload = false;
  {
    vela::RefPtr<vela::ISessionEventSink> handler = library.NewHandler();
    fullDownload = PlaySession(handler.get());
  }
  if (library.getObjectCount() != 0) Fail("objects of the library outlive the session");
  CheckRoot(root, vela::fuzz::ArchiveNames(data, size));
  CheckNothingLost(root, vela::fuzz::PlainDefinitions(data, size), fullDownload);
  return 0;
}
