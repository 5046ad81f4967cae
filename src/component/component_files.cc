/*
 * Forms the path of a component file from the installation directory and a file name, then loads
 * the file or creates an object from it. The directory comes from a callable, so the same path
 * code runs against the framework or a substitute. LoadComponentFile takes the growing path into a
 * holder, while CreateFrameworkComponent takes the fixed path to the loader.
 */
#include "component/component_files.h"

#include <memory>
#include <new>
#include <string_view>

#include "component/framework_client.h"
#include "platform/file.h"

namespace vela {

namespace {

constexpr size_t kPathChars = 260;                       // a path with its zero
// One character more than kPathChars, in bytes: (260 + 1) * 2.
constexpr uint32_t kDirectoryBytes = (kPathChars + 1) * 2;  // 522

// Stops at `capacity`, so a buffer filled without a terminating zero is not read past its end.
size_t BoundedLength(const char16_t* text, size_t capacity) {
  size_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return n;
}

// dir + separator (unless present) + name; the path with its terminating
// zero must fit `capacity` characters.
Result JoinFileName(std::u16string_view dir, const char16_t* fileName, size_t capacity,
                    std::u16string* path) {
  const char16_t separator = static_cast<char16_t>(platform::PathSeparator());
  std::u16string joined(dir);
  // A slash ends a directory on Windows too.
  if (joined.empty() || (joined.back() != separator && joined.back() != u'/')) joined.push_back(separator);
  joined.append(fileName);
  // size() leaves out the zero: 259 characters pass a capacity of 260, 260 do not. `path` is then
  // left unchanged.
  if (joined.size() + 1 > capacity) return kFwUntrusted;
  *path = std::move(joined);
  return kFwSuccess;
}

InstallationDirectoryFunction FrameworkDirectory() {
  return [](char16_t* buffer, uint32_t* sizeBytes) { return GetInstallationDirectory(buffer, sizeBytes); };
}

}  // namespace

Result LocateComponentFileFixed(const InstallationDirectoryFunction& directory,
                                const char16_t* fileName, std::u16string* path) {
  if (fileName == nullptr || path == nullptr) return kFwInvalidArgument;
  char16_t buffer[kPathChars + 1] = {};
  uint32_t size = kDirectoryBytes;
  if (!directory(buffer, &size)) return kFwNotFound;
  return JoinFileName(std::u16string_view(buffer, BoundedLength(buffer, kPathChars + 1)), fileName,
                      kPathChars, path);
}

Result LocateComponentFileGrowing(const InstallationDirectoryFunction& directory,
                                  const char16_t* fileName, std::u16string* path) {
  if (fileName == nullptr || path == nullptr) return kFwInvalidArgument;
  const size_t nameChars = std::char_traits<char16_t>::length(fileName);
  size_t dirChars = kPathChars + 1;
  std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[dirChars + nameChars + 1]);
  if (!buffer) return kFwOutOfMemory;
  // Without this, a directory call that succeeds but writes nothing would leave uninitialised
  // characters to be read.
  buffer[0] = 0;
  uint32_t size = kDirectoryBytes;
  if (!directory(buffer.get(), &size)) {
    // A reported size within what was offered means that space was not the problem, so a retry is
    // pointless.
    if (size <= kDirectoryBytes) return kFwNotFound;
    // The framework said how much it needs: grow once.
    dirChars = (static_cast<size_t>(size) + 1) / 2;
    // The byte count was rounded up to whole characters: 1000 bytes give 500, 1001 give 501.
    buffer.reset(new (std::nothrow) char16_t[dirChars + nameChars + 1]);
    if (!buffer) return kFwOutOfMemory;
    buffer[0] = 0;
    uint32_t offered = static_cast<uint32_t>(dirChars * 2);
    if (!directory(buffer.get(), &offered)) return kFwFailure;
  }
  std::u16string_view dir(buffer.get(), BoundedLength(buffer.get(), dirChars));
  try {
    // Room for dirChars - 1 directory characters, a separator, the name and the zero, so a
    // zero-terminated directory fits.
    return JoinFileName(dir, fileName, dirChars + nameChars + 1, path);
  } catch (const std::bad_alloc&) {
    return kFwOutOfMemory;
  }
}

Result LocateComponentFileFixed(const char16_t* fileName, std::u16string* path) {
  return LocateComponentFileFixed(FrameworkDirectory(), fileName, path);
}

Result LocateComponentFileGrowing(const char16_t* fileName, std::u16string* path) {
  return LocateComponentFileGrowing(FrameworkDirectory(), fileName, path);
}

Result LoadComponentFile(ComponentModule* holder, const char16_t* fileName) {
  if (holder == nullptr) return kFwInvalidArgument;
  std::u16string path;
  Result r = LocateComponentFileGrowing(fileName, &path);
  if (Failed(r)) return r;
  return holder->LoadModule(path.c_str());
}

Result CreateFrameworkComponent(const char16_t* fileName, const Guid& classId, const Guid& iid,
                                void** out) {
  // `out` is cleared before anything can fail, so the early return below leaves null in it.
  if (out == nullptr) return kFwInvalidArgument;
  *out = nullptr;
  IFrameworkModuleLoader* loader = AcquireFrameworkModuleLoader();
  std::u16string path;
  Result r = LocateComponentFileFixed(fileName, &path);
  if (Failed(r)) return r;
  return CreateObjectFromFile(loader, path.c_str(), classId, iid, out);
}

}  // namespace vela
