// What TrustedDomains.xml says about each trusted domain. Per record: its
// name (cnList), its domain (domainList) and a flag (ntFlags), parallel lists
// whose index i is record i's identifier in the searches; the record's
// phrases (ctSearch, ttSearch), strings (utSearch) and the further domains
// that belong to it (dtLocations, each targeting its record's domain).
//
// Section: one block holding version byte 1, cnList, domainList, ntFlags,
// ctSearch, ttSearch, utSearch; then dtLocations as its own block.
//
// Filled by the trusted-domain reader, built after all sources (utSearch,
// ctSearch, dtLocations, ttSearch), then written. One thread at a time.
#ifndef VELA_DATAOBJECTS_TRUSTED_DOMAINS_H_
#define VELA_DATAOBJECTS_TRUSTED_DOMAINS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "database/wide_string_list.h"
#include "dataobjects/netlocations.h"
#include "dataobjects/td_search.h"

namespace vela {

class MemoryFile;

class TrustedDomainInfoManager {
 public:
  static constexpr uint8_t kVersion = 1;
  // Identifiers are 16-bit: at most this many records can be told apart.
  static constexpr size_t kMaxRecords = 0x10000;

  // Empty; dtLocations named as the table of configuration_lists.h names it.
  TrustedDomainInfoManager();

  // Empties the lists and the searches (trees released, reserved 0) and
  // clears dtLocations (which keeps its name).
  void Clear();

  // Failures are reported under "TrustedDomainInfoManager::Write" / "::Read"
  // with "MemoryFile Read/Write error". Read returns false without a report
  // for another version byte.
  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);

  // The first capacity limit that the records exceed (too many records for
  // 16-bit identifiers, a search that stopped growing, or, once the parts
  // were built, a part's own limit), naming the part and the limit but not
  // the manager, whose name the caller puts before it; empty when
  // everything fits.
  std::u16string CapacityError() const;

  WideStringList cnList;
  WideStringList domainList;
  std::vector<bool> ntFlags;
  TDWordSearch ctSearch;
  TDWordSearch ttSearch;
  TDLetterSearch utSearch;
  NetLocations dtLocations;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_TRUSTED_DOMAINS_H_
