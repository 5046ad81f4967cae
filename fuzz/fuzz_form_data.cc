// One input as a delivered form-data file: event 12 of the form-data
// component installs it as "%APPDATA%/Vela/FormData.dat", then event 11
// reads its version back and reports it to the engine's callback.
//
// The install must succeed and leave exactly the input's bytes in place,
// with no temporary file beside it; the version reported must be the one
// that the input's bytes 20 to 27 give (little-endian, the top four bits
// cleared, a short file keeping the bytes it has); the backup must hold the
// file the install replaced. "%APPDATA%" stays the same from input to input,
// so that every install after the first replaces a read-only file of the
// former input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "component/framework_client.h"
#include "datahandler/form_data.h"
#include "engine_objects.h"
#include "fuzz_util.h"
#include "platform/file.h"
#include "platform/unicode.h"
#include "vela/session.h"

namespace {

constexpr char kTarget[] = "fuzz_form_data";
constexpr uint32_t kSessionNumber = 7;

void Fail(const std::string& what) { vela::fuzz::Fail(kTarget, what); }

struct Place {
  Place() {
    vela::fuzz::UseModuleDir(VELA_FUZZ_MODULE_DIR);
    if (!vela::BindFramework()) Fail("the framework library bkLib.so was not found");
    const std::string appData = vela::fuzz::FreshDir("appdata");
    if (!vela::platform::CreateDirectories(appData + "/Vela").ok()) Fail("cannot make %APPDATA%/Vela");
    setenv("APPDATA", appData.c_str(), 1);
    folder = appData + "/Vela";
    installed = vela::FormDataPath();
    delivered = vela::fuzz::ScratchDir() + "/delivered.dat";
  }
  std::string folder, installed, delivered;
};

uint64_t ExpectedVersion(const uint8_t* data, size_t size) {
  uint64_t version = 0;
  for (size_t i = 0; i < 8 && vela::kFormDataVersionOffset + i < size; ++i) {
    version |= static_cast<uint64_t>(data[vela::kFormDataVersionOffset + i]) << (8 * i);
  }
  return version & vela::kFormDataVersionMask;
}

std::string Read(const std::string& path) {
  std::string contents;
  if (!vela::platform::ReadWholeFile(path, &contents).ok()) Fail("cannot read " + path);
  return contents;
}

void Install(const Place& place) {
  auto event = vela::kupe::EngineValueBag::New();
  event->SetString(vela::kComponentIdKey, vela::kFormDataComponentId);
  event->SetString(vela::kDeliveredFileKey, vela::platform::Utf8ToUtf16(place.delivered).c_str());
  bool handled = false;
  const vela::Result r = vela::OnFormDataEvent(vela::kEventPreUpdate, event.get(), &handled);
  uint32_t done = 0;
  if (r != vela::kOk || !handled || !event->GetNumber(vela::kInstallDoneKey, &done)) {
    Fail("the delivered file was not installed");
  }
}

// The version reported at the start of a session; fails when none is.
uint64_t ReportedVersion() {
  auto event = vela::kupe::EngineValueBag::New();
  auto callback = vela::kupe::EngineSessionCallback::New();
  event->SetObject(vela::kSessionCallbackKey, static_cast<vela::ISessionCallback*>(callback.get()));
  event->SetNumber(vela::kSessionNumberKey, kSessionNumber);
  bool handled = true;
  if (vela::OnFormDataEvent(vela::kEventSessionStart, event.get(), &handled) != vela::kOk || handled) {
    Fail("event 11 of no component failed or was taken");
  }
  const auto calls = callback->Calls();
  if (calls.size() != 1 || calls[0].value("call", "") != "SetProductValue") Fail("no version reported");
  return calls[0]["value"].get<uint64_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Place place;
  vela::fuzz::WriteScratchFile(place.delivered, nullptr, 0, data, size);
  const bool hadFile = vela::platform::Exists(place.installed);
  const std::string before = hadFile ? Read(place.installed) : std::string();

  Install(place);
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (Read(place.installed) != input) Fail("the installed file is not the delivered one");
  if (hadFile && Read(place.installed + ".bak") != before) Fail("the backup is not the replaced file");
  std::vector<std::string> names;
  if (!vela::platform::ListDirectory(place.folder, &names).ok() || names.size() != (hadFile ? 2u : 1u)) {
    Fail("files other than the form-data file and its backup are left");
  }
  if (ReportedVersion() != ExpectedVersion(data, size)) Fail("the reported version is not the file's");
  return 0;
}
