#include "compiler/trusted_domain_reader.h"

#include <string>
#include <string_view>
#include <vector>

#include "text/string_utilities.h"

namespace vela {

namespace {

// The record being read: what the lines since "<trusted.domain>" said.
struct TrustedDomainRecord {
  std::u16string cn;
  std::vector<std::u16string> ct;
  std::vector<std::u16string> ut;
  std::vector<std::u16string> tt;
  std::vector<std::u16string> dt;
  bool nt = true;
  std::u16string domain;  // kept from record to record

  void Start() {
    cn.clear();
    ct.clear();
    ut.clear();
    tt.clear();
    dt.clear();
    nt = true;
  }
};

class TrustedDomainReader {
 public:
  TrustedDomainReader(NetLocations* sites, TrustedDomainInfoManager* manager)
      : sites_(sites), manager_(manager) {}

  void HandleLine(std::string_view line);

 private:
  void AddSite(const std::u16string& domain);
  void Commit();

  NetLocations* sites_;
  TrustedDomainInfoManager* manager_;
  TrustedDomainRecord record_;
  std::string tag_;
  std::string value_;
};

bool EqualsNoCase(std::string_view text, std::string_view lower) {
  return LowerAscii(text) == lower;
}

void TrustedDomainReader::AddSite(const std::u16string& domain) {
  NetLocationEntry entry;
  entry.type = kNetLocationDomain;
  entry.value = domain;
  sites_->Add(entry);  // a capacity problem stays in the list's error()
}

void TrustedDomainReader::HandleLine(std::string_view line) {
  ParseTagLine(line, &tag_, &value_);
  if (tag_ == "<trusted.domain>") {
    record_.Start();
    return;
  }
  if (tag_ == "</trusted.domain>") {
    Commit();
    return;
  }
  if (value_.empty()) return;
  if (tag_ == "<domain>") {
    record_.domain = Utf8ToWide(value_);
    AddSite(record_.domain);
  } else if (tag_ == "<cn>") {
    record_.cn = DecodeTagValue(value_);
  } else if (tag_ == "<ct>") {
    SplitOnChar(DecodeTagValue(value_), u'^', &record_.ct);
  } else if (tag_ == "<ut>") {
    SplitOnChar(DecodeTagValue(value_), u'^', &record_.ut);
  } else if (tag_ == "<tt>") {
    SplitOnChar(DecodeTagValue(value_), u'^', &record_.tt);
  } else if (tag_ == "<dt>") {
    SplitOnChar(Utf8ToWide(value_), u'^', &record_.dt);
    for (const std::u16string& domain : record_.dt) AddSite(domain);
  } else if (tag_ == "<nt>") {
    if (EqualsNoCase(value_, "no")) record_.nt = false;
  }
}

void TrustedDomainReader::Commit() {
  manager_->domainList.push_back(record_.domain);
  manager_->cnList.push_back(record_.cn);
  manager_->ntFlags.push_back(record_.nt);
  // More than 0x10000 records wrap here; CapacityError() reports them.
  const uint16_t identifier = static_cast<uint16_t>(manager_->domainList.size() - 1);
  for (const std::u16string& s : record_.ut) manager_->utSearch.Add(s, identifier);
  for (const std::u16string& s : record_.ct) manager_->ctSearch.AddWords(s, identifier);
  for (const std::u16string& s : record_.dt) {
    manager_->dtLocations.AddDomain(s, record_.domain, false);
  }
  for (const std::u16string& s : record_.tt) manager_->ttSearch.AddWords(s, identifier);
}

}  // namespace

bool ReadTrustedDomains(ReaderContext* context, const char* buffer, size_t size,
                        NetLocations* trustedDomainSites, TrustedDomainInfoManager* manager,
                        int32_t pauseMs, int32_t lineBudget) {
  if (context == nullptr || buffer == nullptr || trustedDomainSites == nullptr ||
      manager == nullptr) {
    return false;
  }
  SplitLines(&context->lines, buffer, size);
  TrustedDomainReader reader(trustedDomainSites, manager);
  LinePause pause(pauseMs, lineBudget);
  for (std::string_view line : context->lines) {
    reader.HandleLine(line);
    pause.CountLine();
  }
  return true;
}

bool ReadTrustedDomains(ReaderContext* context, const char* buffer, size_t size,
                        Configuration* configuration, int32_t pauseMs, int32_t lineBudget) {
  if (configuration == nullptr) return false;
  return ReadTrustedDomains(context, buffer, size, &configuration->trustedDomainSites,
                            &configuration->trustedDomainInfoManager, pauseMs, lineBudget);
}

}  // namespace vela
