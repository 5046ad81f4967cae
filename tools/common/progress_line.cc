#include "progress_line.h"

#include <charconv>
#include <iostream>
#include <optional>
#include <system_error>

#include "platform/file.h"
#include "platform/system.h"

namespace vela::tools {

namespace {

constexpr size_t kMaxColumns = 79;  // the cursor stays on the line

// VELA_PROGRESS_DELAY_MS when it is a number of milliseconds, else the default.
int64_t DelayFromEnvironment() {
  const std::optional<std::string> text = platform::GetEnv("VELA_PROGRESS_DELAY_MS");
  int64_t value = 0;
  if (!text || text->empty()) return ProgressLine::kDelayMs;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return ProgressLine::kDelayMs;
  return value;
}

// VELA_TRACE "N" and "N:json" write the trace lines to standard error,
// where a progress line would run into them.
bool TracesOnStandardError() {
  const std::optional<std::string> text = platform::GetEnv("VELA_TRACE");
  if (!text || text->empty()) return false;
  const size_t colon = text->find(':');
  return colon == std::string::npos || text->substr(colon + 1) == "json";
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, bool terminal, int64_t delayMs, int64_t intervalMs)
    : out_(out), terminal_(terminal), delayMs_(delayMs), intervalMs_(intervalMs), startMs_(NowMs()) {}

ProgressLine::~ProgressLine() { Clear(); }

std::unique_ptr<ProgressLine> ProgressLine::ForStandardError() {
  const bool terminal = platform::StandardErrorIsTerminal() && !TracesOnStandardError();
  return std::make_unique<ProgressLine>(std::cerr, terminal, DelayFromEnvironment());
}

int64_t ProgressLine::NowMs() const {
  return platform::HighResCounter() * 1000 / platform::HighResFrequency();
}

void ProgressLine::Show(const std::string& text) {
  if (!terminal_) return;
  const std::string line = text.substr(0, kMaxColumns);
  if (visible_ && line == drawn_) return;
  const int64_t now = NowMs();
  if (now - startMs_ < delayMs_) return;
  if (visible_ && now - drawnMs_ < intervalMs_) return;
  out_ << '\r' << line;
  // Spaces over what a longer old text leaves standing, and the cursor back
  // after the text.
  if (drawn_.size() > line.size()) out_ << std::string(drawn_.size() - line.size(), ' ') << '\r' << line;
  out_ << std::flush;
  drawn_ = line;
  drawnMs_ = now;
  visible_ = true;
}

void ProgressLine::Clear() {
  if (!visible_) return;
  out_ << '\r' << std::string(drawn_.size(), ' ') << '\r' << std::flush;
  drawn_.clear();
  visible_ = false;
}

void CompileProgressLine::Reading(const std::string& path, uint64_t doneBytes, uint64_t totalBytes) {
  const uint64_t percent = totalBytes == 0 ? 100 : doneBytes * 100 / totalBytes;
  line_->Show("compiling: reading " + platform::BaseName(path) + ", " + std::to_string(percent) +
              "% of the rule sources read");
}

void CompileProgressLine::Finalising() {
  line_->Show("compiling: every rule source read, preparing the lists and writing the database");
}

}  // namespace vela::tools
