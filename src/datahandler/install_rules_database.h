// Installing the rules database: compile the rule sources of a definitions
// directory into a temporary file beside the installed "qtrw.dat", check
// that it loads, and put it in place under the machine-wide lock
// "LockKOVAConfig"; then announce the change and store the rule statistics.
//
// The database is replaced in one atomic step: the temporary file is on the
// disk before it is renamed over "qtrw.dat", and the directory is flushed
// after. A reader that takes the lock sees the old database or the new one,
// never none and never a partial one. A failed install leaves the old
// database as it was and removes its temporary file. Temporary files that
// earlier installs left behind ("KVD*.zip" in the data directory, last
// changed before this install began) are removed at the start.
//
// Runs on the caller's thread; one install at a time per process. Traces:
// message identifier trace::ids::kDataHandler (source module
// "WAXDataHandler").
#ifndef VELA_DATAHANDLER_INSTALL_RULES_DATABASE_H_
#define VELA_DATAHANDLER_INSTALL_RULES_DATABASE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "compiler/compile_progress.h"
#include "platform/sync.h"
#include "vela/result.h"

namespace vela {

inline constexpr char kRulesDatabaseName[] = "qtrw.dat";
inline constexpr char kTempFilePrefix[] = "KVD";
inline constexpr char kTempFileSuffix[] = ".zip";

// Points at which a test may act on an install in progress, and the
// observer of its compile.
struct InstallHooks {
  // Called with the temporary file's path after the compile saved it and
  // before it is checked.
  std::function<void(const std::string& tempPath)> afterSave;
  // Told how the compile's reading goes (compile_progress.h); not owned.
  CompileProgress* progress = nullptr;
};

// Compiles `sourceDir` (the ten rule sources) and installs the result as
// "qtrw.dat" in `dataDir`. `stopEvent` (may be null) ends the source reading
// and the wait for the lock when signalled; a stop that any check of the
// install has seen fails it, even when the event is reset or its signal
// taken by another waiter afterwards. The install only looks at the event.
//   0           installed, statistics stored
//   0x8007000E  the compiler could not be created
//   0x8000FFFF  no temporary file, the compile failed, the new file does not
//               load, no destination path, the lock was not had (the stop
//               event ended the wait, or this process may not open the lock
//               file: that fails at once), or the replacement failed (a
//               destination that is a directory, for one)
//   other       installed, but storing the statistics failed (their status)
Result InstallRulesDatabase(platform::Event* stopEvent, const std::u16string& sourceDir,
                            const std::u16string& dataDir);
Result InstallRulesDatabase(platform::Event* stopEvent, const std::u16string& sourceDir,
                            const std::u16string& dataDir, const InstallHooks& hooks);
// As above; on a failure *failure (when given) receives its reason for a
// person, naming the file: the compile's error text ("the compile failed:
// The rule source .../Identifiers.xml is damaged: ..."), or what the install
// could not do and why. Untouched on success.
Result InstallRulesDatabase(platform::Event* stopEvent, const std::u16string& sourceDir,
                            const std::u16string& dataDir, const InstallHooks& hooks,
                            std::u16string* failure);

}  // namespace vela

#endif  // VELA_DATAHANDLER_INSTALL_RULES_DATABASE_H_
