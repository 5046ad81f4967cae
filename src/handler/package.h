// The definitions package "VelaDefs.vlz": a ZIP archive in the definitions
// directory that holds the definition sources (*.xml, *.ccs) between update
// sessions. Unpacking stages them as loose files for the engine to update;
// packing puts them back and deletes the loose copies.
//
// Nothing is lost on the way: unpacking deletes the package only when every
// entry was extracted, and packing deletes a loose file only after the
// archive holding it has been written and closed. "DefsZipInProgress"
// brackets each transfer and stays 1 when one fails, so that the next
// CheckPackage reports the package as unusable. A transfer begins by
// removing the temporary files that earlier ones left when they were cut
// off (the extraction's "~VelaDefsXXXXXX.tmp", libzip's
// "VelaDefs.vlz.XXXXXX"), those last changed before it began.
//
// Everything runs on the thread of OnEvent; state.cancelRequested may be set
// from another. Traces: trace::ids::kHandler (handler/handler_trace.h),
// exceptions reported with the source module "VelaKupeHandler".
#ifndef VELA_HANDLER_PACKAGE_H_
#define VELA_HANDLER_PACKAGE_H_

#include <functional>

#include "handler/handler_state.h"
#include "vela/result.h"

struct zip;

namespace vela {

// No package, no rules database.
inline constexpr Result kPackageMissing = ResultCode(0x80030002);
// The package is not an archive that opens, or holds no entries.
inline constexpr Result kPackageDamaged = ResultCode(0x80030109);

// Points at which a test may act on a transfer.
struct PackageHooks {
  // Called with the archive of a pack once every file has been added, just
  // before it is written and closed.
  std::function<void(struct zip* archive)> beforeClose;
};

// SetDefsZipInProgress(true), TransferPackage(true), SetDefsZipInProgress
// (false), stopping at the first failure, whose result is returned.
Result UnpackPackage(HandlerState& state);
// The same with TransferPackage(false).
Result PackDefinitions(HandlerState& state);
Result PackDefinitions(HandlerState& state, const PackageHooks& hooks);

// extract true: every entry of the package into state.defsDirectory, their
// stored names appended to state.extractedNames; then the package is
// deleted, or, when state.cancelRequested is set, every file named in
// state.extractedNames is deleted and the package kept.
// extract false: every regular *.xml (deflate level 1) and *.ccs (libzip's
// default) file under state.defsDirectory, names matched without regard to
// case, into the package (created when missing or unreadable), stored
// relative to the directory with '/' separators and replacing an entry of
// the same name; once the archive is written, each of those files deleted.
// 0, or 0x8000FFFF with state.handlerErrorCode:
//   2022  the package does not open for reading (it is deleted)
//   2023  it is not a readable archive, holds more than 100,000 entries, or
//         an entry failed to extract (the package is kept; the other
//         entries are extracted)
//   2024  the package can be neither opened nor created
//   2025  the *.xml files could not be added, or the directory could not
//         be read to its end (no loose file is deleted)
//   2026  the *.ccs files could not be added
//   2027  the archive could not be written (no loose file is deleted)
Result TransferPackage(HandlerState& state, bool extract);
Result TransferPackage(HandlerState& state, bool extract, const PackageHooks& hooks);

// Whether the package can be unpacked:
//   0           it exists, no transfer is in progress, and it opens as an
//               archive with entries
//   0x80030002  there is no package (the setting is not read)
//   0x80004005  "DefsZipInProgress" is 1 (the package is not opened)
//   0x8000FFFF  the setting cannot be read
//   0x80030109  it is not an archive that opens, or holds no entries
Result CheckPackage(HandlerState& state);

// Whether "qtrw.dat" exists in "%VelaDataDir%": 0; 0x80030002 when it does
// not; 0x80004005 when the directory cannot be expanded or joined.
Result CheckRulesDatabase();

}  // namespace vela

#endif  // VELA_HANDLER_PACKAGE_H_
