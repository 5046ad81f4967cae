// gen_rule_sources: writes a large synthetic set of the ten rule sources for
// the compile benchmarks.
//
//   gen_rule_sources --entries N --out DIR [--targets T] [--shape SHAPE]
//
// SHAPE chooses what the set is made of (default mixed):
//
//   mixed     Identifiers.xml gets N entries, alternately url and hostname. A
//             td line confirms each one and names one of T imitated sites
//             (default 50,000). The other sources grow in proportion: N/20
//             popular sites, N/50 safe-list entries in groups and in both
//             sections, N/100 search services, web hosting sites,
//             trusted-domain records and URL-analysis keys, and N/200
//             redirector patterns. Indicators.xml is small and Resources.xml
//             normal.
//   hosts     N plain host names in Identifiers.xml, each line followed by a
//             td line, without <identifier> lines or indentation; the other
//             sources as the mixed set of 1,000 entries writes them.
//   wildcard  N entries in Identifiers.xml, alternately host names and
//             domains holding "*", every eighth a url: deep label paths
//             under "*" and under shared first labels, with a pattern label
//             (or "*") as the last label, where a wildcard node has no
//             children and so no limit on its position; and N/20 wildcard
//             popular-site domains of the same two forms. The other sources
//             as the mixed set of 1,000 entries.
//   safelist  N safe-list entries in groups and in both sections; the other
//             sources as the mixed set of 1,000 entries.
//   targets   the mixed set, but T defaults to 65,535 (the format's limit)
//             and the first T entries name the T targets in turn, so every
//             target is used once N reaches T; each target has its
//             trusted-domain record, and up to 65,535 of the records have
//             <dt> lines (the related-domain list's targets).
//
// Each source has at least one item. The output depends only on the shape,
// N and T: a fixed seed, a standard engine, and no library distributions
// (their results differ between standard libraries). The mixed set is the
// same, byte for byte, as before the other shapes existed.
//
// Every value is unique within its list. The searches that the format limits
// stay under their limits for any N:
//  - a target index must stay below 0x10000. Identifiers use T targets,
//    and the related-domain list of the trusted domains uses one target per
//    record that has <dt>, at most kMaxDtRecords (kMaxTargetIndex in the
//    targets shape);
//  - the letter search and the word searches of the trusted domains address
//    at most 32,767 elements. Only the first records carry <ut>, <ct> and <tt>
//    (see the caps below);
//  - proxy patterns flatten into fewer than 32,768 words: at most
//    kMaxRedirectors patterns, sharing their prefixes;
//  - wildcard labels other than "*" come from a small fixed pool, and the
//    child positions of those labels' nodes stay below 0x10000. The host
//    names of Identifiers.xml carry at most kMaxStarHosts "*." names and
//    kMaxPatternHosts names with such a label. The wildcard shape puts "*"
//    only first (one node, whose child block comes first) and pattern labels
//    only last (leaves, which have no child block);
//  - the safe-list groups, which are targets, are at most kMaxSafeGroups.
// A --targets above 65,535 is accepted (to make a source that a compile must
// refuse). The generator warns about it.
//
// Each file is written to a temporary name in DIR and renamed into place when
// complete, so an interrupted run leaves no partial rule source.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDefaultTargets = 50000;
constexpr uint64_t kMaxTargetIndex = 0xFFFF;
// The trusted-domain records are identified by 16 bits.
constexpr uint64_t kMaxTrustedRecords = 0x10000;
// The sources that a shape does not fill are those of the mixed set of this
// many entries.
constexpr uint64_t kRestEntries = 1000;
// Far beyond the format; bounds the generator's own table of used targets.
constexpr uint64_t kMaxTargets = 1 << 24;
constexpr uint64_t kSeed = 0x5EEDC0DE2024ULL;

// Word search (<ct>) of "example brand ID": 2 + 2K nodes, 6K + 7 elements.
constexpr uint64_t kMaxCtRecords = 4000;
// Word search (<tt>) of "brand ID sign in": 1 + 4K nodes, 12K + 4 elements.
constexpr uint64_t kMaxTtRecords = 2000;
// Letter search (<ut>) of "brandID" (ID four base-36 digits): about 2K + K/36
// + 10 nodes, at most three elements each.
constexpr uint64_t kMaxUtRecords = 4000;
// Targets of the related-domain list: one per record with <dt>.
constexpr uint64_t kMaxDtRecords = 60000;
// Host-name tree of the block list: the "*" node sorts before the pattern
// labels, so its subtree (about 5 elements per name) comes before their child
// blocks.
constexpr uint64_t kMaxStarHosts = 5000;
constexpr uint64_t kMaxPatternHosts = 1000;
constexpr uint64_t kMaxSafeGroups = 60000;
// Proxy patterns: 8 hosts and three base-36 digits per host. At 6,000
// patterns the tree has about 6,500 nodes, which is 19,500 words.
constexpr uint64_t kMaxRedirectors = 6000;

