/*
 * Stores the service settings as one versioned block and reads them back. Write and Read pass
 * through the same fields in the same order, and since no field names are stored, that order is
 * the format. Each step runs through VELA_STEP, which reports under the function's name and
 * returns false at the first failure.
 */
#include "dataobjects/resources.h"

#include "database/memory_file.h"
#include "dataobjects/section_steps.h"
#include "trace/execution_timer.h"

namespace vela {

namespace {

constexpr char16_t kWriteName[] = u"Resources::Write";
constexpr char16_t kReadName[] = u"Resources::Read";

}  // namespace

// A change in the order or type of the steps must be mirrored in Read and needs another kVersion,
// or old blocks would be taken apart at the wrong offsets.
bool Resources::Write(MemoryFile* file) const {
  // Fails when the file already has an open block, so the settings cannot be nested in another
  // block.
  VELA_STEP(kWriteName, file->StartWriteBlock());
  VELA_STEP(kWriteName, file->PutByte(kVersion));
  VELA_STEP(kWriteName, file->Write(server));
  VELA_STEP(kWriteName, file->Write(configFile));
  VELA_STEP(kWriteName, file->PutInt32(downloadFrequency));
  VELA_STEP(kWriteName, file->PutInt32(registrationFrequency));
  VELA_STEP(kWriteName, file->Write(group));
  VELA_STEP(kWriteName, file->Write(registrationUrl));
  VELA_STEP(kWriteName, file->PutBool(wholePageAnalysisExecute));
  VELA_STEP(kWriteName, file->PutBool(wholePageAnalysisUseSilentReport));
  VELA_STEP(kWriteName, file->Write(wholePageAnalysisSilentReportServer));
  // wholePageAnalysisSilentReportCode is deliberately not part of the block.
  VELA_STEP(kWriteName, file->PutBool(crashReportUseSilentReport));
  VELA_STEP(kWriteName, file->Write(crashReportSilentReportServer));
  VELA_STEP(kWriteName, file->EndWriteBlock());
  return true;
}

bool Resources::Read(MemoryFile* file) {
  // Lives until the function returns, so failed reads are timed too.
  ExecutionTimer timer(u"Loading Resources");
  VELA_STEP(kReadName, file->StartReadBlock());
  uint8_t version = 0;
  VELA_STEP(kReadName, file->GetByte(&version));
  if (version != kVersion) return false;  // the caller reports its own failure
  // Values go straight into the members, with no temporary copy, so a caller that needs the old
  // settings after a failure must keep them itself.
  VELA_STEP(kReadName, file->Read(&server));
  VELA_STEP(kReadName, file->Read(&configFile));
  VELA_STEP(kReadName, file->GetInt32(&downloadFrequency));
  VELA_STEP(kReadName, file->GetInt32(&registrationFrequency));
  VELA_STEP(kReadName, file->Read(&group));
  VELA_STEP(kReadName, file->Read(&registrationUrl));
  VELA_STEP(kReadName, file->GetBool(&wholePageAnalysisExecute));
  VELA_STEP(kReadName, file->GetBool(&wholePageAnalysisUseSilentReport));
  VELA_STEP(kReadName, file->Read(&wholePageAnalysisSilentReportServer));
  // Nothing in the block replaces this member, so a value left from earlier use would otherwise
  // survive the read.
  wholePageAnalysisSilentReportCode.clear();
  VELA_STEP(kReadName, file->GetBool(&crashReportUseSilentReport));
  VELA_STEP(kReadName, file->Read(&crashReportSilentReportServer));
  file->EndReadBlock();
  return true;
}

#undef VELA_STEP

}  // namespace vela
