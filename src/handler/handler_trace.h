// Message numbers of the handler's settings and package traces, all under
// trace::ids::kHandler. RemoveFileIfPresent's own traces (16 to 22) are in
// datahandler/remove_file.h.
#ifndef VELA_HANDLER_HANDLER_TRACE_H_
#define VELA_HANDLER_HANDLER_TRACE_H_

#include <cstdint>

namespace vela::handler_trace {

// The add callback of packing.
inline constexpr uint16_t kAddedNotDeleted = 23;    // warning (path)
inline constexpr uint16_t kAddedDeleted = 24;       // warning (path)

// Package transfers.
inline constexpr uint16_t kUnpackStart = 114;       // information
inline constexpr uint16_t kUnpackEnd = 115;         // information (result)
inline constexpr uint16_t kPackStart = 116;         // information
inline constexpr uint16_t kPackEnd = 117;           // information (result)

// Settings flags.
inline constexpr uint16_t kSetDefsZipInProgress = 118;    // information ("true"/"false")
inline constexpr uint16_t kSetFullUpdateRequested = 119;  // information ("true"/"false")
inline constexpr uint16_t kSetFlag = 120;                 // information ("true"/"false")
inline constexpr uint16_t kSetStoreCreated = 121;         // information
inline constexpr uint16_t kSetNoStore = 122;              // error (result)
inline constexpr uint16_t kSetStoreExisted = 123;         // information
inline constexpr uint16_t kSetKeyOpened = 124;            // information (key path)
inline constexpr uint16_t kSetWritten = 125;              // information (number, name)
inline constexpr uint16_t kSetSaved = 126;                // information
inline constexpr uint16_t kSetNotSaved = 127;             // error (result)
inline constexpr uint16_t kSetNotWritten = 128;           // error (number, name, result)
inline constexpr uint16_t kSetKeyNotOpened = 129;         // error (key path, result)
inline constexpr uint16_t kSetResult = 130;               // information (result)
inline constexpr uint16_t kCheckReadingFlag = 131;        // information
inline constexpr uint16_t kGetFullUpdateRequested = 132;  // information
inline constexpr uint16_t kGetFlag = 133;                 // information
inline constexpr uint16_t kGetStoreCreated = 134;         // information
inline constexpr uint16_t kGetNoStore = 135;              // error (result)
inline constexpr uint16_t kGetStoreExisted = 136;         // information
inline constexpr uint16_t kGetKeyOpened = 137;            // information (key path)
inline constexpr uint16_t kGetRead = 138;                 // information (name, "true"/"false")
inline constexpr uint16_t kGetMissing = 139;              // information (name)
inline constexpr uint16_t kGetNotRead = 140;              // error (name, result)
inline constexpr uint16_t kGetKeyNotOpened = 141;         // error (key path, result)
inline constexpr uint16_t kGetResult = 142;               // information (result)

// TransferPackage.
inline constexpr uint16_t kTransfer = 143;            // information ("true"/"false": extract)
inline constexpr uint16_t kNotOpenedToRead = 144;     // error (package path)
inline constexpr uint16_t kExtracted = 145;           // information (stored name)
inline constexpr uint16_t kNotExtracted = 146;        // warning (entry index)
inline constexpr uint16_t kCancelled = 147;           // information (package path)
inline constexpr uint16_t kJoinFailedPath = 148;      // error (definitions directory)
inline constexpr uint16_t kJoinFailedName = 149;      // error (stored name)
inline constexpr uint16_t kRemovingPackage = 150;     // information (package path)
inline constexpr uint16_t kExtractedCount = 151;      // information (count, package path)
inline constexpr uint16_t kCreatingPackage = 152;     // warning (package path)
inline constexpr uint16_t kNotCreated = 153;          // error (package path)
inline constexpr uint16_t kXmlNotAdded = 154;         // error (package path)
inline constexpr uint16_t kCcsNotAdded = 155;         // error
inline constexpr uint16_t kPackedCount = 156;         // information (count, package path)
inline constexpr uint16_t kArchiveError = 157;        // error (description)
inline constexpr uint16_t kTransferException = 158;   // error (detail text)
inline constexpr uint16_t kElapsed = 159;             // information (milliseconds, floating point)
inline constexpr uint16_t kTransferDone = 160;        // information

// CheckPackage.
inline constexpr uint16_t kCheckPackage = 167;        // information
inline constexpr uint16_t kNoPackage = 168;           // warning (package path, 0x80030002)
inline constexpr uint16_t kFlagNotRead = 169;         // error
inline constexpr uint16_t kInProgress = 170;          // warning
inline constexpr uint16_t kNotInProgress = 171;       // information
inline constexpr uint16_t kCheckArchiveError = 172;   // error
inline constexpr uint16_t kCheckException = 173;      // error (detail text)
inline constexpr uint16_t kDamaged = 174;             // warning (package path, result)
inline constexpr uint16_t kCheckResult = 175;         // information (result)

// CheckRulesDatabase.
inline constexpr uint16_t kCheckDatabase = 176;       // information
inline constexpr uint16_t kDatabaseNotJoined = 177;   // error (data directory, "qtrw.dat")
inline constexpr uint16_t kNoDataDir = 178;           // error
inline constexpr uint16_t kNoDatabase = 179;          // warning (path, 0x80030002)

// Why an entry of the package was not extracted; precedes its trace 146.
inline constexpr uint16_t kEntryRefused = 230;        // warning (entry index, stored name, reason)

// Temporary files of earlier transfers, removed at the start of a transfer.
inline constexpr uint16_t kStaleRemoved = 231;        // information (path)
inline constexpr uint16_t kStaleKept = 232;           // warning (path)

}  // namespace vela::handler_trace

#endif  // VELA_HANDLER_HANDLER_TRACE_H_
