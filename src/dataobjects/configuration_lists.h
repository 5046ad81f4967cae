// The net-location lists of a Configuration, in one table: which lists there
// are, the name each goes by, who stores it, the timer of its read and the
// readiness event that follows that read. The section's writer and reader,
// the Configuration's naming and clearing of its lists, the compile (which
// adds, in compiler/compiled_lists.h, what it does with each list) and
// kovac's report all walk this table: a list is added or renamed here.
//
// Order: the lists that are items of the Configuration section of their own
// come first, in the order of the section (items 4 to 11); then the lists
// that their owner stores inside its own item (dtLocations, in item 14).
// Constant; safe from any thread.
#ifndef VELA_DATAOBJECTS_CONFIGURATION_LISTS_H_
#define VELA_DATAOBJECTS_CONFIGURATION_LISTS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dataobjects/configuration.h"

namespace vela {

// One value per list, in table order.
enum class ListId : uint8_t {
  kBlockList,
  kSafeList,
  kExceptionDomains,
  kFullURLDomains,
  kSearchServices,
  kPopularSites,
  kWebHostingSites,
  kTrustedDomainSites,
  kDtLocations,
};

// Who writes and reads a list.
enum class ListStorage : uint8_t {
  kSectionItem,               // the Configuration section, as an item of its own
  kTrustedDomainInfoManager,  // trustedDomainInfoManager, after its own block
};

struct ConfigurationList {
  ListId id;
  // The member's name, the one people see: the list's key in kovac's report,
  // the start of its capacity errors ("safeList: ...") and the argument of
  // the compile's duplicate trace. Never stored in a database.
  const char* name;
  ListStorage storage;
  // The label of the scoped timer around the list's read; null when its
  // owner's read is timed as a whole.
  const char16_t* readTimer;
  // The readiness event signalled once the list is read; null for none.
  std::unique_ptr<platform::Event> Configuration::*readyEvent;
  // The list within a Configuration.
  NetLocations& (*of)(Configuration&);

  NetLocations& In(Configuration& configuration) const { return of(configuration); }
  const NetLocations& In(const Configuration& configuration) const {
    return of(const_cast<Configuration&>(configuration));
  }
};

// Every list, in table order.
std::span<const ConfigurationList> ConfigurationLists();
// The entry of `id`.
const ConfigurationList& ListEntry(ListId id);

}  // namespace vela

#endif  // VELA_DATAOBJECTS_CONFIGURATION_LISTS_H_
