// The registry as files: one store file per view in the registry directory.
//
// A store file is UTF-8 text, one record per line, fields separated by a
// tab; within a field "%", tab, and every control character are written as
// "%" and two hexadecimal digits:
//
//   VelaRegistry<TAB>1             the header
//   K<TAB>key                      a key; the values below belong to it
//   V<TAB>name<TAB>value           a string value of the key above
//   E<TAB>count                    the end: the number of K and V records
//
// Anything else (no header, another version, an unknown record, a value
// before any key, a key or name twice, a bad escape, a missing or wrong end
// record, bytes after it, a file beyond kMaxStoreBytes) makes the file
// damaged.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/unicode.h"

namespace vela::platform {

namespace {

// Parse compares the whole first line with this text before any splitting into fields, so the tab
// here is a raw separator and the version is never read as a number.
constexpr char kHeader[] = "VelaRegistry\t1";
// 4,194,304 bytes. Load and Write both reject only what is larger, so a store that Write accepts
// is never too big for Load.
constexpr uint64_t kMaxStoreBytes = 4u << 20;
constexpr char kKeySeparator = '\\';

struct Value {
  std::string name;
  std::string text;
};

// A key holds its full path; there is no tree. Parent keys exist only by implication, through
// IsAtOrBelow.
struct Key {
  std::string name;
  std::vector<Value> values;
};

struct Store {
  std::vector<Key> keys;
};

// Damage is kept apart from failure because callers differ: LoadForReading turns it into an empty
// store, while Write refuses to go on and leaves the file as it is.
enum class LoadStatus { kOk, kDamaged, kAccessDenied, kFailed };

// Folds ASCII only, whatever the locale. Bytes of multi-byte UTF-8 characters pass unchanged, so
// names that differ in the case of a non-ASCII letter stay different.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// True when `key` is `ancestor` or lies below it.
bool IsAtOrBelow(std::string_view key, std::string_view ancestor) {
  if (key.size() == ancestor.size()) return SameName(key, ancestor);
  // The separator test keeps siblings apart: for the ancestor "A\B", "A\B\C" has a backslash at
  // index 3 and matches, while "A\BC" has "C" there and does not. The size test keeps that index
  // in range.
  return key.size() > ancestor.size() && key[ancestor.size()] == kKeySeparator &&
         SameName(key.substr(0, ancestor.size()), ancestor);
}

bool ValidKey(std::string_view key) {
  // The empty test comes first because front() and back() need at least one character.
  if (key.empty() || key.front() == kKeySeparator || key.back() == kKeySeparator) return false;
  // ToName already refuses NUL from callers, but a "%00" in a store file can still bring one here.
  if (key.find('\0') != std::string_view::npos) return false;
  // The literal is two backslashes, which would mean an empty component in the middle of the path.
  return key.find("\\\\") == std::string_view::npos;
}

RegistryStatus FromErrno(int error) {
  return error == EACCES || error == EPERM ? RegistryStatus::kAccessDenied : RegistryStatus::kFailed;
}

// --- Escaping of fields ---

bool NeedsEscape(unsigned char c) { return c == '%' || c < 0x20 || c == 0x7F; }

void AppendEscaped(std::string* out, std::string_view field) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : field) {
    // char may be signed; without the cast a UTF-8 byte such as 0xC3 could be negative and index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (!NeedsEscape(c)) {
      out->push_back(ch);
      continue;
    }
    out->push_back('%');
    // A tab (0x09) becomes "%09" and a percent sign (0x25) becomes "%25", so no raw tab or newline
    // inside a field can break the line format.
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 0xF]);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses AppendEscaped, and also takes lower-case digits and escapes of characters that need
// none. On false, `out` may hold the part decoded so far.
bool Unescape(std::string_view field, std::string* out) {
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c != '%') {
      // "%" was handled above, so this refuses raw control characters, which AppendEscaped never
      // writes.
      if (NeedsEscape(c)) return false;
      out->push_back(field[i]);
      continue;
    }
    // Both digits must lie inside the field: "%41" has size 3 and passes with i = 0, while "%4"
    // has size 2 and fails.
    if (i + 2 >= field.size()) return false;
    const int high = HexDigit(field[i + 1]);
    const int low = HexDigit(field[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    // Moves to the second digit; the loop's own ++i then steps past it.
    i += 2;
  }
  return true;
}