// A std::mt19937_64 gives the same sequence everywhere. Below() reduces it
// by remainder; the slight bias does not matter for test data.
class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : engine_() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  template <typename T, size_t N>
  const T& Pick(const T (&pool)[N]) { return pool[Below(N)]; }

 private:
  std::mt19937_64 engine_;
};

// Lower-case base 36, at least `width` digits.
std::string Base36(uint64_t value, size_t width = 1) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 36]);
    value /= 36;
  } while (value != 0);
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return out;
}

std::string Decimal(uint64_t value) { return std::to_string(value); }

// "I.FF" from a count of hundredths, without the locale.
std::string Hundredths(uint64_t value) {
  std::string frac = Decimal(value % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return Decimal(value / 100) + "." + frac;
}

// No word contains "-", so a value built as word-id splits in exactly one
// way, and two different ids can never give the same value.
constexpr std::string_view kWords[] = {
    "account", "secure",  "login",   "signin",  "verify",   "update",
    "confirm", "billing", "support", "service", "wallet",   "payment",
    "invoice", "online",  "banking", "customer", "webmail", "mailbox",
    "portal",  "session", "auth",    "recovery", "unlock",  "alert",
    "notice",  "review",  "validate", "access", "member",   "client",
    "token",   "reset"};
constexpr std::string_view kPhishDomains[] = {
    "example.com",          "example.net",         "example.org",
    "example-shop.invalid", "example-mail.invalid", "example-pay.invalid",
    "example-cloud.test",   "example-files.test"};
constexpr std::string_view kHostTlds[] = {"invalid", "test", "example"};
constexpr std::string_view kLastSegments[] = {
    "login.php", "index.html", "verify.aspx", "signin.htm", "update.jsp",
    "account/", "confirm.php", "secure/"};
constexpr std::string_view kPatternLabels[] = {
    "signin*", "secure-*", "*-verify-*", "login*", "*-update", "*-pay-*"};
constexpr std::string_view kRedirectHosts[] = {
    "http://click.example.com",     "http://go.example.net",
    "https://out.example.org",      "http://r.example-mail.test",
    "https://link.example-news.test", "http://away.example-shop.test",
    "http://redirect.example-search.test", "https://t.example-video.test"};
constexpr std::string_view kRedirectKeys[] = {
    "url", "u", "target", "dest", "to", "link", "q", "redirect",
    "goto", "out", "next", "Url"};

std::string Word(Random& random) { return std::string(random.Pick(kWords)); }

// The imitated site k, named by td lines and by trusted-domain records.
std::string Target(uint64_t k) { return "brand" + Base36(k, 4) + ".example"; }

// One rule source being written: a temporary file renamed into place by
// Commit(), removed by the destructor otherwise (only when this object
// created it).
class SourceFile {
 public:
  SourceFile(const fs::path& dir, std::string name)
      : name_(std::move(name)), path_(dir / name_), temp_(dir / (name_ + ".tmp")) {
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    opened_ = out_.is_open();
    buffer_.reserve(kFlushBytes + 4096);
  }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() {
    if (opened_ && !committed_) {
      out_.close();
      std::error_code ignored;
      fs::remove(temp_, ignored);
    }
  }

  void Line(std::string_view text) {
    buffer_.append(text);
    buffer_.push_back('\n');
    ++lines_;
    if (buffer_.size() >= kFlushBytes) Flush();
  }

  // indent<tag>value</tag>
  void Element(std::string_view indent, std::string_view tag, std::string_view value) {
    buffer_.append(indent);
    buffer_.push_back('<');
    buffer_.append(tag);
    buffer_.push_back('>');
    buffer_.append(value);
    buffer_.append("</");
    buffer_.append(tag);
    buffer_.append(">\n");
    ++lines_;
    if (buffer_.size() >= kFlushBytes) Flush();
  }

  bool Commit(std::string* error) {
    Flush();
    out_.close();
    if (!out_) {
      *error = "cannot write " + temp_.string();
      return false;
    }
    std::error_code ec;
    fs::rename(temp_, path_, ec);
    if (ec) {
      *error = "cannot rename " + temp_.string() + " to " + path_.string() + ": " + ec.message();
      return false;
    }
    committed_ = true;
    return true;
  }

  const std::string& name() const { return name_; }
  uint64_t lines() const { return lines_; }
  uint64_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kFlushBytes = 1 << 20;

  void Flush() {
    if (buffer_.empty()) return;
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    bytes_ += buffer_.size();
    buffer_.clear();
  }

  std::string name_;
  fs::path path_;
  fs::path temp_;
  std::ofstream out_;
  std::string buffer_;
  uint64_t lines_ = 0;
  uint64_t bytes_ = 0;
  bool opened_ = false;  // temp_ is ours to remove
  bool committed_ = false;
};

void XmlHeader(SourceFile& file, std::string_view what) {
  file.Line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  file.Line("<!-- WebProtectionDefs, synthetic: " + std::string(what) + " -->");
}

// ---- Identifiers.xml ------------------------------------------------------

std::string PhishUrl(Random& random, uint64_t i) {
  std::string url = Word(random) + "-" + Base36(i) + "." + std::string(random.Pick(kPhishDomains));
  const uint64_t segments = random.Below(3);
  for (uint64_t s = 0; s < segments; ++s) url += "/" + Word(random);
  url += "/" + std::string(random.Pick(kLastSegments));
  if (random.OneIn(4)) url += "?id=" + Decimal(random.Below(100000));
  return url;
}

struct HostCounts {
  uint64_t addresses = 0;
  uint64_t star = 0;
  uint64_t pattern = 0;
};

std::string PhishHost(Random& random, uint64_t i, HostCounts* counts) {
  // Numeric hosts come from the two documentation networks, 512 at most.
  if (random.OneIn(64) && counts->addresses < 512) {
    const uint64_t a = counts->addresses++;
    return (a < 256 ? "192.0.2." : "198.51.100.") + Decimal(a % 256);
  }
  if (random.OneIn(100) && counts->star < kMaxStarHosts) {
    ++counts->star;
    return "*." + Word(random) + "-" + Base36(i) + ".invalid";
  }
  if (random.OneIn(400) && counts->pattern < kMaxPatternHosts) {
    ++counts->pattern;
    return std::string(random.Pick(kPatternLabels)) + "." + Word(random) + "-" + Base36(i) + ".invalid";
  }
  return Word(random) + "-" + Word(random) + "-" + Base36(i) + "." + std::string(random.Pick(kHostTlds));
}

// everyTarget: entry i < targets names target i, so that all are used.
std::string WriteIdentifiers(SourceFile& file, uint64_t n, uint64_t targets, bool everyTarget) {
  Random random(kSeed + 1);
  XmlHeader(file, "known phishing locations");
  file.Line("<identifiers>");
  uint64_t urls = 0, hosts = 0;
  HostCounts hostCounts;
  std::vector<bool> used(targets, false);
  uint64_t distinct = 0;
  for (uint64_t i = 0; i < n; ++i) {
    file.Line("  <identifier>");
    if (i % 2 == 0) {
      file.Element("    ", "url", PhishUrl(random, i));
      ++urls;
    } else {
      file.Element("    ", "hostname", PhishHost(random, i, &hostCounts));
      ++hosts;
    }
    uint64_t t = random.Below(targets);
    if (everyTarget && i < targets) t = i;
    if (!used[t]) {
      used[t] = true;
      ++distinct;
    }
    file.Element("    ", i % 16 == 15 ? "tdf" : "td", Target(t));
    file.Line("  </identifier>");
  }
  file.Line("</identifiers>");
  return Decimal(urls) + " url + " + Decimal(hosts) + " hostname entries, " + Decimal(distinct) +
         " distinct targets";
}

// The hosts shape: one hostname line and one td line per entry, nothing
// around them.
std::string WriteHostLines(SourceFile& file, uint64_t n, uint64_t targets) {
  Random random(kSeed + 11);
  XmlHeader(file, "known phishing host names");
  file.Line("<identifiers>");
  for (uint64_t i = 0; i < n; ++i) {
    file.Element("", "hostname",
                 Word(random) + "-" + Word(random) + "-" + Base36(i) + "." + std::string(random.Pick(kHostTlds)));
    file.Element("", "td", Target(random.Below(targets)));
  }
  file.Line("</identifiers>");
  return Decimal(n) + " hostname entries";
}

// Last labels of the wildcard shape: "*" and pattern labels, all leaves.
constexpr std::string_view kLeafLabels[] = {
    "*",       "co*",      "com*",     "net*",     "*-login", "*-secure",
    "secure-*", "*-verify-*", "app*",  "m*",       "*online", "web*",
    "*-pay-*", "info*",    "*-id",     "*ssl*"};

// A wildcard name of the wildcard shape, unique by i. Three forms, all deep:
//  - "*." then two labels from small pools, a unique label and `suffix`, so
//    that the one "*" node has a deep, branching subtree;
//  - three labels from small pools, a unique label, `suffix` and a leaf
//    label ("*" or a pattern);
//  - every 64th, a numeric one: "10." and three numbers from i, then "*".
// "*" never stands inside a name, so no wildcard node has children except
// the top-level "*", whose child block is the first.
std::string WildcardName(Random& random, uint64_t i, std::string_view suffix) {
  if (random.OneIn(64)) {
    return "10." + Decimal(i / 65536 % 256) + "." + Decimal(i / 256 % 256) + "." + Decimal(i % 256) +
           (i >= (1 << 24) ? "." + Decimal(i >> 24) : std::string()) + ".*";
  }
  const std::string region = "r" + Base36(random.Below(48));
  if (random.OneIn(2)) {
    return "*." + Word(random) + "." + region + "." + Word(random) + "-" + Base36(i) + "." + std::string(suffix);
  }
  const std::string leaf(random.Pick(kLeafLabels));
  return Word(random) + "." + Word(random) + "." + region + "." + Word(random) + "-" + Base36(i) + "." +
         std::string(suffix) + "." + leaf;
}

std::string WriteWildcardIdentifiers(SourceFile& file, uint64_t n, uint64_t targets) {
  Random random(kSeed + 12);
  XmlHeader(file, "known phishing locations, mostly wildcards");
  file.Line("<identifiers>");
  uint64_t urls = 0, hosts = 0, domains = 0;
  for (uint64_t i = 0; i < n; ++i) {
    file.Line("  <identifier>");
    if (i % 8 == 7) {
      file.Element("    ", "url", PhishUrl(random, i));
      ++urls;
    } else if (i % 2 == 0) {
      file.Element("    ", "hostname", WildcardName(random, i, "example-login"));
      ++hosts;
    } else {
      file.Element("    ", "domain", WildcardName(random, i, "example-mail"));
      ++domains;
    }
    file.Element("    ", i % 16 == 15 ? "tdf" : "td", Target(random.Below(targets)));
    file.Line("  </identifier>");
  }
  file.Line("</identifiers>");
  return Decimal(hosts) + " wildcard hostname + " + Decimal(domains) + " wildcard domain + " + Decimal(urls) +
         " url entries";
}

// ---- Indicators.xml -------------------------------------------------------

std::string WordList(Random& random, uint64_t count) {
  std::string out;
  for (uint64_t w = 0; w < count; ++w) {
    if (w != 0) out += ",";
    out += Word(random);
    if (random.OneIn(3)) out += " " + Word(random);
  }
  return out;
}

std::string IndicatorValue(Random& random) {
  switch (random.Below(4)) {
    case 0: return Decimal(1 + random.Below(9));
    case 1: return "," + WordList(random, 2 + random.Below(3));
    case 2:
      return WordList(random, 1 + random.Below(3)) + "|" + WordList(random, 1 + random.Below(3)) + "|" +
             WordList(random, 1 + random.Below(3));
    default: return WordList(random, 2 + random.Below(4));
  }
}

std::string WriteIndicators(SourceFile& file) {
  Random random(kSeed + 2);
  constexpr uint64_t kIndicators = 24;
  XmlHeader(file, "weighted page indicators");
  file.Line("<indicators>");
  uint64_t expressions = 0;
  for (uint64_t i = 0; i < kIndicators; ++i) {
    file.Line("  <indicator>");
    file.Element("    ", "onweight", Hundredths(50 + random.Below(450)));
    if (!random.OneIn(4)) file.Element("    ", "offweight", Hundredths(random.Below(300)));
    file.Element("    ", "operatorid", Decimal(random.Below(4)));
    file.Element("    ", "tdpriority", Decimal(5 * random.Below(11)));
    file.Element("    ", "category", Decimal(1 + random.Below(8)));
    const uint64_t count = 1 + random.Below(3);
    for (uint64_t e = 0; e < count; ++e) {
      file.Line("    <expression>");
      file.Element("      ", "fieldid", Decimal(1 + random.Below(9)));
      file.Element("      ", "methodid", Decimal(1 + random.Below(5)));
      if (random.OneIn(3)) file.Element("      ", "valuetype", Decimal(random.Below(3)));
      file.Element("      ", "value", IndicatorValue(random));
      file.Line("    </expression>");
      ++expressions;
    }
    file.Line("  </indicator>");
  }
  file.Line("</indicators>");
  return Decimal(kIndicators) + " indicators, " + Decimal(expressions) + " expressions";
}

// ---- PopularSites.xml, SearchServices.xml, WebHostingSites.xml ------------

std::string WritePopularSites(SourceFile& file, uint64_t count) {
  Random random(kSeed + 3);
  XmlHeader(file, "widely visited sites");
  file.Line("<popularsites>");
  for (uint64_t i = 0; i < count; ++i) {
    const std::string name = Word(random) + "-" + Base36(i);
    const uint64_t kind = random.Below(20);
    if (kind < 12) {
      file.Element("  ", "domain", name + ".example");
    } else if (kind < 17) {
      file.Element("  ", "hostname", "www." + name + ".test");
    } else if (kind < 19) {
      file.Element("  ", "domain", "*." + name + ".example-cdn.test");
    } else {
      file.Element("  ", "url", name + ".example/home/");
    }
  }
  file.Line("</popularsites>");
  return Decimal(count) + " entries";
}

std::string WriteWildcardPopularSites(SourceFile& file, uint64_t count) {
  Random random(kSeed + 13);
  XmlHeader(file, "widely visited sites, wildcard domains");
  file.Line("<popularsites>");
  for (uint64_t i = 0; i < count; ++i) file.Element("  ", "domain", WildcardName(random, i, "example-cdn"));
  file.Line("</popularsites>");
  return Decimal(count) + " wildcard domains";
}

std::string WriteSearchServices(SourceFile& file, uint64_t count) {
  Random random(kSeed + 4);
  XmlHeader(file, "search services");
  file.Line("<searchservices>");
  for (uint64_t i = 0; i < count; ++i) {
    const std::string id = Base36(i);
    const uint64_t kind = random.Below(10);
    if (kind < 7) {
      file.Element("  ", "hostname", "search-" + id + ".example.net");
    } else if (kind < 9) {
      file.Element("  ", "url", "example.com/search-" + id);
    } else {
      file.Element("  ", "hostname", "*.find-" + id + ".example.org");
    }
  }
  file.Line("</searchservices>");
  return Decimal(count) + " entries";
}

std::string WriteWebHostingSites(SourceFile& file, uint64_t count) {
  Random random(kSeed + 5);
  XmlHeader(file, "free hosting services");
  file.Line("<webhostingsites>");
  for (uint64_t i = 0; i < count; ++i) {
    const std::string name = Word(random) + "-" + Base36(i);
    const uint64_t kind = random.Below(10);
    if (kind < 4) {
      file.Element("  ", "domain", "*." + name + ".example-hosting.test");
    } else if (kind < 7) {
      file.Element("  ", "domain", name + ".example-sites.test");
    } else if (kind < 9) {
      file.Element("  ", "hostname", name + ".pages.example.net");
    } else {
      file.Element("  ", "url", "example.org/~" + name + "/");
    }
  }
  file.Line("</webhostingsites>");
  return Decimal(count) + " entries";
}

// ---- SafeList.xml ---------------------------------------------------------

// No XML declaration and no double quotes except in group lines: in this
// source any line with a quoted value starts a group.
std::string WriteSafeList(SourceFile& file, uint64_t count) {
  Random random(kSeed + 6);
  const uint64_t exceptions = std::max<uint64_t>(1, count / 10);
  const uint64_t fullUrls = std::max<uint64_t>(1, count / 10);
  const uint64_t grouped = std::max<uint64_t>(1, count - std::min(count, exceptions + fullUrls));
  file.Line("<!-- WebProtectionDefs, synthetic: locations known to be safe -->");
  file.Line("<safelist>");
  uint64_t id = 0, groups = 0;
  for (uint64_t done = 0; done < grouped;) {
    const uint64_t left = grouped - done;
    const uint64_t size = groups + 1 >= kMaxSafeGroups ? left : std::min(left, 5 + random.Below(11));
    file.Line("  <group name=\"owner-" + Base36(groups++) + ".example-safe.test\">");
    for (uint64_t e = 0; e < size; ++e, ++done) {
      const std::string name = Word(random) + "-" + Base36(id++);
      if (done % 250 == 249) {
        file.Element("    ", "network", "192.0.2." + Decimal(4 * random.Below(64)) + "/255.255.255.252");
        continue;
      }
      switch (random.Below(10)) {
        case 0: case 1: case 2: case 3:
          file.Element("    ", "domain", name + ".example-safe.test");
          break;
        case 4: case 5: case 6:
          file.Element("    ", "hostname", "login." + name + ".example-safe.test");
          break;
        case 7:
          file.Element("    ", "domain", "*." + name + ".example-safe.test");
          break;
        case 8:
          file.Element("    ", "url", name + ".example-safe.test/account/");
          break;
        default:
          file.Element("    ", "furl", "https://" + name + ".example-safe.test/signin?lang=en");
          break;
      }
    }
    file.Line("  </group>");
  }
  file.Line("  <exception.domains>");
  for (uint64_t e = 0; e < exceptions; ++e) {
    const std::string name = Word(random) + "-" + Base36(id++);
    if (random.OneIn(2)) {
      file.Element("    ", "domain", name + ".example-hosting.test");
    } else {
      file.Element("    ", "hostname", "*." + name + ".example-pages.test");
    }
  }
  file.Line("  </exception.domains>");
  file.Line("  <fullurl.domains>");
  for (uint64_t e = 0; e < fullUrls; ++e) {
    const std::string name = Word(random) + "-" + Base36(id++);
    if (random.OneIn(2)) {
      file.Element("    ", "domain", name + ".example-short.test");
    } else {
      file.Element("    ", "hostname", "go." + name + ".example-link.test");
    }
  }
  file.Line("  </fullurl.domains>");
  file.Line("</safelist>");
  return Decimal(grouped) + " entries in " + Decimal(groups) + " groups, " + Decimal(exceptions) +
         " exception domains, " + Decimal(fullUrls) + " full-URL domains";
}

// ---- TrustedDomains.xml ---------------------------------------------------

// The first dtRecords records carry a <dt> line.
std::string WriteTrustedDomains(SourceFile& file, uint64_t count, uint64_t targets, uint64_t dtRecords) {
  XmlHeader(file, "imitated sites");
  file.Line("<trusteddomains>");
  for (uint64_t j = 0; j < count; ++j) {
    const std::string id = Base36(j, 4);
    // The first records are the sites that the td lines of Identifiers.xml name.
    const std::string domain = j < targets ? Target(j) : "trusted" + id + ".example";
    file.Line("  <trusted.domain>");
    file.Element("    ", "domain", domain);
    file.Element("    ", "cn", "Example Brand " + id);
    if (j < kMaxCtRecords) file.Element("    ", "ct", "example brand " + id);
    if (j < kMaxUtRecords) file.Element("    ", "ut", "brand" + id);
    if (j < kMaxTtRecords) file.Element("    ", "tt", "brand " + id + " sign in");
    if (j < dtRecords) {
      std::string related = "brand" + id + "-online.example";
      if (j % 3 == 0) related += "^my-brand" + id + ".example";
      file.Element("    ", "dt", related);
    }
    file.Element("    ", "nt", j % 5 == 4 ? "no" : "yes");
    file.Line("  </trusted.domain>");
  }
  file.Line("</trusteddomains>");
  return Decimal(count) + " records";
}

// ---- Redirectors.xml ------------------------------------------------------

std::string WriteRedirectors(SourceFile& file, uint64_t count) {
  Random random(kSeed + 8);
  constexpr uint64_t kHosts = std::size(kRedirectHosts);
  XmlHeader(file, "redirectors");
  file.Line("<redirectors>");
  for (uint64_t i = 0; i < count; ++i) {
    // Every prefix has the same length after its host, so none is the
    // beginning of another.
    file.Line("  <proxypattern>");
    file.Element("    ", "startswith",
                 std::string(kRedirectHosts[i % kHosts]) + "/r/" + Base36(i / kHosts, 3));
    file.Element("    ", "urlisvalueofkey", random.Pick(kRedirectKeys));
    if (random.OneIn(2)) file.Element("    ", "skipnumericoptions", "true");
    if (random.OneIn(3)) file.Element("    ", "completescheme", "true");
    file.Line("  </proxypattern>");
  }
  file.Line("</redirectors>");
  return Decimal(count) + " patterns";
}

// ---- URLAnalysis.xml ------------------------------------------------------

std::string WriteUrlAnalysis(SourceFile& file, uint64_t keys, uint64_t words) {
  Random random(kSeed + 9);
  XmlHeader(file, "URL keys and probabilities");
  file.Line("<urlanalysis>");
  file.Line("  <keys>");
  for (uint64_t i = 0; i < keys; ++i) {
    file.Element("    ", "k", Word(random) + "-" + Base36(i));
    file.Element("    ", "p", Hundredths(1 + random.Below(99)));
  }
  file.Line("  </keys>");
  file.Line("  <words>");
  for (uint64_t i = 0; i < words; ++i) file.Element("    ", "w", Word(random) + "-" + Base36(i));
  file.Line("  </words>");
  file.Line("</urlanalysis>");
  return Decimal(keys) + " keys, " + Decimal(words) + " words";
}

// ---- Resources.xml --------------------------------------------------------

std::string WriteResources(SourceFile& file) {
  XmlHeader(file, "service settings");
  file.Line("<resources>");
  file.Element("  ", "server", "https://update.example.com/webprotection/");
  file.Element("  ", "configfile", "qtrw.dat");
  file.Element("  ", "downloadfrequency", "24");
  file.Element("  ", "registrationfrequency", "168");
  file.Element("  ", "group", "benchmark");
  file.Element("  ", "registrationurl", "https://register.example.com/webprotection/register");
  file.Element("  ", "wholepageanalysis_execute", "true");
  file.Element("  ", "wholepageanalysis_usesilentreport", "1");
  file.Element("  ", "wholepageanalysis_silentreportserver", "https://report.example.com/wpa/submit");
  file.Element("  ", "wholepageanalysis_silentreportcode", "WPA-BENCH");
  file.Element("  ", "crashreport_usesilentreport", "false");
  file.Element("  ", "crashreport_silentreportserver", "https://crash.example.com/submit");
  file.Line("</resources>");
  return "12 settings";
}

// ---- Command line ---------------------------------------------------------

enum class Shape { kMixed, kHosts, kWildcard, kSafeList, kTargets };

constexpr struct {
  const char* name;
  Shape shape;
} kShapes[] = {{"mixed", Shape::kMixed},
               {"hosts", Shape::kHosts},
               {"wildcard", Shape::kWildcard},
               {"safelist", Shape::kSafeList},
               {"targets", Shape::kTargets}};

struct Options {
  uint64_t entries = 0;
  bool haveEntries = false;
  uint64_t targets = 0;
  bool haveTargets = false;  // else the shape's default
  Shape shape = Shape::kMixed;
  std::string out;
};

void Usage(std::FILE* to) {
  std::fprintf(to,
               "usage: gen_rule_sources --entries N --out DIR [--targets T] [--shape SHAPE]\n"
               "  writes the ten rule sources (and defs.ccs) into DIR. SHAPE:\n"
               "    mixed     N Identifiers.xml entries, each confirmed for one of T targets\n"
               "              (default %llu), and the other sources in proportion (default)\n"
               "    hosts     N hostname lines, each followed by a td line\n"
               "    wildcard  N deep wildcard host names and domains, N/20 wildcard popular sites\n"
               "    safelist  N safe-list entries\n"
               "    targets   the mixed set with every one of T targets used (default %llu)\n"
               "  Outside mixed and targets, the other sources are those of a mixed set of\n"
               "  %llu entries. The same arguments always give the same files.\n",
               static_cast<unsigned long long>(kDefaultTargets), static_cast<unsigned long long>(kMaxTargetIndex),
               static_cast<unsigned long long>(kRestEntries));
}

bool ParseCount(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end;
}

// Returns 0 when the options are complete, else the exit code.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return -1;
    }
    if (arg != "--entries" && arg != "--targets" && arg != "--out" && arg != "--shape") {
      std::fprintf(stderr, "gen_rule_sources: unknown argument '%s'\n", argv[i]);
      Usage(stderr);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "gen_rule_sources: %s needs a value\n", argv[i]);
      return 2;
    }
    const std::string_view value = argv[++i];
    if (arg == "--out") {
      options->out = std::string(value);
      continue;
    }
    if (arg == "--shape") {
      bool known = false;
      for (const auto& s : kShapes) {
        if (value == s.name) {
          options->shape = s.shape;
          known = true;
        }
      }
      if (!known) {
        std::fprintf(stderr, "gen_rule_sources: unknown shape '%s' (mixed, hosts, wildcard, safelist, targets)\n",
                     argv[i]);
        return 2;
      }
      continue;
    }
    uint64_t number = 0;
    if (!ParseCount(value, &number)) {
      std::fprintf(stderr, "gen_rule_sources: %s wants a whole number, not '%s'\n", argv[i - 1], argv[i]);
      return 2;
    }
    if (arg == "--entries") {
      options->entries = number;
      options->haveEntries = true;
    } else {
      options->targets = number;
      options->haveTargets = true;
    }
  }
  if (!options->haveEntries || options->out.empty()) {
    std::fprintf(stderr, "gen_rule_sources: --entries and --out are required\n");
    Usage(stderr);
    return 2;
  }
  if (!options->haveTargets) {
    options->targets = options->shape == Shape::kTargets ? kMaxTargetIndex : kDefaultTargets;
  } else if (options->targets == 0 || options->targets > kMaxTargets) {
    std::fprintf(stderr, "gen_rule_sources: --targets must be between 1 and %llu\n",
                 static_cast<unsigned long long>(kMaxTargets));
    return 2;
  }
  return 0;
}

