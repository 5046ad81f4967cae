#include "dataobjects/trusted_domains.h"

#include "database/memory_file.h"
#include "dataobjects/section_steps.h"
#include "text/string_utilities.h"

namespace vela {

namespace {

using section_steps::Fail;

std::u16string Number(uint64_t n) {
  std::string s = std::to_string(n);
  return std::u16string(s.begin(), s.end());
}

}  // namespace

void TrustedDomainInfoManager::Clear() {
  cnList.clear();
  domainList.clear();
  ntFlags.clear();
  ctSearch.Clear();
  ttSearch.Clear();
  utSearch.Clear();
  dtLocations.Clear();
  dtLocations.SetName("trustedDomainInfoManager.dtLocations");
}

bool TrustedDomainInfoManager::Write(MemoryFile* file) const {
  constexpr const char16_t* kName = u"TrustedDomainInfoManager::Write";
  if (!file->StartWriteBlock()) return Fail(kName);
  if (!file->PutByte(kVersion)) return Fail(kName);
  if (!file->Write(cnList)) return Fail(kName);
  if (!file->Write(domainList)) return Fail(kName);
  if (!file->Write(ntFlags)) return Fail(kName);
  if (!ctSearch.Write(file)) return Fail(kName);
  if (!ttSearch.Write(file)) return Fail(kName);
  if (!utSearch.Write(file)) return Fail(kName);
  if (!file->EndWriteBlock()) return Fail(kName);
  if (!dtLocations.Write(file)) return Fail(kName);
  return true;
}

bool TrustedDomainInfoManager::Read(MemoryFile* file) {
  constexpr const char16_t* kName = u"TrustedDomainInfoManager::Read";
  if (!file->StartReadBlock()) return Fail(kName);
  uint8_t version = 0;
  if (!file->GetByte(&version)) return Fail(kName);
  if (version != kVersion) return false;
  if (!file->Read(&cnList)) return Fail(kName);
  if (!file->Read(&domainList)) return Fail(kName);
  if (!file->Read(&ntFlags)) return Fail(kName);
  if (!ctSearch.Read(file)) return Fail(kName);
  if (!ttSearch.Read(file)) return Fail(kName);
  if (!utSearch.Read(file)) return Fail(kName);
  file->EndReadBlock();
  if (!dtLocations.Read(file)) return Fail(kName);
  return true;
}

std::u16string TrustedDomainInfoManager::CapacityError() const {
  if (domainList.size() > kMaxRecords) {
    return u"TrustedDomainInfoManager: " + Number(domainList.size()) +
           u" records exceed the limit of " + Number(kMaxRecords) +
           u" that 16-bit identifiers can number";
  }
  // A search that stopped growing can never be built, built or not.
  for (const auto& [name, search] : {std::pair<const char16_t*, const std::u16string*>{
                                         u"utSearch: ", &utSearch.addError()},
                                     {u"ctSearch: ", &ctSearch.addError()},
                                     {u"ttSearch: ", &ttSearch.addError()}}) {
    if (!search->empty()) return name + *search;
  }
  if (!utSearch.buildError().empty()) return u"utSearch: " + utSearch.buildError();
  if (!ctSearch.buildError().empty()) return u"ctSearch: " + ctSearch.buildError();
  if (!ttSearch.buildError().empty()) return u"ttSearch: " + ttSearch.buildError();
  if (!dtLocations.error().empty()) return Utf8ToWide(dtLocations.error());
  return std::u16string();
}

}  // namespace vela
