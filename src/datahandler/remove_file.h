// Deleting a file that may or may not be there, with retries: a file another
// process has open for a moment may refuse the first attempts.
#ifndef VELA_DATAHANDLER_REMOVE_FILE_H_
#define VELA_DATAHANDLER_REMOVE_FILE_H_

#include <cstdint>
#include <string>

#include "trace/message_ids.h"
#include "vela/guid.h"

namespace vela {

inline constexpr int kRemoveAttempts = 3;
inline constexpr uint32_t kRemoveRetryMs = 250;

// Message numbers of the traces, under the caller's message identifier.
namespace remove_trace {
inline constexpr uint16_t kEnter = 16;       // information
inline constexpr uint16_t kPath = 17;        // information (path)
inline constexpr uint16_t kNothing = 18;     // information (path): no such file, or a directory
inline constexpr uint16_t kRetry = 19;       // warning (path, 250, attempt, 3)
inline constexpr uint16_t kGaveUp = 20;      // error (path, 250, attempt, 3)
inline constexpr uint16_t kDeleted = 21;     // information (path, attempt)
inline constexpr uint16_t kResult = 22;      // information ("true" or "false")
}  // namespace remove_trace

// True when afterwards no file of that name is left: a path that does not
// exist, or names a directory, gives true at once and deletes nothing;
// otherwise up to three deletions through the framework (DeleteFileForced)
// 250 ms apart, false when all three fail.
bool RemoveFileIfPresent(const std::u16string& path,
                         const Guid& messageId = trace::ids::kDataHandler);

}  // namespace vela

#endif  // VELA_DATAHANDLER_REMOVE_FILE_H_
