// The load of one compile: runs the rule sources of the file list through
// their element readers into the Configuration and the IndicatorsData,
// finalises every list, looks for duplicates (traces only), checks the limits
// of the database format and adds the built-in copyright strings.
//
// Runs on the compiling thread; the only outside influence is the stop event,
// seen through the compile's stop latch: polled before each file, after the
// finalisations and at the end, and handed to the finalisations. Once any of
// them has seen the stop, the load fails, even if the event is no longer
// signalled at the end. Running out of memory is not caught here.
#ifndef VELA_COMPILER_LOAD_ALL_RULE_SOURCES_H_
#define VELA_COMPILER_LOAD_ALL_RULE_SOURCES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "compiler/compile_progress.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "platform/sync.h"

namespace vela {

// The pauseMs that never pauses. The compile takes pauseMs unsigned; its
// readers and finalisations take it signed (ToSignedPause), where this is -1,
// and every negative pause means none: a reader then never sleeps, and a
// finalisation only looks at the stop between its steps.
inline constexpr uint32_t kNeverPause = 0xFFFFFFFF;

// pauseMs as the readers and finalisations take it.
constexpr int32_t ToSignedPause(uint32_t pauseMs) { return static_cast<int32_t>(pauseMs); }

// Message numbers of the load's traces (module trace::ids::kRuleReading).
inline constexpr uint16_t kLoadStoppedBeforeFile = 1;   // error, the path
inline constexpr uint16_t kLoadListDuplicates = 2;      // error, the list's name
inline constexpr uint16_t kLoadDuplicateKeyHash = 3;    // error, index and hash
inline constexpr uint16_t kLoadDuplicateKeys = 4;       // error, how many
inline constexpr uint16_t kLoadCapacityExceeded = 5;    // error, the text
inline constexpr uint16_t kLoadStopped = 6;             // error, no arguments
inline constexpr uint16_t kLoadSourceUnreadable = 7;    // error, the text
inline constexpr uint16_t kLoadSourceDamaged = 8;       // error, the text

// Reads every path of `fileList` in order (each a complete path; the kind
// comes from its name), then finalises the lists in the order of
// compiler/compiled_lists.h with `pauseMs` (kNeverPause: no pauses) and
// `stop` (null: an event that is never signalled). Sets UrlRuleCount and
// HostnameRuleCount to 0 first.
//
// False, with the reason in *errorText (when given) and in an error trace:
//   - a file cannot be read (the text names it and says why) or its reader
//     fails; the later files are not read and nothing is finalised;
//   - a file is damaged: a byte 0 that other bytes than zeros follow (the
//     text names the file, the offset and its line); the same;
//   - `stop` is or becomes stopped (no copyright strings then);
//   - a list exceeds a limit of the database format: the text names the
//     source file (and its line, when one line met the limit), the list and
//     the limit; the data must not be written. A reader that stops at a
//     line a list or search cannot take (context error) fails the same way,
//     "PATH, line N: ..."; the later files are not read.
// True otherwise, *errorText untouched; duplicates never change the result.
// `progress` (null: none; not owned) is told how the reading goes, as
// compile_progress.h says.
bool LoadAllRuleSources(const std::string& inputDir, const std::vector<std::string>& fileList,
                        Configuration* configuration, IndicatorsData* indicators,
                        platform::StopLatch* stop, uint32_t pauseMs, int32_t lineBudget,
                        std::u16string* errorText = nullptr, CompileProgress* progress = nullptr);

// The first limit of the database format that the finalised objects exceed,
// naming the list and the limit; empty when everything fits.
std::u16string FindCapacityError(const Configuration& configuration,
                                 const IndicatorsData& indicators);

}  // namespace vela

#endif  // VELA_COMPILER_LOAD_ALL_RULE_SOURCES_H_
