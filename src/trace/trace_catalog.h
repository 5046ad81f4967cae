// What a reader of the trace needs beside the numbers: the name of each
// module's message identifier and a short text for the trace points that a
// person has to understand (the start and end of an install or an event, and
// every failure). The numbers and identifiers are the trace format's; the
// names and texts only help reading. docs/tracing.md lists them all.
#ifndef VELA_TRACE_TRACE_CATALOG_H_
#define VELA_TRACE_TRACE_CATALOG_H_

#include <cstdint>
#include <span>

#include "vela/guid.h"

namespace vela::trace {

struct ModuleInfo {
  Guid id;
  const char* name;   // e.g. "VelaKupeHandler"
  const char* about;  // one line: what the module traces
};

struct PointText {
  Guid id;
  uint16_t number;
  const char* text;
};

// Every message identifier of the library and its tools, in the order of
// docs/tracing.md.
std::span<const ModuleInfo> Modules();
// Every trace point that has a short text.
std::span<const PointText> PointTexts();

// The module's name; null for an identifier that is not the library's.
const char* ModuleName(const Guid& id);
// The trace point's short text; null when it has none.
const char* TextOf(const Guid& id, uint16_t number);

// Which argument (from 0) of a trace point of the files and locks is the
// system error number of the operation that failed, so that the readable
// line gives the system's text beside it; -1 for any other point.
int SystemErrorArgument(const Guid& id, uint16_t number);

}  // namespace vela::trace

#endif  // VELA_TRACE_TRACE_CATALOG_H_