// How many items each source gets.
struct Plan {
  Shape shape = Shape::kMixed;
  uint64_t identifiers = 0;
  uint64_t targets = 0;
  uint64_t popular = 0;
  bool wildcardPopular = false;
  uint64_t safe = 0;
  uint64_t search = 0;
  uint64_t trusted = 0;
  uint64_t dtRecords = kMaxDtRecords;
  uint64_t webHosting = 0;
  uint64_t redirectors = 0;
  uint64_t urlKeys = 0;
  uint64_t urlWords = 0;
};

// The mixed set of n entries: every source in proportion to n.
Plan Proportional(uint64_t n, uint64_t targets) {
  Plan p;
  p.identifiers = n;
  p.targets = targets;
  p.popular = std::max<uint64_t>(1, n / 20);
  p.safe = std::max<uint64_t>(3, n / 50);
  p.search = std::max<uint64_t>(1, n / 100);
  p.trusted = std::max<uint64_t>(1, n / 100);
  p.webHosting = std::max<uint64_t>(1, n / 100);
  p.redirectors = std::min(kMaxRedirectors, std::max<uint64_t>(1, n / 200));
  p.urlKeys = std::max<uint64_t>(1, n / 100);
  p.urlWords = std::max<uint64_t>(5, n / 1000);
  return p;
}

