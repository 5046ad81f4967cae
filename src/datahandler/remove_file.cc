/*
 * Deletes a file after checking that there is one to delete. An empty path, a missing file or a
 * directory skips the deletion; otherwise the path goes to a bounded retry loop. Both routes end
 * in the same result trace.
 */
#include "datahandler/remove_file.h"

#include "component/framework_client.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "trace/trace.h"

namespace vela {

namespace {

bool DeleteWithRetries(const std::u16string& path, const Guid& id) {
  namespace rt = remove_trace;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    if (DeleteFileForced(path)) {
      trace::Info(id, rt::kDeleted, path, attempt);
      return true;
    }
    // The last attempt does not pause: attempts 0 and 1 warn and sleep, attempt 2 reports the
    // error, so a full failure sleeps 500 ms, not 750.
    if (attempt + 1 < kRemoveAttempts) {
      trace::Warning(id, rt::kRetry, path, kRemoveRetryMs, attempt, kRemoveAttempts);
      platform::Sleep(kRemoveRetryMs);
    } else {
      trace::Error(id, rt::kGaveUp, path, kRemoveRetryMs, attempt, kRemoveAttempts);
    }
  }
  return false;
}

}  // namespace

bool RemoveFileIfPresent(const std::u16string& path, const Guid& messageId) {
  namespace rt = remove_trace;
  trace::Info(messageId, rt::kEnter);
  trace::Info(messageId, rt::kPath, path);
  const std::string narrow = platform::Utf16ToUtf8(path);
  bool removed = true;
  if (path.empty() || !platform::Exists(narrow) || platform::IsDirectory(narrow)) {
    trace::Info(messageId, rt::kNothing, path);
  } else {
    removed = DeleteWithRetries(path, messageId);
  }
  trace::Info(messageId, rt::kResult, removed ? "true" : "false");
  return removed;
}

}  // namespace vela
