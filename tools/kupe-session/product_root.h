// A product root: the folders of an installed product as the update engine
// and the library find them, laid out by the session player in one
// directory.
//
//   framework/     the component files (VelaKupe.so, bkLib.so, bkSet.so, ...)
//   definitions/   %WEBPROTECTIONDEFS%: the package VelaDefs.vlz, loose files
//                  while a session has them unpacked
//   data/          %VelaDataDir%: the rules database qtrw.dat
//   appdata/Vela/  %APPDATA%\Vela: the form-data file
//   state/         the framework's state (settings.db, events.jsonl) and the
//                  lock file of "LockKOVAConfig"
//   engine/        the engine's own record (the number of the last session)
//   registry/      the registry of the root (VELA_REGISTRY_DIR)
//
// An isolated installation (kupe-session --isolated) adds, beside these:
//
//   silo-framework/  the framework of the root's silo: the component files
//                  without VelaKupe.so, which only the registry names
//   isolate.ini    the silo of the root, found by the library above framework/
//
// Every function returns false with the reason in *problem when it fails;
// none leaves a half-made file or root behind.
#ifndef VELA_TOOLS_KUPE_SESSION_PRODUCT_ROOT_H_
#define VELA_TOOLS_KUPE_SESSION_PRODUCT_ROOT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/compile_progress.h"
#include "vela/module_suffix.h"

namespace vela::kupe {

// The component files a product installs in its framework folder, in the
// order they are copied; the first two are needed for any session.
extern const std::vector<std::string> kFrameworkModules;

class ProductRoot {
 public:
  explicit ProductRoot(std::string root);

  const std::string& root() const { return root_; }
  std::string FrameworkDir() const { return Join("framework"); }
  std::string DefinitionsDir() const { return Join("definitions"); }
  std::string DataDir() const { return Join("data"); }
  std::string AppDataDir() const { return Join("appdata"); }
  std::string FormDataDir() const { return Join("appdata/Vela"); }
  std::string StateDir() const { return Join("state"); }
  std::string EngineDir() const { return Join("engine"); }
  std::string PackagePath() const { return DefinitionsDir() + "/VelaDefs.vlz"; }
  std::string DatabasePath() const { return DataDir() + "/qtrw.dat"; }
  std::string JournalPath() const { return StateDir() + "/events.jsonl"; }
  std::string LibraryPath() const { return FrameworkDir() + "/VelaKupe" VELA_MODULE_SUFFIX; }
  std::string RegistryDir() const { return Join("registry"); }
  std::string SiloFrameworkDir() const { return Join("silo-framework"); }
  std::string IsolationFilePath() const { return Join("isolate.ini"); }

  // True when the root does not exist or is an empty directory.
  bool IsNew() const;
  // True when the root holds a layout made by LayOut.
  bool IsLaidOut() const;

  // Lays the root out: copies of kFrameworkModules from `modulesDir` (the
  // names it lacks are listed in *missing; VelaKupe.so and bkLib.so must be
  // there), the package made from the *.xml and *.ccs files of `defsDir`,
  // qtrw.dat compiled from them, and the empty folders. The layout is made
  // beside the root and moved into place in one step. `progress` (may be
  // null) watches the compile.
  bool LayOut(const std::string& modulesDir, const std::string& defsDir, std::vector<std::string>* missing,
              std::string* problem, CompileProgress* progress = nullptr) const;

  // Sets VELA_FRAMEWORK_DIR, VELA_STATE_DIR, VELA_LOCK_DIR,
  // VELA_REGISTRY_DIR, WEBPROTECTIONDEFS, VelaDataDir and APPDATA of this
  // process to the root's folders. Must come before the framework or the
  // library is loaded.
  void ApplyEnvironment() const;

  // Makes a laid-out root an isolated installation (after ApplyEnvironment,
  // whose registry it writes): copies of the component files of
  // `modulesDir` but VelaKupe.so in SiloFrameworkDir(), the registry value
  // "BKRootX64" naming that folder under the key
  // "Software\Morvane\Isolation\<silo>\Brisk Core" in the native view, and
  // last the isolation file (silo, Native64=1), so that a root is isolated
  // only once all of it is there. *siloId: in, the silo wanted (empty: a
  // new one); out, the root's silo. A root isolated before is kept as it is
  // and must have the silo wanted, if one is.
  bool Isolate(const std::string& modulesDir, std::string* siloId, std::string* problem) const;

  // The number the next session carries (1 for a new root) and the record
  // of a session played.
  uint32_t NextSessionNumber() const;
  bool RecordSessionNumber(uint32_t number, std::string* problem) const;

 private:
  std::string Join(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
};

// Packs the *.xml and *.ccs files of `sourceDir` (names relative, in name
// order) into a new ZIP archive at `packagePath`, replacing what was there.
bool MakePackage(const std::string& sourceDir, const std::string& packagePath, std::string* problem);

// Compiles the rule sources of `sourceDir` into `databasePath`, watched by
// `progress` (may be null).
bool CompileDatabase(const std::string& sourceDir, const std::string& databasePath, std::string* problem,
                     CompileProgress* progress = nullptr);

// Copies every regular file of `fromDir` into `toDir`, replacing files of
// the same name; with `onlyExisting`, only over files that are already in
// `toDir` (the others are listed in *skipped). *copied lists the names
// copied, in name order.
bool CopyFiles(const std::string& fromDir, const std::string& toDir, bool onlyExisting,
               std::vector<std::string>* copied, std::vector<std::string>* skipped, std::string* problem);

// The faults a session can be started with.
bool DamageFile(const std::string& path, std::string* problem);  // non-ZIP bytes over it
bool RemoveFile(const std::string& path, std::string* problem);  // absent afterwards

}  // namespace vela::kupe

#endif  // VELA_TOOLS_KUPE_SESSION_PRODUCT_ROOT_H_
