// The message identifier of each source module of the library. Message
// numbers are unique within a module.
#ifndef VELA_TRACE_MESSAGE_IDS_H_
#define VELA_TRACE_MESSAGE_IDS_H_

#include "vela/guid.h"

namespace vela::trace::ids {

// Module frame and session handler; fixed by the product's trace format files.
inline constexpr Guid kEntryPoint = MakeGuid("23CAF154-A126-F286-F25A-6202A4533408");
// ReportException sends number 12 under this identifier, with the summary and the detail text as
// its two arguments.
inline constexpr Guid kExceptionReport = MakeGuid("370A3771-34BD-B77B-DFC4-7510D33C3AF3");
inline constexpr Guid kHandler = MakeGuid("BDC5E9E9-E506-5404-7A03-BAEEB1593819");
inline constexpr Guid kDefsContext = MakeGuid("7C357638-B0F6-97C0-0F6D-BD9D654A4690");
inline constexpr Guid kResultConversion = MakeGuid("7EAE253D-3A2C-69CD-7800-35FF0280DA69");
inline constexpr Guid kGlobalEventClient = MakeGuid("D72F966B-EE80-5040-E775-34F364B9C1CA");
inline constexpr Guid kFormData = MakeGuid("898E5C2E-B0D7-517B-D302-6213122F166B");

// The data handler, the compiler, the database and the utilities.
inline constexpr Guid kDataHandler = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E01");
// The identifiers of this group differ only in their last two digits, so a new one needs an ending
// not yet taken. With a duplicate, the lookups by identifier in trace.cc could not tell the two
// modules apart.
inline constexpr Guid kRuleStatistics = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E02");
inline constexpr Guid kCompiler = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E03");
inline constexpr Guid kRuleReading = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E04");
// ExecutionTimer sends number 1 under this identifier, and its test compares received messages
// with this constant.
inline constexpr Guid kExecutionTimer = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E05");
inline constexpr Guid kStringUtilities = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E06");
inline constexpr Guid kRuleSourceFiles = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E07");
// The endings jump from 07 to 10 here, so they do not count the modules.
inline constexpr Guid kMemoryFile = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E10");
inline constexpr Guid kIndicators = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E11");
inline constexpr Guid kNetLocations = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E12");
inline constexpr Guid kTrustedDomains = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E13");
inline constexpr Guid kConfiguration = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E14");
inline constexpr Guid kResources = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E15");
inline constexpr Guid kProxyPatterns = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E16");
inline constexpr Guid kUrlAnalysis = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E17");
// An identifier for which ModuleName gives no name can still be traced: ModuleLabel then shows the
// GUID text in its place.
inline constexpr Guid kCopyrightStrings = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E18");

}  // namespace vela::trace::ids

#endif  // VELA_TRACE_MESSAGE_IDS_H_