// --- Parsing and writing the store file ---

std::vector<std::string_view> SplitFields(std::string_view line) {
  // The fields are views into `line` and copy nothing. There is at least one even for an empty
  // line, so ParseRecord may read fields[0] unchecked.
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// The pointer goes into the vector, so adding a key to the store may invalidate it.
Key* FindKey(Store* store, std::string_view name) {
  for (Key& key : store->keys) {
    if (SameName(key.name, name)) return &key;
  }
  return nullptr;
}

Value* FindValue(Key* key, std::string_view name) {
  for (Value& value : key->values) {
    if (SameName(value.name, name)) return &value;
  }
  return nullptr;
}

// One record line into `store`; false when it does not belong there.
bool ParseRecord(std::string_view line, Store* store, bool* ended, uint64_t* records) {
  const std::vector<std::string_view> fields = SplitFields(line);
  if (fields[0] == "K" && fields.size() == 2) {
    Key key;
    // The key is checked after unescaping, so an escaped backslash or NUL cannot get round
    // ValidKey, and keys that differ only in ASCII case count as duplicates.
    if (!Unescape(fields[1], &key.name) || !ValidKey(key.name) || FindKey(store, key.name) != nullptr) {
      return false;
    }
    store->keys.push_back(std::move(key));
  } else if (fields[0] == "V" && fields.size() == 3 && !store->keys.empty()) {
    Value value;
    if (!Unescape(fields[1], &value.name) || !Unescape(fields[2], &value.text)) return false;
    // Only the current key is searched: the same value name may appear under different keys.
    if (FindValue(&store->keys.back(), value.name) != nullptr) return false;
    store->keys.back().values.push_back(std::move(value));
  } else if (fields[0] == "E" && fields.size() == 2) {
    *ended = true;
    // Returns before the increment below, so the end record does not count itself: one key with
    // two values ends with a count of 3. The text is compared, so "03" is refused.
    return fields[1] == std::to_string(*records);
  } else {
    return false;
  }
  ++*records;
  return true;
}

// On false, `store` may already hold the records read before the fault; Load clears them.
bool Parse(std::string_view text, Store* store) {
  bool headerSeen = false, ended = false;
  uint64_t records = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    if (ended) return false;  // bytes after the end record
    const size_t newline = text.find('\n', pos);
    if (newline == std::string_view::npos) return false;  // a cut-off last line
    const std::string_view line = text.substr(pos, newline - pos);
    pos = newline + 1;
    if (!headerSeen) {
      if (line != kHeader) return false;
      headerSeen = true;
      continue;
    }
    if (!ParseRecord(line, store, &ended, &records)) return false;
  }
  // An empty text never enters the loop and is refused here, as is one that stops before its end
  // record.
  return ended;
}

std::string Serialize(const Store& store) {
  std::string out = std::string(kHeader) + "\n";
  uint64_t records = 0;
  for (const Key& key : store.keys) {
    out += "K\t";
    AppendEscaped(&out, key.name);
    out += "\n";
    ++records;
    for (const Value& value : key.values) {
      out += "V\t";
      AppendEscaped(&out, value.name);
      out += "\t";
      AppendEscaped(&out, value.text);
      out += "\n";
      ++records;
    }
  }
  return out + "E\t" + std::to_string(records) + "\n";
}

// --- The store file on disk ---

LoadStatus FailedOpen() {
  const int error = LastError();
  if (error == ENOENT || error == ENOTDIR) return LoadStatus::kOk;  // no store yet: no keys
  return error == EACCES || error == EPERM ? LoadStatus::kAccessDenied : LoadStatus::kFailed;
}

