// The machine-wide named lock as a named mutex of the global namespace
// ("Global\LockKOVAConfig"), so that every session and every account sees
// the same one. Its security descriptor lets every user wait on it and
// release it, and nothing more (no user may change its access or take it
// over); SYSTEM and the administrators have full access. A holder that ends
// without releasing leaves the mutex abandoned: the next wait gets it, and
// that counts as taken.
//
// A mutex of the system belongs to a thread and may be taken again by that
// thread; the contract here is that a second object of the same name is
// another holder, so the names held by this process are kept, and a name
// already held waits like one held elsewhere.
//
// VELA_LOCK_DIR, when set, scopes the name (tests that run side by side
// each have their own lock); path() is the mutex's name.
#include <cerrno>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/file.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/win32/win32.h"
// After windows.h, which it needs.
#include <sddl.h>

namespace vela::platform {

namespace {

constexpr char kNamespace[] = "Global\\";
// Wait and release for the world; generic all for SYSTEM and administrators.
constexpr wchar_t kMutexSecurity[] = L"D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)";
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr uint32_t kPollMs = 10;

Status FailWith(std::string_view operation, const std::string& path, int error) {
  Status status = Status::Failure(operation, path, error);
  SetLastError(status.error());
  return status;
}

// The names this process holds, whatever thread holds them.
std::mutex heldMutex;
std::set<std::string> heldNames;

bool MarkHeld(const std::string& name) {
  std::lock_guard<std::mutex> lock(heldMutex);
  return heldNames.insert(name).second;
}

void UnmarkHeld(const std::string& name) {
  std::lock_guard<std::mutex> lock(heldMutex);
  heldNames.erase(name);
}

// The mutex `name`, made with kMutexSecurity when no process has it yet.
HANDLE OpenLockMutex(const std::string& name, Status* status) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexSecurity, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    *status = FailWith("create", name, win32::LastErrno());
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  HANDLE h = ::CreateMutexExW(&attributes, win32::Wide(name).c_str(), 0, kMutexAccess);
  const int error = h == nullptr ? win32::LastErrno() : 0;
  ::LocalFree(descriptor);
  if (h == nullptr) *status = FailWith("open", name, error);
  return h;
}

// The characters a mutex name may not hold after its namespace.
std::string ScopeOf(const std::string& dir) {
  std::string scope = dir;
  for (char& c : scope) {
    if (c == '\\' || c == '/' || c == ':') c = '_';
  }
  return scope;
}

}  // namespace

bool IsDenial(int error) {
  return error == EACCES || error == EPERM || error == ELOOP || error == ENOTDIR || error == EROFS;
}

NamedLock::NamedLock(std::string name) : name_(std::move(name)) {
  auto scope = GetEnv("VELA_LOCK_DIR");
  defaultDirectory_ = !scope || scope->empty();
  path_ = kNamespace + name_;
  if (!defaultDirectory_) path_ += "." + ScopeOf(*scope);
}

NamedLock::~NamedLock() { Release(); }

Status NamedLock::Acquire(uint32_t timeoutMs) {
  if (fd_ >= 0) return Status();
  if (name_.empty()) return FailWith("lock", path_, ENOENT);
  Status opened;
  HANDLE h = OpenLockMutex(path_, &opened);
  if (h == nullptr) return opened;
  const int64_t start = HighResCounter();
  const int64_t limit = static_cast<int64_t>(timeoutMs) * (HighResFrequency() / 1000);
  for (;;) {
    const int64_t waited = HighResCounter() - start;
    DWORD slice = INFINITE;
    if (timeoutMs != kInfinite) {
      const int64_t left = (limit - waited) / (HighResFrequency() / 1000);
      slice = left > 0 ? static_cast<DWORD>(left) : 0;
    }
    const DWORD r = ::WaitForSingleObject(h, slice);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      if (MarkHeld(path_)) {
        fd_ = win32::HandleToInt(h);
        return Status();
      }
      // This thread held it already through another object: give back the
      // second count and wait as for any other holder.
      ::ReleaseMutex(h);
      if (timeoutMs != kInfinite && HighResCounter() - start >= limit) break;
      Sleep(kPollMs);
      continue;
    }
    if (r == WAIT_TIMEOUT) break;
    Status status = FailWith("lock", path_, win32::LastErrno());
    ::CloseHandle(h);
    return status;
  }
  ::CloseHandle(h);
  return FailWith("lock", path_, EWOULDBLOCK);
}

// The thread that took the lock releases it, as the system's mutex asks.
bool NamedLock::Release() {
  if (fd_ < 0) return false;
  HANDLE h = win32::IntToHandle(fd_);
  UnmarkHeld(path_);
  ::ReleaseMutex(h);
  ::CloseHandle(h);
  fd_ = -1;
  return true;
}

}  // namespace vela::platform
