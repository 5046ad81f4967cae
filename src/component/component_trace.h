// Trace points of the component model (loading component files, binding the
// framework library): one message identifier, numbers unique within it.
#ifndef VELA_COMPONENT_COMPONENT_TRACE_H_
#define VELA_COMPONENT_COMPONENT_TRACE_H_

#include "vela/guid.h"

namespace vela::component_trace {

inline constexpr Guid kComponentModel = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E20");

// error (path): no trust verifier is available, the file is refused
inline constexpr uint16_t kNoVerifier = 10;
// warning (path, verdict): the trust verifier rejected the file
inline constexpr uint16_t kRejected = 11;
// error (path text): bkLib.so could not be loaded or lacks its export
inline constexpr uint16_t kFrameworkUnbound = 12;

}  // namespace vela::component_trace

#endif  // VELA_COMPONENT_COMPONENT_TRACE_H_
