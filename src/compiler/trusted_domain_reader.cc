#include "compiler/trusted_domain_reader.h"

#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.h"
#include "text/line_scan.h"
#include "text/string_utilities.h"

namespace vela {

namespace {

// The "^"-separated pieces of a record's lines of one tag, kept as the
// lines' texts one after the other (joined by "^"): a line costs its own
// length, however many pieces it holds.
class PieceList {
 public:
  void Append(std::u16string_view text) {
    ForEachPiece(text, [this](std::u16string_view) {
      ++count_;
      return true;
    });
    text_.push_back(u'^');
    text_.append(text);
  }
  void Clear() {
    text_.clear();
    count_ = 0;
  }
  // The number of pieces.
  size_t size() const { return count_; }
  // Where the pieces that ForEach gives lie: a piece's offset is its data()
  // less this.
  const char16_t* data() const { return text_.data(); }
  // Calls visit(piece) for each non-empty piece in order while it returns
  // true; false when it stopped.
  template <typename Visit>
  bool ForEach(Visit visit) const {
    return ForEachPiece(text_, visit);
  }

 private:
  template <typename Visit>
  static bool ForEachPiece(std::u16string_view all, Visit visit) {
    size_t start = 0;
    while (start < all.size()) {
      const size_t end = FindUnit(all.data(), start, all.size(), u'^');
      if (end > start && !visit(all.substr(start, end - start))) return false;
      start = end + 1;
    }
    return true;
  }

  std::u16string text_;
  size_t count_ = 0;
};

// The record being read: what the lines since "<trusted.domain>" said.
struct TrustedDomainRecord {
  std::u16string cn;
  PieceList ct;
  PieceList ut;
  PieceList tt;
  PieceList dt;
  // While every <dt> line of the record was ASCII, and their texts fit
  // kLoweredBytes: the lines lower-cased, as dt keeps them (so a piece of dt
  // lies at the same offset here).
  bool dtAscii = true;
  std::string dtLowered;
  bool nt = true;
  std::u16string domain;  // kept from record to record

  void Start() {
    cn.clear();
    ct.Clear();
    ut.Clear();
    tt.Clear();
    dt.Clear();
    dtAscii = true;
    dtLowered.clear();
    nt = true;
  }
};

class TrustedDomainReader {
 public:
  TrustedDomainReader(NetLocations* sites, TrustedDomainInfoManager* manager)
      : sites_(sites), manager_(manager) {
    site_.type = kNetLocationDomain;
  }

  // False when the line of this tag and value takes a list past a limit:
  // the reading stops there, and error() says why.
  bool HandleLine(std::string_view tag, std::string_view value);
  const std::string& error() const { return error_; }

 private:
  // Adds site_, whose value is set, to the sites: with the value's
  // lower-cased UTF-8 when `lowered` is not null.
  bool AddSite(const std::string_view* lowered);
  // The value of the record's <domain> line as a site and as the record's
  // domain.
  bool AddRecordDomain();
  // Converts value_ into *wide; when it is ASCII and of at most
  // kLoweredBytes, lowers it into lowered_ on the way and returns true.
  bool WidenValue(std::u16string* wide);
  bool AddRelatedDomains();
  bool Commit();
  bool Refuse(const std::string& why);

