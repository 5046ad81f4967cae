/*
 * Holds the table that ties each rule list of a Configuration to its name, storage, timer label,
 * optional readiness event and member. Configuration walks it to name, clear, write and read its
 * lists, so the order of the section entries is also their order in the database file. ListEntry
 * uses the same table as an array indexed by id. Two compile-time checks keep both uses valid when
 * entries are added or moved.
 */
#include "dataobjects/configuration_lists.h"

namespace vela {

namespace {

using C = Configuration;
constexpr ListStorage kItem = ListStorage::kSectionItem;

// The timer labels are the product's trace texts, spelled as it spells them.
constexpr ConfigurationList kLists[] = {
    {ListId::kBlockList, "blockList", kItem, u"Loading Block List", &C::blockListLoaded,
     [](C& c) -> NetLocations& { return c.blockList; }},
    {ListId::kSafeList, "safeList", kItem, u"Loading Safe List", nullptr,
     [](C& c) -> NetLocations& { return c.safeList; }},
    {ListId::kExceptionDomains, "exceptionDomains", kItem, u"Loading exception domains", nullptr,
     [](C& c) -> NetLocations& { return c.exceptionDomains; }},
    {ListId::kFullURLDomains, "fullURLDomains", kItem, u"Loading fullURLDomains", nullptr,
     [](C& c) -> NetLocations& { return c.fullURLDomains; }},
    {ListId::kSearchServices, "searchServices", kItem, u"Loading search services", nullptr,
     [](C& c) -> NetLocations& { return c.searchServices; }},
    {ListId::kPopularSites, "popularSites", kItem, u"Loading popular sites", &C::popularSitesLoaded,
     [](C& c) -> NetLocations& { return c.popularSites; }},
    {ListId::kWebHostingSites, "webHostingSites", kItem, u"Loading web hosting sites", nullptr,
     [](C& c) -> NetLocations& { return c.webHostingSites; }},
    {ListId::kTrustedDomainSites, "trustedDomainSites", kItem, u"Loading trusted Domain sites",
     nullptr, [](C& c) -> NetLocations& { return c.trustedDomainSites; }},
    {ListId::kDtLocations, "dtLocations", ListStorage::kTrustedDomainInfoManager, nullptr, nullptr,
     [](C& c) -> NetLocations& { return c.trustedDomainInfoManager.dtLocations; }},
};

// Compares each id with its index: kSafeList, the second entry, must have the value 1.
constexpr bool InIdOrder() {
  for (size_t i = 0; i < std::size(kLists); ++i) {
    if (static_cast<size_t>(kLists[i].id) != i) return false;
  }
  return true;
}
static_assert(InIdOrder(), "ListEntry finds an entry by its position");

// The section's own items first, so that their order is the section's.
constexpr bool SectionItemsFirst() {
  // Stays true once an entry from outside the section is seen, so a section item after it fails
  // the check. Here eight section items precede dtLocations, which passes.
  bool owned = false;
  for (const ConfigurationList& list : kLists) {
    if (list.storage != ListStorage::kSectionItem) owned = true;
    if (owned && list.storage == ListStorage::kSectionItem) return false;
  }
  return true;
}
static_assert(SectionItemsFirst(), "the section's lists come first, in its order");

}  // namespace

// The span views a constant array with static storage, so callers may keep it for the life of the
// program.
std::span<const ConfigurationList> ConfigurationLists() { return kLists; }

// There is no range check: the id must be that of a table entry.
const ConfigurationList& ListEntry(ListId id) { return kLists[static_cast<size_t>(id)]; }

}  // namespace vela
