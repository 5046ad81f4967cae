// One input as the definitions package "VelaDefs.vlz", checked and unpacked
// as event 12 does it (CheckPackage, then UnpackPackage when the check
// passes) into a fresh definitions folder, with the real settings store of
// a fresh state folder.
//
// The definitions folder lies two levels down in the input's root, beside a
// folder of other files. Afterwards nothing outside the definitions folder
// may have changed, nothing inside it may be other than a plain file or a
// folder, no temporary file of the extraction may be left, every name
// reported as extracted must be there, and the outcome must agree with
// what is left: an unpack that succeeded has removed the package and
// cleared "DefsZipInProgress"; one that failed has left the mark set.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "component/framework_client.h"
#include "fuzz_util.h"
#include "handler/handler_settings.h"
#include "handler/handler_state.h"
#include "handler/package.h"
#include "handler/package_archive.h"
#include "platform/file.h"
#include "platform/unicode.h"

namespace {

constexpr char kTarget[] = "fuzz_package";
constexpr char kDefs[] = "a/b/defs";

void Fail(const std::string& what) { vela::fuzz::Fail(kTarget, what); }

void Setup() {
  vela::fuzz::UseModuleDir(VELA_FUZZ_MODULE_DIR);
  if (!vela::BindFramework()) Fail("the framework library bkLib.so was not found");
}

// The root of one input: the definitions folder and other files of the
// product beside and above it; the state and lock folders lie apart.
struct Root {
  Root() : path(vela::fuzz::FreshDir("package")) {
    for (const char* dir : {kDefs, "a/b/other"}) {
      if (!vela::platform::CreateDirectories(path + "/" + dir).ok()) Fail("cannot lay out the root");
    }
    vela::fuzz::WriteScratchFile(path + "/a/b/other/kept.xml", nullptr, 0,
                                 reinterpret_cast<const uint8_t*>("<kept/>"), 7);
    vela::fuzz::WriteScratchFile(path + "/a/kept.ccs", nullptr, 0, reinterpret_cast<const uint8_t*>("k"), 1);
    setenv("VELA_STATE_DIR", vela::fuzz::FreshDir("package-state").c_str(), 1);
    setenv("VELA_LOCK_DIR", vela::fuzz::FreshDir("package-locks").c_str(), 1);
  }

  std::string Defs() const { return path + "/" + kDefs; }
  std::string Package() const { return Defs() + "/VelaDefs.vlz"; }

  const std::string path;
};

void CheckDefinitions(const Root& root, const vela::HandlerState& state, const std::set<std::string>& entries) {
  for (const auto& [name, what] : vela::fuzz::TreeOf(root.Defs())) {
    if (what != "dir" && what.rfind("file:", 0) != 0) Fail(name + " is neither a file nor a folder");
    if (vela::fuzz::IsTempName(name, vela::kExtractTempPrefix, vela::kExtractTempSuffix) && entries.count(name) == 0) {
      Fail("a temporary file is left: " + name);
    }
  }
  for (const std::u16string& name : state.extractedNames) {
    const std::string path = vela::platform::JoinPath(root.Defs(), vela::platform::Utf16ToUtf8(name));
    if (!vela::platform::Exists(path)) Fail("reported extracted but not there: " + path);
  }
}

void CheckOutcome(const Root& root, vela::HandlerState& state, vela::Result unpacked) {
  bool inProgress = false;
  if (vela::GetHandlerFlag(state, vela::kDefsZipInProgressName, &inProgress) != vela::kOk) {
    Fail("DefsZipInProgress cannot be read back");
  }
  const bool package = vela::platform::Exists(root.Package());
  if (unpacked == vela::kOk) {
    if (package) Fail("unpacked, but the package is still there");
    if (inProgress) Fail("unpacked, but DefsZipInProgress is still set");
    return;
  }
  if (!inProgress) Fail("the unpack failed, but DefsZipInProgress is clear");
  // The package is kept, unless it did not even open for reading.
  if (!package && state.handlerErrorCode != vela::kErrPackageNotOpened) {
    Fail("the unpack failed and the package is gone");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), true);
  (void)ready;
  const Root root;
  vela::fuzz::WriteScratchFile(root.Package(), nullptr, 0, data, size);
  const auto outside = vela::fuzz::TreeOf(root.path, kDefs);

  vela::HandlerState state;
  state.defsDirectory = vela::platform::Utf8ToUtf16(root.Defs());
  state.packagePath = vela::platform::Utf8ToUtf16(root.Package());
  const vela::Result checked = vela::CheckPackage(state);
  if (checked == vela::kOk) {
    const vela::Result unpacked = vela::UnpackPackage(state);
    CheckOutcome(root, state, unpacked);
  } else if (!vela::platform::Exists(root.Package())) {
    Fail("the check removed the package");
  }

  if (vela::fuzz::TreeOf(root.path, kDefs) != outside) Fail("something outside the definitions changed");
  CheckDefinitions(root, state, vela::fuzz::ArchiveNames(data, size));
  state.settingsStore.Reset();
  return 0;
}