  NetLocations* sites_;
  TrustedDomainInfoManager* manager_;
  TrustedDomainRecord record_;
  std::string_view tag_;    // of the line being handled
  std::string_view value_;
  std::u16string piece_;    // its value converted, on its way to a piece list
  std::string lowered_;     // an ASCII value lower-cased, at its start (WidenValue)
  // The lowered copies are made of values, and kept of a record's dt lines,
  // up to this many bytes (a real one has a few dozen): a long line costs no
  // more memory than its own conversion.
  static constexpr size_t kLoweredBytes = 4096;
  std::string error_;
  // The entry AddSite hands on, reused: the value's storage is kept from
  // add to add.
  NetLocationEntry site_;
  // The records that the sites built of the record's dt domains at its last
  // <dt> line, one a domain: the same records in dtLocations. Kept for the
  // first kKeptRelated only (a real record has a few), so that a line of
  // many short domains costs no more than its own length; a record with
  // more makes its dtLocations records again.
  static constexpr size_t kKeptRelated = 256;
  std::vector<NetLocations::RecordShape> related_;
};

// Whether `text` with A-Z lowered is `lower`.
bool EqualsNoCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 0x20) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool TrustedDomainReader::Refuse(const std::string& why) {
  error_ = why;
  return false;
}

bool TrustedDomainReader::AddSite(const std::string_view* lowered) {
  const bool added = lowered != nullptr ? sites_->AddNormalised(site_, *lowered) : sites_->Add(site_);
  return added || Refuse(sites_->error());
}

bool TrustedDomainReader::AddRecordDomain() {
  // Widened into the site entry, which then hands its units to the record
  // (the record's old domain becomes the entry's storage): no copy.
  const bool ascii = WidenValue(&site_.value);
  const std::string_view lowered(lowered_.data(), value_.size());
  const bool added = AddSite(ascii ? &lowered : nullptr);
  record_.domain.swap(site_.value);
  return added;
}

bool TrustedDomainReader::WidenValue(std::u16string* wide) {
  // Nearly every value is ASCII: widened and lowered in one pass, so that
  // the sites need not narrow it again.
  // The lowered bytes are lowered_[0, value_.size()): the buffer only
  // grows, so that it is not filled before each use.
  if (value_.size() > kLoweredBytes) {
    Utf8ToWide(value_, wide);
    return false;
  }
  wide->resize(value_.size());
  if (lowered_.size() < value_.size()) lowered_.resize(value_.size());
  if (WidenFoldAsciiPrefix(value_.data(), value_.size(), wide->data(), lowered_.data()) == value_.size()) {
    return true;
  }
  Utf8ToWide(value_, wide);
  return false;
}

// Each <dt> line adds every dt domain of the record so far to the sites, so
// n lines of one record add about n * n / 2 entries: the room for all of
// them is checked before the first is added.
bool TrustedDomainReader::AddRelatedDomains() {
  bool lowered = false;
  if (record_.dtAscii && record_.dtLowered.size() + 1 + value_.size() <= kLoweredBytes) {
    lowered = WidenValue(&piece_);
  } else {
    Utf8ToWide(value_, &piece_);
  }
  if (lowered) {
    record_.dtLowered.push_back('^');
    record_.dtLowered.append(lowered_.data(), value_.size());
  } else {
    record_.dtAscii = false;
  }
  record_.dt.Append(piece_);
  if (!sites_->HasRoomFor(record_.dt.size())) return Refuse(sites_->error());
  related_.clear();
  return record_.dt.ForEach([this](std::u16string_view domain) {
    site_.value.assign(domain);
    std::string_view lowered;
    if (record_.dtAscii) {
      lowered = std::string_view(record_.dtLowered)
                    .substr(static_cast<size_t>(domain.data() - record_.dt.data()), domain.size());
    }
    if (!AddSite(record_.dtAscii ? &lowered : nullptr)) return false;
    if (related_.size() < kKeptRelated) related_.push_back(sites_->lastRecord());
    return true;
  });
}

bool TrustedDomainReader::HandleLine(std::string_view tag, std::string_view value) {
  tag_ = tag;
  value_ = value;
  if (tag_ == "<trusted.domain>") {
    record_.Start();
    related_.clear();
    return true;
  }
  if (tag_ == "</trusted.domain>") return Commit();
  if (value_.empty()) return true;
  // The texts are converted into strings kept from line to line.
  if (tag_ == "<domain>") {
    return AddRecordDomain();
  }
  if (tag_ == "<cn>") {
    DecodeTagValue(value_, &record_.cn);
  } else if (tag_ == "<ct>") {
    DecodeTagValue(value_, &piece_);
    record_.ct.Append(piece_);
  } else if (tag_ == "<ut>") {
    DecodeTagValue(value_, &piece_);
    record_.ut.Append(piece_);
  } else if (tag_ == "<tt>") {
    DecodeTagValue(value_, &piece_);
    record_.tt.Append(piece_);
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
  TrustedDomainInfoManager& m = *manager_;
  // A search that has stopped growing can never be stored: the record that
  // took it there is refused.
  const auto grows = [](const auto& search) { return search.addError().empty(); };
  record_.ut.ForEach([&](std::u16string_view s) {
    m.utSearch.Add(s, identifier);
    return grows(m.utSearch);
  });
  if (!grows(m.utSearch)) return Refuse("trustedDomainInfoManager: utSearch: " + WideToUtf8(m.utSearch.addError()));
  record_.ct.ForEach([&](std::u16string_view s) {
    m.ctSearch.AddWords(s, identifier);
    return grows(m.ctSearch);
  });
  if (!grows(m.ctSearch)) return Refuse("trustedDomainInfoManager: ctSearch: " + WideToUtf8(m.ctSearch.addError()));
  // The sites built the same records of these texts at the last <dt> line.
  const bool known = related_.size() == record_.dt.size();
  size_t i = 0;
  const bool related = record_.dt.ForEach([&](std::u16string_view s) {
    const size_t at = i++;
    if (known && related_[at].built) return m.dtLocations.AddDomainRecord(related_[at], record_.domain);
    return m.dtLocations.AddDomain(s, record_.domain, false);
  });
  if (!related) return Refuse("trustedDomainInfoManager: " + m.dtLocations.error());
  record_.tt.ForEach([&](std::u16string_view s) {
    m.ttSearch.AddWords(s, identifier);
    return grows(m.ttSearch);
  });
  if (!grows(m.ttSearch)) return Refuse("trustedDomainInfoManager: ttSearch: " + WideToUtf8(m.ttSearch.addError()));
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
  TagLineWalk walk(context->lines);
  while (walk.Next()) {
    if (!reader.HandleLine(walk.tag(), walk.value())) {
      context->StopAt(reader.error());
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