LoadStatus Load(const std::string& path, Store* store) {
  store->keys.clear();
  if (path.empty()) return LoadStatus::kOk;
  // Readers take no lock. ReplaceStore renames a complete file into place, so an opened store is
  // either the old one or the new one, not a mixture.
  File file;
  if (!file.Open(path, OpenMode::kRead).ok()) return FailedOpen();
  uint64_t size = 0;
  if (!file.Size(&size).ok()) return LoadStatus::kFailed;
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (size > kMaxStoreBytes) return LoadStatus::kDamaged;
  std::string text(static_cast<size_t>(size), '\0');
  if (!file.ReadExact(text.data(), text.size()).ok()) return LoadStatus::kFailed;
  if (!Parse(text, store)) {
    store->keys.clear();
    return LoadStatus::kDamaged;
  }
  return LoadStatus::kOk;
}

// A store to read from: a damaged one holds no keys.
RegistryStatus LoadForReading(RegistryView view, Store* store) {
  switch (Load(RegistryStorePath(view), store)) {
    case LoadStatus::kOk:
    case LoadStatus::kDamaged:
      return RegistryStatus::kOk;
    case LoadStatus::kAccessDenied:
      return RegistryStatus::kAccessDenied;
    case LoadStatus::kFailed:
      break;
  }
  return RegistryStatus::kFailed;
}

