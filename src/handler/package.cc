#include "handler/package.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "component/framework_client.h"
#include "datahandler/install_rules_database.h"
#include "datahandler/remove_file.h"
#include "handler/handler_settings.h"
#include "handler/handler_trace.h"
#include "handler/package_archive.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/exception.h"
#include "trace/message_ids.h"
#include "trace/trace.h"

namespace vela {

namespace {

namespace ht = handler_trace;
const Guid& kId = trace::ids::kHandler;
constexpr char16_t kSourceModule[] = u"VelaKupeHandler";

const char* BoolText(bool value) { return value ? "true" : "false"; }
std::string Narrow(const std::u16string& wide) { return platform::Utf16ToUtf8(wide); }
std::u16string Wide(const std::string& narrow) { return platform::Utf8ToUtf16(narrow); }

bool RemoveFile(const std::u16string& path) { return RemoveFileIfPresent(path, kId); }

// Measures a transfer with the high-resolution counter, when there is one.
class Stopwatch {
 public:
  Stopwatch() : frequency_(platform::HighResFrequency()) {
    if (frequency_ > 0) start_ = platform::HighResCounter();
  }
  // Milliseconds since construction; -1 without a counter.
  float ElapsedMs() const {
    if (frequency_ <= 0) return -1.0f;
    const float ticks = static_cast<float>(platform::HighResCounter() - start_);
    return ticks / static_cast<float>(frequency_) * 1000.0f;
  }