Plan MakePlan(const Options& options) {
  const uint64_t n = options.entries;
  const uint64_t t = options.targets;
  if (options.shape == Shape::kMixed || options.shape == Shape::kTargets) {
    Plan p = Proportional(n, t);
    p.shape = options.shape;
    if (options.shape == Shape::kTargets) {
      // A record for every target that the entries name, as many with <dt>.
      p.trusted = std::min(kMaxTrustedRecords, std::max(p.trusted, std::min(n, t)));
      p.dtRecords = kMaxTargetIndex;
    }
    return p;
  }
  Plan p = Proportional(kRestEntries, t);
  p.shape = options.shape;
  switch (options.shape) {
    case Shape::kHosts:
      p.identifiers = n;
      break;
    case Shape::kWildcard:
      p.identifiers = n;
      p.popular = std::max<uint64_t>(1, n / 20);
      p.wildcardPopular = true;
      break;
    case Shape::kSafeList:
      p.safe = std::max<uint64_t>(3, n);
      break;
    default:
      break;
  }
  return p;
}

std::function<std::string(SourceFile&)> IdentifiersWriter(const Plan& plan) {
  switch (plan.shape) {
    case Shape::kHosts:
      return [&plan](SourceFile& f) { return WriteHostLines(f, plan.identifiers, plan.targets); };
    case Shape::kWildcard:
      return [&plan](SourceFile& f) { return WriteWildcardIdentifiers(f, plan.identifiers, plan.targets); };
    default:
      return [&plan](SourceFile& f) {
        return WriteIdentifiers(f, plan.identifiers, plan.targets, plan.shape == Shape::kTargets);
      };
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int code = ParseOptions(argc, argv, &options); code != 0) return code < 0 ? 0 : code;
  if (options.targets > kMaxTargetIndex) {
    std::fprintf(stderr,
                 "gen_rule_sources: warning: %llu targets exceed the format's limit of %llu; "
                 "a compile of these sources must fail\n",
                 static_cast<unsigned long long>(options.targets),
                 static_cast<unsigned long long>(kMaxTargetIndex));
  }

  const fs::path dir(options.out);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    std::fprintf(stderr, "gen_rule_sources: cannot create directory %s%s%s\n", dir.string().c_str(),
                 ec ? ": " : "", ec ? ec.message().c_str() : "");
    return 1;
  }

  const Plan plan = MakePlan(options);
  using Writer = std::function<std::string(SourceFile&)>;
  struct Job {
    const char* name;
    Writer write;
  };
  // In the order in which the compiler reads them.
  const Job jobs[] = {
      {"Identifiers.xml", IdentifiersWriter(plan)},
      {"Indicators.xml", [](SourceFile& f) { return WriteIndicators(f); }},
      {"PopularSites.xml",
       [&](SourceFile& f) {
         return plan.wildcardPopular ? WriteWildcardPopularSites(f, plan.popular) : WritePopularSites(f, plan.popular);
       }},
      {"Resources.xml", [](SourceFile& f) { return WriteResources(f); }},
      {"SafeList.xml", [&](SourceFile& f) { return WriteSafeList(f, plan.safe); }},
      {"SearchServices.xml", [&](SourceFile& f) { return WriteSearchServices(f, plan.search); }},
      {"TrustedDomains.xml",
       [&](SourceFile& f) { return WriteTrustedDomains(f, plan.trusted, plan.targets, plan.dtRecords); }},
      {"WebHostingSites.xml", [&](SourceFile& f) { return WriteWebHostingSites(f, plan.webHosting); }},
      {"Redirectors.xml", [&](SourceFile& f) { return WriteRedirectors(f, plan.redirectors); }},
      {"URLAnalysis.xml", [&](SourceFile& f) { return WriteUrlAnalysis(f, plan.urlKeys, plan.urlWords); }},
  };

  uint64_t totalBytes = 0, totalLines = 0;
  std::string error;
  for (const Job& job : jobs) {
    SourceFile file(dir, job.name);
    const std::string summary = job.write(file);
    if (!file.Commit(&error)) {
      std::fprintf(stderr, "gen_rule_sources: %s\n", error.c_str());
      return 1;
    }
    totalBytes += file.bytes();
    totalLines += file.lines();
    std::printf("%-20s %12llu bytes %10llu lines  %s\n", job.name, static_cast<unsigned long long>(file.bytes()),
                static_cast<unsigned long long>(file.lines()), summary.c_str());
  }

  // The catalog makes DIR a complete definitions directory.
  SourceFile catalog(dir, "defs.ccs");
  catalog.Line("date=20240101");
  catalog.Line("revision=1");
  if (!catalog.Commit(&error)) {
    std::fprintf(stderr, "gen_rule_sources: %s\n", error.c_str());
    return 1;
  }
  std::printf("%-20s %12llu bytes %10llu lines  in %s\n", "total", static_cast<unsigned long long>(totalBytes),
              static_cast<unsigned long long>(totalLines), dir.string().c_str());
  return 0;
}
