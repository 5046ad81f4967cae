// Resources: the service settings that come with the rules (update server,
// configuration file, download and registration frequencies, registration
// address, user group, and the switches and servers of whole-page analysis
// and crash reporting). Filled from Resources.xml, one setting per line.
//
// Stored as one block (version byte 3):
//   version, server, configFile, downloadFrequency (i32),
//   registrationFrequency (i32), group, registrationUrl,
//   wholePageAnalysisExecute, wholePageAnalysisUseSilentReport (1 byte each),
//   wholePageAnalysisSilentReportServer, crashReportUseSilentReport (1 byte),
//   crashReportSilentReportServer
// Strings are MemoryFile wide strings. wholePageAnalysisSilentReportCode
// lives only in memory during a compile: it is never written nor read.
//
// One thread at a time.
#ifndef VELA_DATAOBJECTS_RESOURCES_H_
#define VELA_DATAOBJECTS_RESOURCES_H_

#include <cstdint>
#include <string>

namespace vela {

class MemoryFile;

struct Resources {
  static constexpr uint8_t kVersion = 3;

  std::u16string server;
  std::u16string configFile;
  int32_t downloadFrequency = 0;
  int32_t registrationFrequency = 0;
  std::u16string group;
  std::u16string registrationUrl;
  bool wholePageAnalysisExecute = false;
  bool wholePageAnalysisUseSilentReport = false;
  std::u16string wholePageAnalysisSilentReportServer;
  std::u16string wholePageAnalysisSilentReportCode;  // in memory only
  bool crashReportUseSilentReport = false;
  std::u16string crashReportSilentReportServer;

  // Appends the Resources block. False after a report ("Resources::Write")
  // when a put or the block fails.
  bool Write(MemoryFile* file) const;
  // Reads the block at the current position (timed as "Loading Resources").
  // False without a report on another version byte; false after a report
  // ("Resources::Read") when a get or the block fails, the fields read so
  // far kept. The silent-report code is left empty.
  bool Read(MemoryFile* file);

  bool operator==(const Resources&) const = default;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_RESOURCES_H_
