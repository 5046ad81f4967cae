#include "compiler/trusted_domain_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "compiler/rule_source.h"
#include "testing/test_util.h"

namespace vela {
namespace {

// Three records: a full one, one whose flag stays set and whose empty <ut> is
// ignored, and one without <domain> and with two <dt> lines. CR LF ends and
// tabs as rule authors' editors leave them.
constexpr char kTrustedDomainsXml[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<TrustedDomains>\r\n"
    "\t<trusted.domain>\r\n"
    "\t\t<domain>bank.example</domain>\r\n"
    "\t\t<cn>Example%20Bank &#38; Co</cn>\r\n"
    "\t\t<ct>Example Bank^^Bank of Example</ct>\r\n"
    "\t\t<tt>secure login</tt>\r\n"
    "\t\t<ut>ExampleBank^EB</ut>\r\n"
    "\t\t<dt>bank-login.example^*.bank.example</dt>\r\n"
    "\t\t<nt>No</nt>\r\n"
    "\t</trusted.domain>\r\n"
    "\r\n"
    "\t<trusted.domain>\r\n"
    "\t\t<domain>shop.example</domain>\r\n"
    "\t\t<cn>Shop</cn>\r\n"
    "\t\t<nt>0</nt>\r\n"
    "\t\t<ut></ut>\r\n"
    "\t\t<domainx>ignored.example</domainx>\r\n"
    "\t</trusted.domain>\r\n"
    "\t<trusted.domain>\r\n"
    "\t\t<CN>Shop Payments</CN>\r\n"
    "\t\t<dt>pay.example</dt>\r\n"
    "\t\t<dt>checkout.example</dt>\r\n"
    "\t</trusted.domain>\r\n"
    "</TrustedDomains>\r\n";

struct Loaded {
  NetLocations sites;
  TrustedDomainInfoManager manager;
};

bool ReadSource(const std::string& text, Loaded* out, ReaderContext* readContext = nullptr) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("TrustedDomains.xml"), text);
  std::vector<char> buffer;
  if (!ReadWholeFile(dir.Join("TrustedDomains.xml"), &buffer)) return false;
  ReaderContext ownContext;
  ReaderContext& context = readContext != nullptr ? *readContext : ownContext;
  out->sites.Clear();
  return ReadTrustedDomains(&context, buffer.data(), buffer.size(), &out->sites, &out->manager,
                            0, 20);
}

TEST(TrustedDomainReaderTest, RecordsFillTheListsInOrder) {
  Loaded loaded;
  ASSERT_TRUE(ReadSource(kTrustedDomainsXml, &loaded));
  const TrustedDomainInfoManager& m = loaded.manager;
  // The third record has no <domain>: it commits the domain before it.
  EXPECT_EQ(m.domainList,
            (std::vector<std::u16string>{u"bank.example", u"shop.example", u"shop.example"}));
  EXPECT_EQ(m.cnList,
            (std::vector<std::u16string>{u"Example Bank & Co", u"Shop", u"Shop Payments"}));
  EXPECT_EQ(m.ntFlags, (std::vector<bool>{false, true, true}));
}

TEST(TrustedDomainReaderTest, DomainsAndDtLinesFillTrustedDomainSites) {
  Loaded loaded;
  ASSERT_TRUE(ReadSource(kTrustedDomainsXml, &loaded));
  // Each <dt> line adds the whole dt list of its record so far: the second
  // line of the third record adds pay.example a second time.
  const std::vector<std::u16string> expected = {
      u"bank.example", u"bank-login.example", u"*.bank.example", u"shop.example",
      u"pay.example",  u"pay.example",        u"checkout.example",
  };
  std::vector<std::u16string> values;
  for (const NetLocationEntry& e : loaded.sites.entries()) {
    EXPECT_EQ(e.type, kNetLocationDomain);
    EXPECT_TRUE(e.associatedDomain.empty());
    values.push_back(e.value);
  }
  EXPECT_EQ(values, expected);
}

TEST(TrustedDomainReaderTest, CommitFillsTheSearchesAndDtLocations) {
  Loaded loaded;
  ASSERT_TRUE(ReadSource(kTrustedDomainsXml, &loaded));
  TrustedDomainInfoManager& m = loaded.manager;

  TDWordSearch ct;
  ct.AddWords(u"Example Bank", 0);
  ct.AddWords(u"Bank of Example", 0);
  TDWordSearch tt;
  tt.AddWords(u"secure login", 0);
  TDLetterSearch ut;
  ut.Add(u"ExampleBank", 0);
  ut.Add(u"EB", 0);
  for (auto* s : {&ct, &tt, &m.ctSearch, &m.ttSearch}) ASSERT_TRUE(s->Build(nullptr));
  for (auto* s : {&ut, &m.utSearch}) ASSERT_TRUE(s->Build(nullptr));
  EXPECT_EQ(m.ctSearch.array(), ct.array());
  EXPECT_EQ(m.ttSearch.array(), tt.array());
  EXPECT_EQ(m.utSearch.array(), ut.array());

  // dt domains target their record's domain; the third record's are shop's.
  NetLocations dt;
  dt.Clear();
  dt.AddDomain(u"bank-login.example", u"bank.example", false);
  dt.AddDomain(u"*.bank.example", u"bank.example", false);
  dt.AddDomain(u"pay.example", u"shop.example", false);
  dt.AddDomain(u"checkout.example", u"shop.example", false);
  ASSERT_TRUE(dt.Finalise(-1, nullptr));
  ASSERT_TRUE(m.dtLocations.Finalise(-1, nullptr));
  EXPECT_EQ(m.dtLocations.targets(), dt.targets());
  EXPECT_EQ(m.dtLocations.domainLocations(), dt.domainLocations());
  EXPECT_EQ(m.dtLocations.domainInfo(), dt.domainInfo());
  EXPECT_FALSE(m.dtLocations.domainInfo().empty());
  EXPECT_TRUE(m.CapacityError().empty());
}

// dtLocations takes the records the sites built of the same texts at the
// record's last <dt> line: numeric and upper-case texts, a wildcard between
// them, a <domain> after the dt lines, an empty piece, are as AddDomain
// makes them.
TEST(TrustedDomainReaderTest, DtLocationsAreAsAddDomainMakesThem) {
  Loaded loaded;
  ASSERT_TRUE(ReadSource(
      "<trusted.domain>\n<dt>10.0.0.1^Mixed.EXAMPLE</dt>\n<dt>^*.Wild.example^^192.168.*</dt>\n"
      "<domain>Bank.example</domain>\n</trusted.domain>\n"
      "<trusted.domain>\n<dt>Mixed.EXAMPLE</dt>\n</trusted.domain>\n",
      &loaded));
  NetLocations dt;
  dt.Clear();
  for (const char16_t* text : {u"10.0.0.1", u"Mixed.EXAMPLE", u"*.Wild.example", u"192.168.*"}) {
    dt.AddDomain(text, u"Bank.example", false);
  }
  dt.AddDomain(u"Mixed.EXAMPLE", u"Bank.example", false);
  NetLocations& m = loaded.manager.dtLocations;
  ASSERT_TRUE(dt.Finalise(-1, nullptr));
  ASSERT_TRUE(m.Finalise(-1, nullptr));
  EXPECT_EQ(m.targets(), dt.targets());
  EXPECT_EQ(m.domainLocations(), dt.domainLocations());
  EXPECT_EQ(m.domainInfo(), dt.domainInfo());
  EXPECT_FALSE(m.domainLocations().empty());
  EXPECT_FALSE(m.domainInfo().empty());
}

// The sites and dtLocations are as Add and AddDomain make them of the
// widened texts, whether a value is ASCII (lowered as it is widened) or not
// (converted the general way), when a record's dt lines change from one to
// the other, and when they grow too long to keep lowered.
TEST(TrustedDomainReaderTest, SitesAreAsAddMakesThemForAnyText) {
  // A short dt line, then one of 500 domains (some 7,000 bytes).
  std::string longXml = "<trusted.domain>\n<domain>Long.example</domain>\n<dt>First.example</dt>\n<dt>";
  std::vector<std::u16string> longSites = {u"Long.example", u"First.example", u"First.example"};
  std::vector<std::pair<std::u16string, std::u16string>> longRelated = {{u"First.example", u"Long.example"}};
  for (int i = 0; i < 500; ++i) {
    const std::string domain = "Site" + std::to_string(i) + ".example";
    longXml += (i == 0 ? "" : "^") + domain;
    longSites.emplace_back(domain.begin(), domain.end());
    longRelated.emplace_back(longSites.back(), u"Long.example");
  }
  longXml += "</dt>\n</trusted.domain>\n";
  struct Case {
    std::string xml;
    std::vector<std::u16string> sites;                              // in the order of their adds
    std::vector<std::pair<std::u16string, std::u16string>> related;  // dt domain, target
  };
  const Case cases[] = {
      {"<trusted.domain>\n<domain>Bank.EXAMPLE</domain>\n<dt>Login.Bank.example^10.0.0.1</dt>\n"
       "</trusted.domain>\n",
       {u"Bank.EXAMPLE", u"Login.Bank.example", u"10.0.0.1"},
       {{u"Login.Bank.example", u"Bank.EXAMPLE"}, {u"10.0.0.1", u"Bank.EXAMPLE"}}},
      {"<trusted.domain>\n<domain>B\xC3\x9Cro.example</domain>\n<dt>Shop.example</dt>\n"
       "<dt>K\xC3\xB6ln.EXAMPLE^*.Wild.example</dt>\n<dt>Last.example</dt>\n</trusted.domain>\n",
       {u"B\u00DCro.example", u"Shop.example", u"Shop.example", u"K\u00F6ln.EXAMPLE",
        u"*.Wild.example", u"Shop.example", u"K\u00F6ln.EXAMPLE", u"*.Wild.example", u"Last.example"},
       {{u"Shop.example", u"B\u00DCro.example"},
        {u"K\u00F6ln.EXAMPLE", u"B\u00DCro.example"},
        {u"*.Wild.example", u"B\u00DCro.example"},
        {u"Last.example", u"B\u00DCro.example"}}},
      {"<trusted.domain>\n<dt>\xC3\xA9t\xC3\xA9.example</dt>\n<dt>Plain.example</dt>\n"
       "<domain>Caf\xC3\xA9.example</domain>\n</trusted.domain>\n"
       "<trusted.domain>\n<dt>Again.Plain.example</dt>\n</trusted.domain>\n",
       {u"\u00E9t\u00E9.example", u"\u00E9t\u00E9.example", u"Plain.example", u"Caf\u00E9.example",
        u"Again.Plain.example"},
       {{u"\u00E9t\u00E9.example", u"Caf\u00E9.example"},
        {u"Plain.example", u"Caf\u00E9.example"},
        {u"Again.Plain.example", u"Caf\u00E9.example"}}},
      {longXml, longSites, longRelated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml.substr(0, 120));
    Loaded loaded;
    ASSERT_TRUE(ReadSource(c.xml, &loaded));
    NetLocations sites;
    sites.Clear();
    for (const std::u16string& text : c.sites) {
      NetLocationEntry entry;
      entry.value = text;
      ASSERT_TRUE(sites.Add(entry));
    }
    NetLocations related;
    related.Clear();
    for (const auto& [text, target] : c.related) ASSERT_TRUE(related.AddDomain(text, target, false));
    for (auto* list : {&sites, &related, &loaded.sites, &loaded.manager.dtLocations}) {
      ASSERT_TRUE(list->Finalise(-1, nullptr));
    }
    EXPECT_EQ(loaded.sites.entries(), sites.entries());
    EXPECT_EQ(loaded.sites.domainLocations(), sites.domainLocations());
    EXPECT_EQ(loaded.sites.domainInfo(), sites.domainInfo());
    const NetLocations& dt = loaded.manager.dtLocations;
    EXPECT_EQ(dt.targets(), related.targets());
    EXPECT_EQ(dt.domainLocations(), related.domainLocations());
    EXPECT_EQ(dt.domainInfo(), related.domainInfo());
  }
}

TEST(TrustedDomainReaderTest, IdentifiersAreRecordIndexes) {
  Loaded loaded;
  ASSERT_TRUE(ReadSource("<trusted.domain>\n<domain>a.example</domain>\n</trusted.domain>\n"
                         "<trusted.domain>\n<domain>b.example</domain>\n<ut>b</ut>\n"
                         "<tt>bee</tt>\n</trusted.domain>\n",
                         &loaded));
  TrustedDomainInfoManager& m = loaded.manager;
  ASSERT_TRUE(m.utSearch.Build(nullptr));
  ASSERT_TRUE(m.ttSearch.Build(nullptr));
  EXPECT_EQ(m.utSearch.array()[5], 0x8001);             // "b", record 1
  EXPECT_EQ(m.ttSearch.array()[5], 0x80000100u);        // "bee", record 1
  EXPECT_FALSE(m.ctSearch.Build(nullptr));              // no <ct>: no phrases
}

TEST(TrustedDomainReaderTest, FillsTheConfiguration) {
  const std::string text = kTrustedDomainsXml;
  ReaderContext context;
  Configuration configuration;
  ASSERT_TRUE(ReadTrustedDomains(&context, text.c_str(), text.size() + 1, &configuration, 0, 20));
  EXPECT_EQ(configuration.trustedDomainInfoManager.domainList.size(), 3u);
  EXPECT_EQ(configuration.trustedDomainSites.entries().size(), 7u);
  EXPECT_FALSE(ReadTrustedDomains(&context, text.c_str(), text.size() + 1,
                                  static_cast<Configuration*>(nullptr), 0, 20));
}

// A text that no record can hold (4,096 bytes or more) can never be stored:
// the reading stops at its line, and nothing after it is read.
TEST(TrustedDomainReaderTest, ALineAListCannotTakeEndsTheReadingThere) {
  const std::string tooLong(5000, 'a');
  struct Case {
    const char* name;
    std::string text;
    uint64_t line;
  } cases[] = {
      {"domain", "<trusted.domain>\r\n\r\n<domain>" + tooLong + "</domain>\r\n", 3},
      {"dt", "<trusted.domain>\r<domain>a.example</domain>\r<dt>b.example^" + tooLong + "</dt>\r", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded loaded;
    loaded.sites.SetName("trustedDomainSites");
    ReaderContext context;
    const std::string after = "<trusted.domain>\n<domain>later.example</domain>\n</trusted.domain>\n";
    EXPECT_FALSE(ReadSource(c.text + after, &loaded, &context));
    EXPECT_EQ(context.errorLine, c.line);
    EXPECT_NE(context.error.find("at most 4095 bytes"), std::string::npos) << context.error;
    for (const NetLocationEntry& e : loaded.sites.entries()) EXPECT_NE(e.value, u"later.example");
  }
}

TEST(TrustedDomainReaderTest, MissingInputsAreRefused) {
  ReaderContext context;
  NetLocations sites;
  TrustedDomainInfoManager manager;
  const char buffer[] = "";
  EXPECT_FALSE(ReadTrustedDomains(&context, nullptr, 0, &sites, &manager, 0, 20));
  EXPECT_FALSE(ReadTrustedDomains(&context, buffer, 1, nullptr, &manager, 0, 20));
  EXPECT_FALSE(ReadTrustedDomains(&context, buffer, 1, &sites, nullptr, 0, 20));
  EXPECT_TRUE(ReadTrustedDomains(&context, buffer, 1, &sites, &manager, 0, 20));
  EXPECT_TRUE(manager.domainList.empty());
}

}  // namespace
}  // namespace vela
