// Configuration: the root data object of the rules database. It owns every
// rule list and data object of the database except the indicators, which
// follow its section in the same file.
//
// Section (see docs/database-format.md), in this order:
//    1  the byte 8 (not scrambled, not in a block)
//    2  resources                   Resources block
//    3  proxyPatterns               ProxyPatternMgr block
//    4  blockList                   NetLocations block (so are 5 to 11)
//    5  safeList            6  exceptionDomains      7  fullURLDomains
//    8  searchServices      9  popularSites         10  webHostingSites
//   11  trustedDomainSites
//                                   (items 4 to 11, their names, read timers
//                                   and readiness events: the table of
//                                   dataobjects/configuration_lists.h)
//   12  urlAnalysisData             CURLAnalysisData, not a block
//   13  reservedStrings             one block of seven wide strings
//   14  trustedDomainInfoManager    its two blocks
//   15  copyrightStr                CopyrightStr block
//
// Use: construct (empty), fill through the rule-source readers, finalise
// every member, Write. A reading object: construct, Read (or
// ConfigurationMgr::LoadConfigFile). One thread fills, finalises, writes or
// reads; the readiness events let other threads see which stages of a Read
// are complete. Not reused for a second compile.
#ifndef VELA_DATAOBJECTS_CONFIGURATION_H_
#define VELA_DATAOBJECTS_CONFIGURATION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataobjects/copyright_strings.h"
#include "dataobjects/netlocations.h"
#include "dataobjects/proxy_patterns.h"
#include "dataobjects/resources.h"
#include "dataobjects/trusted_domains.h"
#include "dataobjects/url_analysis.h"
#include "platform/sync.h"

namespace vela {

class IndicatorsData;
class MemoryFile;

class Configuration {
 public:
  // The first byte of the section.
  static constexpr uint8_t kVersion = 8;
  static constexpr size_t kReservedStringCount = 7;

  // Message numbers of the object's traces (module trace::ids::kConfiguration).
  static constexpr uint16_t kWrongVersion = 1;       // error, no arguments
  static constexpr uint16_t kExceptionMessage = 2;   // error, the message text
  static constexpr uint16_t kEventNotCreated = 3;    // error, no arguments

  // Every member empty, every list named as the table names it; creates the
  // five readiness events (unnamed, manual reset, not signalled; a failure
  // to create one is traced and leaves it null), then Clear.
  Configuration();
  // Clear, then the events, then the members.
  virtual ~Configuration();
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Resets the five events; empties proxyPatterns, pendingIdentifiers, every
  // list of the table and trustedDomainInfoManager. Leaves resources,
  // urlAnalysisData, copyrightStr and reservedStrings as they are (the lists
  // keep their names).
  void Clear();

  // Appends the section to a writing container. Every member must have been
  // finalised. False at the first failing item, after a report under
  // "Configuration::Write" whose number is the item's (1 to 15, as above;
  // what was appended stays: discard the container).
  bool Write(MemoryFile* file) const;
  // Reads the section at the current position of a reading container,
  // signalling resourcesLoaded, proxyPatternsLoaded, blockListLoaded,
  // popularSitesLoaded and allLoaded as those stages complete. False on a
  // first byte other than 8 (an error trace, no report) or at the first
  // failing item (a report under "Configuration::Read" with its number);
  // members and events of the stages already read keep their state.
  bool Read(MemoryFile* file);

  // Members, in declaration order.
  Resources resources;
  NetLocations safeList;
  NetLocations blockList;
  NetLocationEntryList pendingIdentifiers;  // not stored
  NetLocations searchServices;
  NetLocations popularSites;
  NetLocations webHostingSites;
  NetLocations exceptionDomains;
  NetLocations fullURLDomains;
  NetLocations trustedDomainSites;
  ProxyPatternMgr proxyPatterns;
  CURLAnalysisData urlAnalysisData;
  CopyrightStr copyrightStr;
  TrustedDomainInfoManager trustedDomainInfoManager;
  std::array<std::u16string, kReservedStringCount> reservedStrings;  // never set

  // Readiness events, in creation order; null when one could not be created.
  std::unique_ptr<platform::Event> blockListLoaded;
  std::unique_ptr<platform::Event> popularSitesLoaded;
  std::unique_ptr<platform::Event> allLoaded;
  std::unique_ptr<platform::Event> resourcesLoaded;
  std::unique_ptr<platform::Event> proxyPatternsLoaded;

 private:
  bool WriteSection(MemoryFile* file) const;
  bool ReadSection(MemoryFile* file);
  // Item 13; no reports of their own (the item's report follows).
  bool WriteReservedStrings(MemoryFile* file) const;
  bool ReadReservedStrings(MemoryFile* file);
};

// Loads a whole database file into a Configuration and an IndicatorsData.
class ConfigurationMgr {
 public:
  // Message numbers of the loader's traces (module trace::ids::kConfiguration).
  static constexpr uint16_t kLoadFileFailed = 10;         // error, the path
  static constexpr uint16_t kConfigurationReadFailed = 11;  // error
  static constexpr uint16_t kIndicatorsReadFailed = 12;     // error
  static constexpr uint16_t kLoaded = 13;                   // information, the path

  // Opens `path`, reads the Configuration section and then the indicators.
  // `loaded` ends equal to the result; on failure the two objects keep what
  // the steps before the failure read. Timed as
  // "ConfigurationMgr::LoadConfigFile".
  bool LoadConfigFile(const std::u16string& path, Configuration* configuration,
                      IndicatorsData* indicators);

  bool loaded = false;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_CONFIGURATION_H_
