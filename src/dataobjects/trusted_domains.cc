/*
 * Holds the lists, the searches and dtLocations as one unit, which Write and Read move to and from
 * a MemoryFile. The section is a block with a version byte, the lists and the searches, followed
 * by dtLocations outside the block. The order of the steps is the format, so a change in Write
 * needs the same change in Read. CapacityError tells why the content cannot be stored.
 */
#include "dataobjects/trusted_domains.h"

#include "database/memory_file.h"
#include "dataobjects/configuration_lists.h"
#include "dataobjects/section_steps.h"
#include "text/string_utilities.h"

namespace vela {

namespace {


// The digits are ASCII, so widening them one by one is enough.
std::u16string Number(uint64_t n) {
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

TrustedDomainInfoManager::TrustedDomainInfoManager() {
  dtLocations.SetName(ListEntry(ListId::kDtLocations).name);
  Clear();
}

void TrustedDomainInfoManager::Clear() {
  cnList.clear();
  domainList.clear();
  ntFlags.clear();
  ctSearch.Clear();
  ttSearch.Clear();
  utSearch.Clear();
  dtLocations.Clear();
}

bool TrustedDomainInfoManager::Write(MemoryFile* file) const {
  constexpr const char16_t* kName = u"TrustedDomainInfoManager::Write";
  if (!file->StartWriteBlock()) return FailedStep(kName);
  if (!file->PutByte(kVersion)) return FailedStep(kName);
  if (!file->Write(cnList)) return FailedStep(kName);
  if (!file->Write(domainList)) return FailedStep(kName);
  if (!file->Write(ntFlags)) return FailedStep(kName);
  if (!ctSearch.Write(file)) return FailedStep(kName);
  if (!ttSearch.Write(file)) return FailedStep(kName);
  if (!utSearch.Write(file)) return FailedStep(kName);
  if (!file->EndWriteBlock()) return FailedStep(kName);
  if (!dtLocations.Write(file)) return FailedStep(kName);
  return true;
}

bool TrustedDomainInfoManager::Read(MemoryFile* file) {
  constexpr const char16_t* kName = u"TrustedDomainInfoManager::Read";
  if (!file->StartReadBlock()) return FailedStep(kName);
  uint8_t version = 0;
  if (!file->GetByte(&version)) return FailedStep(kName);
  // Another version is refused without FailedStep, unlike every other failure here.
  if (version != kVersion) return false;
  // The parts are read straight into the members, so after a failure further down the earlier ones
  // may already hold new content.
  if (!file->Read(&cnList)) return FailedStep(kName);
  if (!file->Read(&domainList)) return FailedStep(kName);
  if (!file->Read(&ntFlags)) return FailedStep(kName);
  if (!ctSearch.Read(file)) return FailedStep(kName);
  if (!ttSearch.Read(file)) return FailedStep(kName);
  if (!utSearch.Read(file)) return FailedStep(kName);
  file->EndReadBlock();
  if (!dtLocations.Read(file)) return FailedStep(kName);
  return true;
}

// Returns the first limit found, or an empty string when there is none. Add errors come before
// build errors because they exist even if Build was never called.
std::u16string TrustedDomainInfoManager::CapacityError() const {
  if (domainList.size() > kMaxRecords) {
    return Number(domainList.size()) + u" records exceed the limit of " + Number(kMaxRecords) +
           u" that 16-bit identifiers can number";
  }
  // A search that stopped growing can never be built, built or not.
  for (const auto& [name, search] : {std::pair<const char16_t*, const std::u16string*>{
                                         u"utSearch: ", &utSearch.addError()},
                                     {u"ctSearch: ", &ctSearch.addError()},
                                     {u"ttSearch: ", &ttSearch.addError()}}) {
    if (!search->empty()) return name + *search;
  }
  // The prefix tells which member failed, as the search's own text names only its type.
  if (!utSearch.buildError().empty()) return u"utSearch: " + utSearch.buildError();
  if (!ctSearch.buildError().empty()) return u"ctSearch: " + ctSearch.buildError();
  if (!ttSearch.buildError().empty()) return u"ttSearch: " + ttSearch.buildError();
  if (!dtLocations.error().empty()) return Utf8ToWide(dtLocations.error());
  return std::u16string();
}

}  // namespace vela
