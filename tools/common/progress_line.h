// A line of progress for work that lasts, on standard error when it is a
// terminal: nothing at all otherwise. The line appears once the work has
// lasted `delayMs` (VELA_PROGRESS_DELAY_MS, default about a second, for the
// line of ForStandardError), is redrawn in place ("\r") when its text
// changes, at most every `intervalMs`, and is wiped when the work ends, so
// that what follows on the terminal starts on a clean line. The line of
// ForStandardError stays off while VELA_TRACE writes its lines to standard
// error ("N", "N:json"): the two would run into each other. One thread.
#ifndef VELA_TOOLS_COMMON_PROGRESS_LINE_H_
#define VELA_TOOLS_COMMON_PROGRESS_LINE_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "compiler/compile_progress.h"

namespace vela::tools {

class ProgressLine {
 public:
  static constexpr int64_t kDelayMs = 1000;
  static constexpr int64_t kIntervalMs = 100;

  // The work starts now; `out` is a terminal when `terminal`.
  ProgressLine(std::ostream& out, bool terminal, int64_t delayMs, int64_t intervalMs = kIntervalMs);
  // Clears the line.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The line for standard error, with the delay of the environment.
  static std::unique_ptr<ProgressLine> ForStandardError();

  // The work's state now: one short line (a terminal line is not wider than
  // 80 columns; a longer text is cut).
  void Show(const std::string& text);
  // Wipes the line if it was drawn; a later Show draws it again.
  void Clear();

 private:
  int64_t NowMs() const;

  std::ostream& out_;
  const bool terminal_;
  const int64_t delayMs_;
  const int64_t intervalMs_;
  const int64_t startMs_;
  int64_t drawnMs_ = 0;
  std::string drawn_;  // the text on the terminal; empty when none
  bool visible_ = false;
};

// A compile's progress on a ProgressLine: the rule source being read and
// the share of the sources' bytes behind, then the finalisation.
class CompileProgressLine final : public CompileProgress {
 public:
  explicit CompileProgressLine(ProgressLine* line) : line_(line) {}
  void Reading(const std::string& path, uint64_t doneBytes, uint64_t totalBytes) override;
  void Finalising() override;

 private:
  ProgressLine* line_;
};

}  // namespace vela::tools

#endif  // VELA_TOOLS_COMMON_PROGRESS_LINE_H_
