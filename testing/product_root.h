// Test helper: a product root in a temporary directory, as an installed
// product has it, and the update engine's side of a session played against
// VelaKupe.so through its exports.
//
// The root holds the definitions directory (WEBPROTECTIONDEFS) with the
// package "VelaDefs.vlz" made from a folder of definitions, the data
// directory (VelaDataDir) with the "qtrw.dat" compiled from them, APPDATA
// with its "Vela" folder, and the state and lock directories; the
// environment points at them while the root lives. The framework's
// installation directory stays the build's lib/ folder.
#ifndef VELA_TESTING_PRODUCT_ROOT_H_
#define VELA_TESTING_PRODUCT_ROOT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/ref_ptr.h"
#include "nlohmann/json.hpp"
#include "platform/module.h"
#include "testing/recording_session_callback.h"
#include "testing/test_util.h"
#include "vela/session.h"
#include "vela/value_bag.h"

namespace vela::testing {

class ProductRoot {
 public:
  // With `definitions` (a folder of the source tree, e.g. "examples/defs")
  // packed and compiled; an empty name lays out the folders only.
  explicit ProductRoot(const std::string& definitions = "examples/defs");
  ~ProductRoot();
  ProductRoot(const ProductRoot&) = delete;
  ProductRoot& operator=(const ProductRoot&) = delete;

  std::string defs, data, appData, state, locks;
  std::string Package() const { return defs + "/VelaDefs.vlz"; }
  std::string Database() const { return data + "/qtrw.dat"; }
  std::string Join(const std::string& name) const { return root_.Join(name); }

  // The package of the files of `sourceDir` (stored names relative to it).
  static void MakePackage(const std::string& sourceDir, const std::string& packagePath);
  // Every file of `sourceDir` copied into the definitions directory.
  void DeliverFiles(const std::string& sourceDir);
  // The names of the regular files of the definitions directory, sorted.
  std::vector<std::string> LooseFiles() const;
  // The stored names of the package's entries, sorted; empty without one.
  std::vector<std::string> PackageEntries() const;
  // The journal's events of the definitions version: (text, flag) in order.
  std::vector<std::pair<std::string, int>> VersionAnnouncements() const;
  // Lines of the event journal, parsed.
  std::vector<nlohmann::json> Journal() const;
  // A number of the key "Dynamic\Vela\Settings\WebProtection".
  std::optional<uint32_t> Setting(const char16_t* name) const;
  void SetSetting(const char16_t* name, uint32_t value) const;

 private:
  TempDir root_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// VelaKupe.so loaded from the build's lib/ folder, and one handler made
// through its exports.
class LoadedLibrary {
 public:
  LoadedLibrary();
  // A new handler's session interface; empty when it could not be made.
  RefPtr<ISessionEventSink> NewHandler();
  uint32_t ObjectCount() const;
  // Unloads the library; true when it is gone from the process afterwards.
  bool Unload();

 private:
  platform::DynamicModule module_;
};

// The values of one event as the engine sends them: the session-items value
// (texts 2 and 3) always, and for event 11 the callback and number.
struct SessionEvents {
  RefPtr<RecordingSessionCallback> callback = RefPtr<RecordingSessionCallback>::Adopt(RecordingSessionCallback::New());
  uint32_t sessionNumber = 7;
  std::u16string item2 = u"WebProtectionDefs";
  std::u16string item3 = u"VelaKupe";
  bool withCallback = true;

  RefPtr<IValueBag> NewEvent(int32_t code) const;
};

// The handler status written under key 901: key -> number; absent keys are
// missing. Empty when the event holds no status.
// The entries of the ZIP archive at `path` and their bytes (none when
// there is no file); false when it is there and not a whole archive.
bool PackageContents(const std::string& path, std::map<std::string, std::string>* entries);

std::map<uint32_t, uint32_t> StatusOf(IValueBag* event);
// The texts of the update list under key 124, in order.
std::vector<std::u16string> UpdateListOf(IValueBag* event);

}  // namespace vela::testing

#endif  // VELA_TESTING_PRODUCT_ROOT_H_
