// The trace points of the source tree, read from its numbering constants, for
// docs/tracing.md.
//
// A numbering constant is a line `constexpr uint16_t kName = N;` (decimal)
// in a source file that traces. Its module is the message identifier that
// the trace calls naming it pass (`trace::Error(ids::kHandler, kName, ...)`);
// when no call names it with a known identifier, the one identifier that the
// file and its sibling (foo.h beside foo.cc) refer to. Its level is the
// calls' level, else the first word of its comment, else the level of the
// file's calls whose number is a variable when they share one. Its notes are
// the comment on its line, else the comment just above it when that comment
// belongs to it alone.
#ifndef VELA_TOOLS_TRACE_DOCS_TRACE_POINTS_H_
#define VELA_TOOLS_TRACE_DOCS_TRACE_POINTS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vela::tracedocs {

struct TracePoint {
  std::string module;  // the name from trace::Modules()
  uint16_t number = 0;
  std::string constant;  // e.g. "kStart"
  std::string file;      // relative to the source tree
  std::string level;     // "error", "warning", "info", "info, warning", or empty
  std::string notes;     // the constant's comment, without its level word
};

struct Scan {
  std::vector<TracePoint> points;     // by module (in trace::Modules() order), then number
  std::vector<std::string> problems;  // each a line "FILE: ..." or "MODULE #N: ..."
};

// Reads src/, components/ and tools/ under `sourceDir` (tests excluded).
// Problems: a message identifier without a name in the catalogue, a
// constant whose module cannot be told, two constants with one number in a
// module, a short text of the catalogue for a number no constant has, an
// error or warning without a short text.
Scan ScanSourceTree(const std::string& sourceDir);

// The generated part of docs/tracing.md: the modules and each one's trace
// points, with the catalogue's names and short texts.
std::string RenderMarkdown(const Scan& scan);

// The line from which docs/tracing.md is generated; what precedes it is
// written by hand.
extern const char kGeneratedMarker[];

}  // namespace vela::tracedocs

#endif  // VELA_TOOLS_TRACE_DOCS_TRACE_POINTS_H_
