// The file calls that every backend makes the same way, on top of File.
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/system.h"

namespace vela::platform {

Status File::ReadExact(void* buffer, size_t count) {
  auto* p = static_cast<char*>(buffer);
  // Read may give less than asked: of 10 bytes wanted, a first read of 4 moves p on by 4 and
  // leaves 6. A count of 0 succeeds without reading.
  while (count > 0) {
    size_t got = 0;
    if (Status s = Read(p, count, &got); !s.ok()) return s;
    if (got == 0) {  // the file ended first
      Status ended = Status::Failure("read", path_, EIO);
      // The read itself succeeded with 0 bytes, so the error has to be set here for LastError.
      SetLastError(ended.error());
      return ended;
    }
    p += got;
    count -= got;
  }
  return Status();
}

Status CopyFile(const std::string& from, const std::string& to) {
  File in;
  if (Status s = in.Open(from, OpenMode::kRead); !s.ok()) return s;
  File out;
  // Opened after the source, since kWrite truncates: a source that cannot be opened leaves the
  // target untouched.
  if (Status s = out.Open(to, OpenMode::kWrite); !s.ok()) return s;
  char buffer[65536];
  for (;;) {
    size_t got = 0;
    if (Status s = in.Read(buffer, sizeof buffer, &got); !s.ok()) return s;
    if (got == 0) break;
    if (Status s = out.Write(buffer, got); !s.ok()) return s;
  }
  return Status();
}


Status ReadWholeFile(const std::string& path, std::string* contents) {
  File f;
  if (Status s = f.Open(path, OpenMode::kRead); !s.ok()) return s;
  uint64_t size = 0;
  if (Status s = f.Size(&size); !s.ok()) return s;
  contents->assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < contents->size()) {
    size_t got = 0;
    if (Status s = f.Read(contents->data() + done, contents->size() - done, &got); !s.ok()) return s;
    if (got == 0) break;
    done += got;
  }
  // The size was taken once: a file that shrank since is cut to what was read, one that grew gives
  // its first size bytes.
  contents->resize(done);
  return Status();
}

}  // namespace vela::platform