// The writers' lock of one store: a lock file beside it held with flock.
class StoreLock {
 public:
  // The lock has a file of its own because ReplaceStore puts a new file at the store's path:
  // writers locking the store itself could hold locks on two different files at once.
  explicit StoreLock(const std::string& path) {
    // With O_CLOEXEC a program started meanwhile does not inherit the descriptor, which would keep
    // the flock held after this object is gone.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      SetLastError(errno);
      return;
    }
    int rc;
    do {
      // Waits until other writers are done; a signal may interrupt the wait, which is then begun
      // again.
      rc = ::flock(fd_, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved before close, which may change errno.
      SetLastError(errno);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  // A copy would close the same descriptor a second time and could end the lock early.
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool IsHeld() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes `text` as the new store file at `path`: a temporary file beside
// it, flushed, renamed over it, and the directory flushed. The temporary
// file is removed when any step fails.
bool ReplaceStore(const std::string& path, const std::string& text) {
  // The temporary file goes into the same directory so that the rename stays within one file
  // system.
  const std::string dir = DirName(path);
  std::string temp;
  if (!CreateTempFile(dir, "." + BaseName(path) + ".", ".tmp", &temp).ok()) return false;
  File file;
  bool ok = ::chmod(temp.c_str(), 0644) == 0 || (SetLastError(errno), false);
  // The chain stops at the first failure. The flush comes before the rename, so that the store's
  // name does not come to refer to contents not yet written out.
  ok = ok && file.Open(temp, OpenMode::kWrite).ok() && file.Write(text.data(), text.size()).ok() &&
       file.Flush().ok();
  file.Close();
  ok = ok && ReplaceFile(temp, path).ok();
  if (!ok) {
    // Kept across DeleteFile, which may set an error of its own; Write turns the first one into
    // its status.
    const int error = LastError();
    DeleteFile(temp);
    SetLastError(error);
    return false;
  }
  // The new store is already in place here, so the result of this step does not change the
  // outcome.
  SyncDirectory(dir);
  return true;
}

RegistryStatus Write(RegistryView view, const std::string& key, const std::string& name,
                     const std::string& text) {
  const std::string path = RegistryStorePath(view);
  if (path.empty()) return RegistryStatus::kFailed;
  // Must come before the lock, whose file lies in this directory.
  if (!CreateDirectories(DirName(path), 0755).ok()) return FromErrno(LastError());
  StoreLock lock(path + ".lock");
  if (!lock.IsHeld()) return FromErrno(LastError());
  // Loaded only once the lock is held, and the lock lasts until return: two writers loading the
  // same old store would otherwise lose one of the changes.
  Store store;
  switch (Load(path, &store)) {
    case LoadStatus::kOk: break;
    case LoadStatus::kDamaged: return RegistryStatus::kDamaged;
    case LoadStatus::kAccessDenied: return RegistryStatus::kAccessDenied;
    case LoadStatus::kFailed: return RegistryStatus::kFailed;
  }
  Key* k = FindKey(&store, key);
  if (k == nullptr) {
    store.keys.push_back(Key{key, {}});
    // Taken after push_back, which may move the keys.
    k = &store.keys.back();
  }
  if (Value* v = FindValue(k, name)) {
    // Only the text changes; the name keeps the spelling it was first stored with.
    v->text = text;
  } else {
    k->values.push_back(Value{name, text});
  }
  const std::string serialized = Serialize(store);
  if (serialized.size() > kMaxStoreBytes) {
    SetLastError(EFBIG);
    return RegistryStatus::kFailed;
  }
  return ReplaceStore(path, serialized) ? RegistryStatus::kOk : FromErrno(LastError());
}

bool ToName(std::u16string_view text, std::string* out) {
  if (text.find(u'\0') != std::u16string_view::npos) return false;
  *out = Utf16ToUtf8(text);
  return true;
}

}  // namespace

std::string RegistryDirectory() {
  auto dir = GetEnv("VELA_REGISTRY_DIR");
  // A variable set to an empty string counts as unset.
  if (dir && !dir->empty()) return *dir;
  const std::string state = StateDirectory();
  return state.empty() ? std::string() : JoinPath(state, "registry");
}

std::string RegistryStorePath(RegistryView view) {
  const std::string dir = RegistryDirectory();
  if (dir.empty()) return std::string();
  return JoinPath(dir, view == RegistryView::kNative ? "native.reg" : "32bit.reg");
}

RegistryStatus OpenRegistryKey(RegistryView view, std::u16string_view key) {
  try {
    std::string k;
    if (!ToName(key, &k) || !ValidKey(k)) return RegistryStatus::kInvalidName;
    Store store;
    const RegistryStatus loaded = LoadForReading(view, &store);
    if (loaded != RegistryStatus::kOk) return loaded;
    for (const Key& stored : store.keys) {
      // A stored "A\B\C" also makes "A" and "A\B" open, though neither has a record of its own.
      if (IsAtOrBelow(stored.name, k)) return RegistryStatus::kOk;
    }
    return RegistryStatus::kNotFound;
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return RegistryStatus::kFailed;
  }
}

RegistryStatus ReadRegistryString(RegistryView view, std::u16string_view key, std::u16string_view name,
                                  std::u16string* value) {
  try {
    std::string k, n;
    if (value == nullptr || !ToName(key, &k) || !ValidKey(k) || !ToName(name, &n)) {
      return RegistryStatus::kInvalidName;
    }
    Store store;
    const RegistryStatus loaded = LoadForReading(view, &store);
    if (loaded != RegistryStatus::kOk) return loaded;
    Key* found = FindKey(&store, k);
    const Value* v = found != nullptr ? FindValue(found, n) : nullptr;
    // A missing key and a missing value give the same status, and `value` is left untouched. A key
    // that exists only as a parent opens but has no values to read.
    if (v == nullptr) return RegistryStatus::kNotFound;
    *value = Utf8ToUtf16(v->text);
    return RegistryStatus::kOk;
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return RegistryStatus::kFailed;
  }
}

RegistryStatus WriteRegistryString(RegistryView view, std::u16string_view key, std::u16string_view name,
                                   std::u16string_view value) {
  try {
    std::string k, n, v;
    // The value goes through ToName too, so a NUL inside it is also reported as an invalid name.
    if (!ToName(key, &k) || !ValidKey(k) || !ToName(name, &n) || !ToName(value, &v)) {
      return RegistryStatus::kInvalidName;
    }
    return Write(view, k, n, v);
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return RegistryStatus::kFailed;
  }
}

}  // namespace vela::platform
