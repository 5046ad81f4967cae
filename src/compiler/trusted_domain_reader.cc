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

  // False when the line takes a list past a limit: the reading stops there,
  // and error() says why.
  bool HandleLine(std::string_view line);
  const std::string& error() const { return error_; }

 private:
  bool AddSite(const std::u16string& domain);
  bool AddRelatedDomains();
  bool Commit();
  bool Refuse(const std::string& why);

  NetLocations* sites_;
  TrustedDomainInfoManager* manager_;
  TrustedDomainRecord record_;
  std::string tag_;
  std::string value_;
  std::string error_;
  NetLocationEntry site_;  // the entry AddSite hands on
};

bool EqualsNoCase(std::string_view text, std::string_view lower) {
  return LowerAscii(text) == lower;
}

bool TrustedDomainReader::Refuse(const std::string& why) {
  error_ = why;
  return false;
}

bool TrustedDomainReader::AddSite(const std::u16string& domain) {
  // One entry, reused: the value's storage is kept from add to add.
  site_.type = kNetLocationDomain;
  site_.value = domain;
  return sites_->Add(site_) || Refuse(sites_->error());
}

// Each <dt> line adds every dt domain of the record so far to the sites, so
// n lines of one record add about n * n / 2 entries: the room for all of
// them is checked before the first is added.
bool TrustedDomainReader::AddRelatedDomains() {
  SplitOnChar(Utf8ToWide(value_), u'^', &record_.dt);
  if (!sites_->HasRoomFor(record_.dt.size())) return Refuse(sites_->error());
  for (const std::u16string& domain : record_.dt) {
    if (!AddSite(domain)) return false;
  }
  return true;
}

bool TrustedDomainReader::HandleLine(std::string_view line) {
  ParseTagLine(line, &tag_, &value_);
  if (tag_ == "<trusted.domain>") {
    record_.Start();
    return true;
  }
  if (tag_ == "</trusted.domain>") return Commit();
  if (value_.empty()) return true;
  if (tag_ == "<domain>") {
    record_.domain = Utf8ToWide(value_);
    return AddSite(record_.domain);
  }
  if (tag_ == "<cn>") {
    record_.cn = DecodeTagValue(value_);
  } else if (tag_ == "<ct>") {
    SplitOnChar(DecodeTagValue(value_), u'^', &record_.ct);
  } else if (tag_ == "<ut>") {
    SplitOnChar(DecodeTagValue(value_), u'^', &record_.ut);
  } else if (tag_ == "<tt>") {
    SplitOnChar(DecodeTagValue(value_), u'^', &record_.tt);
  } else if (tag_ == "<dt>") {
    return AddRelatedDomains();
  } else if (tag_ == "<nt>") {
    if (EqualsNoCase(value_, "no")) record_.nt = false;
  }
  return true;
}

bool TrustedDomainReader::Commit() {
  manager_->domainList.push_back(record_.domain);
  manager_->cnList.push_back(record_.cn);
  manager_->ntFlags.push_back(record_.nt);
  // More than 0x10000 records wrap here; CapacityError() reports them.
  const uint16_t identifier = static_cast<uint16_t>(manager_->domainList.size() - 1);
  for (const std::u16string& s : record_.ut) manager_->utSearch.Add(s, identifier);
  for (const std::u16string& s : record_.ct) manager_->ctSearch.AddWords(s, identifier);
  NetLocations& related = manager_->dtLocations;
  for (const std::u16string& s : record_.dt) {
    if (!related.AddDomain(s, record_.domain, false)) return Refuse(related.error());
  }
  for (const std::u16string& s : record_.tt) manager_->ttSearch.AddWords(s, identifier);
  return true;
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
  for (auto line = context->lines.begin(); line != context->lines.end(); ++line) {
    if (!reader.HandleLine(*line)) {
      context->StopAt(buffer, line.offset(), reader.error());
      return false;
    }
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