 private:
  int64_t frequency_;
  int64_t start_ = 0;
};

// --- Leftovers of earlier transfers ---

// The unique part of libzip's temporary file beside an archive: mkstemp's
// six characters on POSIX, eight hexadecimal digits on Windows.
#ifdef _WIN32
constexpr size_t kLibzipUnique = 8;
#else
constexpr size_t kLibzipUnique = 6;
#endif

// A name made from `prefix` + `unique` letters or digits + `suffix`, as
// mkstemps makes it (six).
bool IsTempName(const std::string& name, const std::string& prefix, const std::string& suffix,
                size_t unique = 6) {
  if (name.size() != prefix.size() + unique + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                     name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes, under `dir` (links not followed), the temporary files of
// transfers that ended before putting them in place (a kill, a crash): an
// extraction's "~VelaDefsXXXXXX.tmp" anywhere, and beside the package the
// "VelaDefs.vlz.XXXXXX" in which libzip writes it. Only files last changed
// before `start`, the beginning of this transfer, are taken: a transfer
// still at work keeps changing its own.
void RemoveStaleTempFiles(const std::string& dir, const std::string& packageName, int64_t start) {
  std::vector<std::string> names;
  if (!platform::ListDirectory(dir, &names).ok()) return;
  for (const std::string& name : names) {
    const std::string path = platform::JoinPath(dir, name);
    if (platform::IsSymbolicLink(path)) continue;
    if (platform::IsDirectory(path)) {
      RemoveStaleTempFiles(path, "", start);
      continue;
    }
    const bool temp = IsTempName(name, kExtractTempPrefix, kExtractTempSuffix) ||
                      (!packageName.empty() && IsTempName(name, packageName + ".", "", kLibzipUnique));
    int64_t changed = 0;
    if (!temp || !platform::IsRegularFile(path) || !platform::ModificationTime(path, &changed) ||
        changed >= start) {
      continue;
    }
    const std::u16string wide = Wide(path);
    if (RemoveFile(wide)) {
      trace::Info(kId, ht::kStaleRemoved, wide);
    } else {
      trace::Warning(kId, ht::kStaleKept, wide);
    }
  }
}

// --- Unpacking ---

// Deletes the files of every name extracted during the handler's life; the
// package stays.
void DeleteExtractedFiles(HandlerState& state) {
  for (const std::u16string& name : state.extractedNames) {
    std::u16string path;
    if (!JoinPath(state.defsDirectory, name, &path)) {
      trace::Error(kId, ht::kJoinFailedPath, state.defsDirectory);
      trace::Error(kId, ht::kJoinFailedName, name);
      continue;
    }
    RemoveFile(path);
  }
}

Result Extract(HandlerState& state) {
  ZipArchive archive;
  if (!archive.Open(Narrow(state.packagePath), ZipArchive::Mode::kReadOnly)) {
    trace::Error(kId, ht::kNotOpenedToRead, state.packagePath);
    state.handlerErrorCode = kErrPackageNotOpened;
    RemoveFile(state.packagePath);
    return kEUnexpected;
  }
  const uint64_t entries = archive.EntryCount();
  if (entries > kMaxEntries) {
    throw ArchiveError{archive.path() + ": " + std::to_string(entries) + " entries, more than " +
                       std::to_string(kMaxEntries)};
  }

  const std::string dir = Narrow(state.defsDirectory);
  uint32_t count = 0;
  uint32_t failed = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    std::string name;
    std::string reason;
    if (ExtractEntry(archive, i, dir, &name, &reason)) {
      ++count;
      state.extractedNames.push_back(Wide(name));
      trace::Info(kId, ht::kExtracted, name);
    } else {
      trace::Warning(kId, ht::kEntryRefused, static_cast<uint32_t>(i), name, reason);
      trace::Warning(kId, ht::kNotExtracted, static_cast<uint32_t>(i));
      ++failed;
    }
  }
  archive.Close();

  if (state.cancelRequested.load()) {
    trace::Info(kId, ht::kCancelled, state.packagePath);
    DeleteExtractedFiles(state);
  } else if (failed == 0) {
    trace::Info(kId, ht::kRemovingPackage, state.packagePath);
    RemoveFile(state.packagePath);
  }
  trace::Info(kId, ht::kExtractedCount, count, state.packagePath);
  // Nothing is staged after a cancel: the engine must not take the
  // definitions for unpacked.
  if (state.cancelRequested.load()) return kEAbort;
  // The package is the only copy of what did not come out of it.
  if (failed != 0) {
    throw ArchiveError{archive.path() + ": " + std::to_string(failed) + " of " + std::to_string(entries) +
                       " entries could not be extracted; the package is kept"};
  }
  return kOk;
}

// --- Packing ---

// The definition sources found under the definitions directory.
struct LooseFile {
  std::string path;
  std::string storedName;  // relative, '/'-separated
};

bool EndsWithIgnoringCase(const std::string& name, const std::string& suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// Regular files below `dir` (subdirectories included, links not followed),
// sorted by path; the package itself is never among them. False when a
// directory cannot be read to its end: a pack of some of the files would
// pass for a pack of all.
bool CollectFiles(const std::string& dir, const std::string& prefix, const std::string& package,
                  std::vector<LooseFile>* xml, std::vector<LooseFile>* ccs) {
  std::vector<std::string> names;
  if (!platform::ListDirectory(dir, &names).ok()) return false;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = platform::JoinPath(dir, name);
    const std::string stored = prefix.empty() ? name : prefix + "/" + name;
    if (platform::IsSymbolicLink(path) || path == package) continue;
    if (platform::IsDirectory(path)) {
      if (!CollectFiles(path, stored, package, xml, ccs)) return false;
    } else if (platform::IsRegularFile(path)) {
      if (EndsWithIgnoringCase(name, ".xml")) xml->push_back({path, stored});
      if (EndsWithIgnoringCase(name, ".ccs")) ccs->push_back({path, stored});
    }
  }
  return true;
}

bool AddFiles(ZipArchive& archive, const std::vector<LooseFile>& files, Compression compression) {
  for (const LooseFile& file : files) {
    if (!AddFile(archive, file.path, file.storedName, compression)) return false;
  }
  return true;
}

// Told of each file once the archive holding it has been written: deletes
// the loose copy and counts it.
class AddCallback {
 public:
  void OnFileAdded(const std::string& path) {
    const std::u16string wide = Wide(path);
    if (RemoveFile(wide)) {
      trace::Warning(kId, ht::kAddedDeleted, wide);
    } else {
      trace::Warning(kId, ht::kAddedNotDeleted, wide);
    }
    ++processed_;
  }
  uint32_t processed() const { return processed_; }

 private:
  uint32_t processed_ = 0;
};

// The package opened to add to, or a new one when it cannot be.
bool OpenForPacking(ZipArchive& archive, const HandlerState& state) {
  const std::string path = Narrow(state.packagePath);
  bool opened = false;
  try {
    opened = archive.Open(path, ZipArchive::Mode::kAdd);
  } catch (const ArchiveError&) {
    archive.Discard();
  }
  if (opened) return true;
  trace::Warning(kId, ht::kCreatingPackage, state.packagePath);
  archive.Discard();
  return archive.Open(path, ZipArchive::Mode::kCreate);
}

Result Pack(HandlerState& state, const PackageHooks& hooks) {
  AddCallback callback;
  ZipArchive archive;
  if (!OpenForPacking(archive, state)) {
    trace::Error(kId, ht::kNotCreated, state.packagePath);
    state.handlerErrorCode = kErrPackageNotCreated;
    return kEUnexpected;
  }

  std::vector<LooseFile> xml;
  std::vector<LooseFile> ccs;
  if (!CollectFiles(Narrow(state.defsDirectory), "", archive.path(), &xml, &ccs) ||
      !AddFiles(archive, xml, Compression::kFastest)) {
    trace::Error(kId, ht::kXmlNotAdded, state.packagePath);
    archive.Discard();
    state.handlerErrorCode = kErrAddXml;
    return kEUnexpected;
  }
  if (!AddFiles(archive, ccs, Compression::kDefault)) {
    trace::Error(kId, ht::kCcsNotAdded);
    archive.Discard();
    state.handlerErrorCode = kErrAddCcs;
    return kEUnexpected;
  }

  if (hooks.beforeClose) hooks.beforeClose(archive.get());
  // The loose files are read here; each is deleted only once it is in the
  // written archive.
  archive.Close();
  for (const std::vector<LooseFile>* files : {&xml, &ccs}) {
    for (const LooseFile& file : *files) callback.OnFileAdded(file.path);
  }
  trace::Info(kId, ht::kPackedCount, callback.processed(), state.packagePath);
  return kOk;
}

}  // namespace

Result UnpackPackage(HandlerState& state) {
  trace::Info(kId, ht::kUnpackStart);
  Result r = SetDefsZipInProgress(state, true);
  if (Succeeded(r)) r = TransferPackage(state, true);
  if (Succeeded(r)) {
    r = SetDefsZipInProgress(state, false);
  } else if (r == kEAbort) {
    // Cancelled: the package is whole and nothing extracted is left, so no
    // transfer is half done.
    (void)SetDefsZipInProgress(state, false);
  }
  trace::Info(kId, ht::kUnpackEnd, r);
  return r;
}

Result PackDefinitions(HandlerState& state) { return PackDefinitions(state, PackageHooks{}); }

Result PackDefinitions(HandlerState& state, const PackageHooks& hooks) {
  trace::Info(kId, ht::kPackStart);
  Result r = SetDefsZipInProgress(state, true);
  if (Succeeded(r)) r = TransferPackage(state, false, hooks);
  if (Succeeded(r)) r = SetDefsZipInProgress(state, false);
  trace::Info(kId, ht::kPackEnd, r);
  return r;
}

Result TransferPackage(HandlerState& state, bool extract) {
  return TransferPackage(state, extract, PackageHooks{});
}

Result TransferPackage(HandlerState& state, bool extract, const PackageHooks& hooks) {
  trace::Info(kId, ht::kTransfer, BoolText(extract));
  const Stopwatch stopwatch;
  if (!state.defsDirectory.empty()) {
    RemoveStaleTempFiles(Narrow(state.defsDirectory), platform::BaseName(Narrow(state.packagePath)),
                         platform::WallClockSeconds());
  }
  const uint32_t failureCode = extract ? kErrUnpack : kErrPack;
  trace::ExceptionRecord record;
  Result r = kOk;
  const bool completed = trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic, [&] {
    try {
      r = extract ? Extract(state) : Pack(state, hooks);
    } catch (const ArchiveError& error) {
      // The archive was closed after the error as its owner went.
      trace::Error(kId, ht::kArchiveError, error.description);
      state.handlerErrorCode = failureCode;
      r = kEUnexpected;
    }
  });
  // Any exception stopped in the body fails the transfer, whether or not its
  // record carries a message.
  if (!completed) {
    trace::Error(kId, ht::kTransferException, record.DetailText());
    state.handlerErrorCode = failureCode;
    return kEUnexpected;
  }
  if (Failed(r)) return r;
  trace::Info(kId, ht::kElapsed, static_cast<double>(stopwatch.ElapsedMs()));
  trace::Info(kId, ht::kTransferDone);
  return kOk;
}

namespace {

// Whether the package opens as an archive with entries; never changes it.
bool OpensAsPackage(const HandlerState& state) {
  trace::ExceptionRecord record;
  bool opened = false;
  const bool completed = trace::CatchExceptions(&record, kSourceModule, trace::CatchSet::kBasic, [&] {
    try {
      ZipArchive archive;
      opened = archive.Open(Narrow(state.packagePath), ZipArchive::Mode::kAdd) && archive.EntryCount() > 0;
    } catch (const ArchiveError&) {
      trace::Error(kId, ht::kCheckArchiveError);
      opened = false;
    }
  });
  if (!completed) {
    trace::Error(kId, ht::kCheckException, record.DetailText());
    return false;
  }
  return opened;
}

}  // namespace

Result CheckPackage(HandlerState& state) {
  trace::Info(kId, ht::kCheckPackage);
  Result r = kOk;
  if (state.packagePath.empty() || !platform::Exists(Narrow(state.packagePath))) {
    r = kPackageMissing;
    trace::Warning(kId, ht::kNoPackage, state.packagePath, r);
  } else {
    bool inProgress = true;
    trace::Info(kId, ht::kCheckReadingFlag);
    r = GetHandlerFlag(state, kDefsZipInProgressName, &inProgress);
    if (Failed(r)) {
      trace::Error(kId, ht::kFlagNotRead);
      r = kEUnexpected;
    } else if (inProgress) {
      trace::Warning(kId, ht::kInProgress);
      r = kEFail;
    } else {
      trace::Info(kId, ht::kNotInProgress);
    }
    if (Succeeded(r) && !OpensAsPackage(state)) {
      r = kPackageDamaged;
      trace::Warning(kId, ht::kDamaged, state.packagePath, r);
    }
  }
  trace::Info(kId, ht::kCheckResult, r);
  return r;
}

Result CheckRulesDatabase() {
  trace::Info(kId, ht::kCheckDatabase);
  std::u16string dataDir;
  if (!ExpandPathVariable(kDataDirVariable, &dataDir)) {
    trace::Error(kId, ht::kNoDataDir);
    return kEFail;
  }
  const std::u16string name = Wide(kRulesDatabaseName);
  std::u16string path;
  if (!JoinPath(dataDir, name, &path)) {
    trace::Error(kId, ht::kDatabaseNotJoined, dataDir, name);
    return kEFail;
  }
  if (!platform::Exists(Narrow(path))) {
    trace::Warning(kId, ht::kNoDatabase, path, kPackageMissing);
    return kPackageMissing;
  }
  return kOk;
}

}  // namespace vela
