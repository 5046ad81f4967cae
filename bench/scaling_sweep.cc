// scaling_sweep: how the compile time grows with each tag kind of each rule
// source. For every shape of the table below (a tag kind, repeated over many
// lines or in one long value) it compiles a set of sources holding n units
// of the shape and one holding 8n, and reports both times and their ratio:
// 8 is linear, 64 quadratic.
//
//   scaling_sweep --out DIR [--scale S] [--repeat R] [--only TEXT] [--smoke]
//
// The shape's file gets the generated text; the nine other sources are empty
// (an empty source is read and gives nothing). Each compile runs in a child
// process of its own, as compile_bench runs it (pauseMs 0, lineBudget 20),
// R times (default 5), the two sizes by turns. The ratio is taken of the least processor time (user
// and system) of the child's runs, which other work on the machine disturbs
// far less than the wall time: on a shared machine the wall time of a run
// that yields every 21 lines says more about the neighbours than about the
// compile. The median wall time of Compile alone is printed beside it. A
// compile that refuses its sources counts too: the time to the refusal is
// what grows. --scale multiplies every n (default 1); --only keeps the
// shapes whose name contains TEXT; --smoke runs every shape at a thousandth
// of its size, once, to show that the program and its shapes work (CTest
// runs it so; its times mean nothing).
//
// Output: one "sweep ..." record per compile, then the table, then the
// largest ratio. Exit status 0 when every compile ran (whatever its
// ratio), 1 when one could not, 2 for bad arguments.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/kova_data_compiler.h"
#include "measure.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/unicode.h"

namespace {

using vela::bench::kRuleSourceNames;

// What InstallRulesDatabase passes.
constexpr uint32_t kPauseMs = 0;
constexpr int32_t kLineBudget = 20;
constexpr uint64_t kFactor = 8;

using Generator = std::function<std::string(uint64_t n)>;

struct Shape {
  const char* source;  // the rule source that holds it
  const char* kind;    // the tag kind it stresses
  const char* shape;   // how
  uint64_t n;          // units at the smaller size
  Generator text;
  const char* note = "";  // printed with the ratio
};

std::string Num(uint64_t i) { return std::to_string(i); }

// The lines make(i) for i in [0, n).
std::string Lines(uint64_t n, const std::function<std::string(uint64_t)>& make) {
  std::string text;
  for (uint64_t i = 0; i < n; ++i) text += make(i);
  return text;
}

// `unit` n times.
std::string Times(uint64_t n, std::string_view unit) {
  std::string text;
  text.reserve(n * unit.size());
  for (uint64_t i = 0; i < n; ++i) text += unit;
  return text;
}

std::string Tagged(const std::string& tag, const std::string& value) {
  return "<" + tag + ">" + value + "</" + tag + ">\n";
}

// Identifiers: each entry confirmed by a td line naming one of 1,000 targets.
Generator Identifier(const std::string& tag, const std::string& prefix,
                     const std::string& suffix) {
  return [=](uint64_t n) {
    return Lines(n, [&](uint64_t i) {
      return Tagged(tag, prefix + Num(i) + suffix) + Tagged("td", "t" + Num(i % 1000) + ".example");
    });
  };
}

Generator EntryLines(const std::string& tag, const std::string& prefix,
                     const std::string& suffix) {
  return [=](uint64_t n) {
    return Lines(n, [&](uint64_t i) { return Tagged(tag, prefix + Num(i) + suffix); });
  };
}

std::string Network(uint64_t i) {
  return Num(10 + i / 65536 % 200) + "." + Num(i / 256 % 256) + "." + Num(i % 256) + ".0/255.255.255.0";
}

// One indicator whose body is `body`.
std::string Indicator(const std::string& body) {
  return "<indicator>\n" + body + "</indicator>\n";
}
std::string Expression(const std::string& body) {
  return Indicator("<expression>\n" + body + "</expression>\n");
}

// One trusted-domain record whose body is `body`.
std::string Record(const std::string& body) {
  return "<trusted.domain>\n<domain>owner.example</domain>\n" + body + "</trusted.domain>\n";
}

std::string Pattern(const std::string& prefix, const std::string& extra = "") {
  return "<proxypattern>\n" + Tagged("startswith", prefix) + Tagged("urlisvalueofkey", "url") +
         extra + "</proxypattern>\n";
}

// The shapes. n is chosen so that the smaller compile takes some tens of
// milliseconds; where a limit of the format bounds a kind (65,535 targets,
// 65,536 trusted-domain records, 10,922 nodes of a search), n stays below
// it at 8n, or the shape is meant to reach it and be refused.
std::vector<Shape> Shapes() {
  std::vector<Shape> s;
  const auto add = [&](Shape shape) { s.push_back(std::move(shape)); };

  // Identifiers.xml
  add({"Identifiers.xml", "url", "lines", 100000, Identifier("url", "u", ".example/p")});
  add({"Identifiers.xml", "furl", "lines", 100000, Identifier("furl", "http://f", ".example/p?q=1")});
  add({"Identifiers.xml", "hostname", "lines", 100000, Identifier("hostname", "h", ".example")});
  add({"Identifiers.xml", "hostname", "wildcard lines", 100000,
       Identifier("hostname", "*.w", ".example")});
  add({"Identifiers.xml", "domain", "lines", 100000, Identifier("domain", "d", ".example")});
  add({"Identifiers.xml", "network", "lines", 100000, [](uint64_t n) {
         return Lines(n, [](uint64_t i) { return Tagged("network", Network(i)) + Tagged("td", "t.example"); });
       }});
  add({"Identifiers.xml", "td", "lines confirming one entry", 200000, [](uint64_t n) {
         return Tagged("url", "u.example/p") +
                Lines(n, [](uint64_t i) { return Tagged("td", "t" + Num(i % 1000) + ".example"); });
       }});
  add({"Identifiers.xml", "tdf", "lines", 100000, [](uint64_t n) {
         return Lines(n, [](uint64_t i) {
           return Tagged("url", "u" + Num(i) + ".example/") + Tagged("tdf", "t" + Num(i % 1000));
         });
       }});
  add({"Identifiers.xml", "td/", "lines", 100000, [](uint64_t n) {
         return Lines(n, [](uint64_t i) { return Tagged("hostname", "h" + Num(i) + ".example") + "<td/>\n"; });
       }});
  add({"Identifiers.xml", "url", "one value of references", 200000, [](uint64_t n) {
         return Tagged("url", Times(n, "&#65;")) + Tagged("td", "t.example");
       }});
  add({"Identifiers.xml", "hostname", "one wildcard of many labels", 200000, [](uint64_t n) {
         return Tagged("hostname", "*." + Times(n, "ab.") + "example") + Tagged("td", "t.example");
       }});

  // Indicators.xml
  add({"Indicators.xml", "indicator", "lines", 100000,
       [](uint64_t n) { return Times(n, Indicator(Tagged("onweight", "1.5"))); }});
  for (const char* tag : {"onweight", "offweight", "tdpriority", "category", "operatorid"}) {
    add({"Indicators.xml", tag, "lines in one indicator", 200000, [tag](uint64_t n) {
           return Indicator(Lines(n, [tag](uint64_t i) { return Tagged(tag, Num(i % 100)); }));
         }});
  }
  add({"Indicators.xml", "expression", "lines", 50000, [](uint64_t n) {
         return Indicator(Lines(n, [](uint64_t i) {
           return "<expression>\n" + Tagged("value", "w" + Num(i % 100)) + "</expression>\n";
         }));
       }});
  for (const char* tag : {"fieldid", "methodid", "valuetype"}) {
    add({"Indicators.xml", tag, "lines in one expression", 200000, [tag](uint64_t n) {
           return Expression(Lines(n, [tag](uint64_t i) { return Tagged(tag, Num(i % 100)); }));
         }});
  }
  add({"Indicators.xml", "value", "lines in one expression", 100000, [](uint64_t n) {
         return Expression(Lines(n, [](uint64_t i) { return Tagged("value", "w" + Num(i % 100)); }));
       }});
  add({"Indicators.xml", "value", "one value of many words", 200000, [](uint64_t n) {
         return Expression(Tagged("value", Lines(n, [](uint64_t i) { return "w" + Num(i % 50) + ","; })));
       }});
  add({"Indicators.xml", "value", "one value of distinct words", 200000, [](uint64_t n) {
         return Expression(Tagged("value", Lines(n, [](uint64_t i) { return "w" + Num(i) + ","; })));
       }, "refused: its searches can never be stored"});
  add({"Indicators.xml", "value", "one value of references", 200000,
       [](uint64_t n) { return Expression(Tagged("value", Times(n, "&#65;"))); }});

  // PopularSites.xml, SearchServices.xml, WebHostingSites.xml
  for (const char* source : {"PopularSites.xml", "SearchServices.xml", "WebHostingSites.xml"}) {
    add({source, "domain", "lines", 200000, EntryLines("domain", "d", ".example")});
    add({source, "url", "lines", 200000, EntryLines("url", "u", ".example/p")});
    add({source, "furl", "lines", 200000, EntryLines("furl", "http://f", ".example/")});
    add({source, "hostname", "lines", 200000, EntryLines("hostname", "h", ".example")});
    add({source, "network", "lines", 200000, [](uint64_t n) {
           return Lines(n, [](uint64_t i) { return Tagged("network", Network(i)); });
         }});
  }
  add({"PopularSites.xml", "domain", "wildcard lines", 200000, EntryLines("domain", "*.w", ".example")});
  add({"PopularSites.xml", "domain", "one wildcard of many labels", 200000,
       [](uint64_t n) { return Tagged("domain", "*." + Times(n, "ab.") + "example"); }});

  // Resources.xml: every line overrides the one before.
  for (const char* tag :
       {"server", "configfile", "downloadfrequency", "registrationfrequency", "group",
        "registrationurl", "wholepageanalysis_execute", "wholepageanalysis_usesilentreport",
        "wholepageanalysis_silentreportserver", "wholepageanalysis_silentreportcode",
        "crashreport_usesilentreport", "crashreport_silentreportserver"}) {
    add({"Resources.xml", tag, "lines", 300000, [tag](uint64_t n) {
           return Lines(n, [tag](uint64_t i) { return Tagged(tag, i % 2 ? "true" : Num(i)); });
         }});
  }
  add({"Resources.xml", "server", "one long value", 1000000,
       [](uint64_t n) { return Tagged("server", "https://" + Times(n, "s")); }});

  // SafeList.xml: groups are targets, at most 65,535.
  add({"SafeList.xml", "domain", "lines in one group", 200000, [](uint64_t n) {
         return "<group name=\"g\">\n" + EntryLines("domain", "d", ".example")(n);
       }});
  add({"SafeList.xml", "url", "lines in one group", 200000, [](uint64_t n) {
         return "<group name=\"g\">\n" + EntryLines("url", "u", ".example/p")(n);
       }});
  add({"SafeList.xml", "group", "lines", 8000, [](uint64_t n) {
         return Lines(n, [](uint64_t i) {
           return "<group name=\"g" + Num(i) + "\">\n" + Tagged("domain", "d" + Num(i) + ".example");
         });
       }});
  add({"SafeList.xml", "exception.domains", "entries in the section", 200000, [](uint64_t n) {
         return "<exception.domains>\n" + EntryLines("hostname", "h", ".example")(n) +
                "</exception.domains>\n";
       }});
  add({"SafeList.xml", "fullurl.domains", "entries in the section", 200000, [](uint64_t n) {
         return "<fullurl.domains>\n" + EntryLines("domain", "d", ".example")(n) +
                "</fullurl.domains>\n";
       }});
  add({"SafeList.xml", "exception.domains", "section lines", 300000,
       [](uint64_t n) { return Times(n, "<exception.domains>\n</exception.domains>\n"); }});

  // TrustedDomains.xml: records are numbered in 16 bits, at most 65,536.
  add({"TrustedDomains.xml", "trusted.domain", "records", 8000, [](uint64_t n) {
         return Lines(n, [](uint64_t i) {
           return "<trusted.domain>\n" + Tagged("domain", "d" + Num(i) + ".example") +
                  Tagged("cn", "Name " + Num(i)) + "</trusted.domain>\n";
         });
       }});
  add({"TrustedDomains.xml", "domain", "lines in one record", 200000, [](uint64_t n) {
         return Record(EntryLines("domain", "d", ".example")(n));
       }});
  add({"TrustedDomains.xml", "cn", "lines in one record", 200000, [](uint64_t n) {
         return Record(Lines(n, [](uint64_t i) { return Tagged("cn", "Name &#38; " + Num(i)); }));
       }});
  for (const char* tag : {"ct", "tt"}) {
    add({"TrustedDomains.xml", tag, "lines in one record", 200000, [tag](uint64_t n) {
           return Record(Lines(n, [tag](uint64_t i) { return Tagged(tag, "sign in " + Num(i % 100)); }));
         }});
    add({"TrustedDomains.xml", tag, "one value of many phrases", 200000, [tag](uint64_t n) {
           return Record(Tagged(tag, Lines(n, [](uint64_t i) { return "sign in " + Num(i % 100) + "^"; })));
         }});
    add({"TrustedDomains.xml", tag, "one long phrase", 500000,
         [tag](uint64_t n) { return Record(Tagged(tag, Times(n, "w "))); },
         "refused: its search can never be stored"});
  }
  add({"TrustedDomains.xml", "ut", "lines in one record", 200000, [](uint64_t n) {
         return Record(Lines(n, [](uint64_t i) { return Tagged("ut", "brand" + Num(i % 100)); }));
       }});
  add({"TrustedDomains.xml", "ut", "one long string", 500000,
       [](uint64_t n) { return Record(Tagged("ut", Times(n, "u"))); },
       "refused: its search can never be stored"});
  add({"TrustedDomains.xml", "dt", "records of one line", 8000, [](uint64_t n) {
         return Lines(n, [](uint64_t i) {
           return "<trusted.domain>\n" + Tagged("domain", "d" + Num(i) + ".example") +
                  Tagged("dt", "r" + Num(i) + ".example^s" + Num(i) + ".example") + "</trusted.domain>\n";
         });
       }});
  add({"TrustedDomains.xml", "dt", "one line of many domains", 100000, [](uint64_t n) {
         return Record(Tagged("dt", Lines(n, [](uint64_t i) { return "r" + Num(i) + ".example^"; })));
       }});
  add({"TrustedDomains.xml", "dt", "lines in one record", 250, [](uint64_t n) {
         return Record(Lines(n, [](uint64_t i) { return Tagged("dt", "r" + Num(i) + ".example"); }));
       }, "each line adds all the record's dt domains again: n*n/2 entries, bounded by 16 Mi"});
  add({"TrustedDomains.xml", "nt", "lines in one record", 300000,
       [](uint64_t n) { return Record(Times(n, Tagged("nt", "No"))); }});

  // Redirectors.xml: at most 10,922 nodes in the pattern tree.
  add({"Redirectors.xml", "proxypattern", "patterns of one prefix", 50000,
       [](uint64_t n) { return Times(n, Pattern("http://r.example/go?")); }});
  add({"Redirectors.xml", "proxypattern", "patterns of distinct prefixes", 450, [](uint64_t n) {
         return Lines(n, [](uint64_t i) { return Pattern("http://r.example/" + Num(i) + "?"); });
       }});
  for (const char* tag : {"startswith", "urlisvalueofkey"}) {
    add({"Redirectors.xml", tag, "lines in one pattern", 300000, [tag](uint64_t n) {
           return "<proxypattern>\n" + Lines(n, [tag](uint64_t i) { return Tagged(tag, "http://r" + Num(i % 10)); }) +
                  "</proxypattern>\n";
         }});
  }
  for (const char* tag : {"skipnumericoptions", "completescheme"}) {
    add({"Redirectors.xml", tag, "lines in patterns", 50000, [tag](uint64_t n) {
           return Times(n, Pattern("http://r.example/go?", "<" + std::string(tag) + "/>\n"));
         }});
  }
  add({"Redirectors.xml", "startswith", "one long prefix", 500000,
       [](uint64_t n) { return Pattern("http://" + Times(n, "p")); },
       "refused: the pattern tree can never be stored"});

  // URLAnalysis.xml
  add({"URLAnalysis.xml", "k", "lines", 300000,
       [](uint64_t n) { return Lines(n, [](uint64_t i) { return Tagged("k", "key" + Num(i)); }); }});
  add({"URLAnalysis.xml", "p", "keys of one probability", 200000, [](uint64_t n) {
         return Lines(n, [](uint64_t i) { return Tagged("k", "key" + Num(i)) + Tagged("p", "0.5"); });
       }});
  add({"URLAnalysis.xml", "p", "lines for one key", 200000,
       [](uint64_t n) { return Tagged("k", "login") + Times(n, Tagged("p", "0.25")); }});
  add({"URLAnalysis.xml", "w", "lines", 300000,
       [](uint64_t n) { return Lines(n, [](uint64_t i) { return Tagged("w", "word" + Num(i)); }); }});
  return s;
}

struct Options {
  std::string out;
  double scale = 1;
  uint32_t repeat = 5;
  std::string only;
  bool smoke = false;
};

bool ParseNumber(std::string_view text, double* value) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() && *value > 0;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      options->smoke = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    if (arg == "--out") {
      options->out = std::string(value);
    } else if (arg == "--scale") {
      if (!ParseNumber(value, &options->scale)) return false;
    } else if (arg == "--repeat") {
      if (!vela::bench::ParseCount(value, &options->repeat)) return false;
    } else if (arg == "--only") {
      options->only = std::string(value);
    } else {
      return false;
    }
  }
  return !options->out.empty();
}

// Writes the ten sources into dir: `text` as `source`, the others empty.
bool WriteSources(const std::string& dir, const std::string& source, const std::string& text) {
  if (!vela::platform::IsDirectory(dir) && !vela::platform::CreateDirectories(dir).ok()) return false;
  for (const char* name : kRuleSourceNames) {
    vela::platform::File file;
    const std::string path = vela::platform::JoinPath(dir, name);
    if (!file.Open(path, vela::platform::OpenMode::kWrite).ok()) return false;
    const std::string_view bytes = name == source ? std::string_view(text) : std::string_view();
    if (!bytes.empty() && !file.Write(bytes.data(), bytes.size()).ok()) return false;
  }
  return true;
}

struct Run {
  std::vector<double> times;  // wall times of Compile
  double cpuSeconds = 0;      // least processor time of a child
  uint64_t peakBytes = 0;
  bool stored = false;
  uint32_t runs = 0;
};

// One compile of dir in a child process, added to *run.
bool MeasureOnce(const std::string& dir, const std::string& out, Run* run, std::string* error) {
  vela::bench::Measurement m;
  const bool measured = vela::bench::MeasureInChild(
      [&](vela::bench::Clock* clock, uint64_t* result) {
        const std::u16string src = vela::platform::Utf8ToUtf16(dir);
        const std::u16string outDir = vela::platform::Utf8ToUtf16(out);
        vela::platform::Event stopEvent;
        vela::KovaDataCompiler compiler;
        if (vela::Failed(compiler.CreateConfiguration())) return false;
        std::u16string errorText;
        clock->Start();
        const bool ok = compiler.Compile(src.c_str(), outDir.c_str(), u"sweep.dat", &errorText,
                                         &stopEvent, kPauseMs, kLineBudget);
        clock->Stop();
        // A refusal is an outcome like any other; only a run that cannot
        // compile at all fails the measurement.
        *result = ok ? 1 : 0;
        return ok || !errorText.empty();
      },
      &m, error);
  if (!measured) return false;
  run->times.push_back(m.seconds);
  run->cpuSeconds = run->runs == 0 ? m.cpuSeconds : std::min(run->cpuSeconds, m.cpuSeconds);
  run->peakBytes = std::max(run->peakBytes, m.peakBytes);
  run->stored = m.result == 1;
  ++run->runs;
  return true;
}

std::string Name(const Shape& shape) {
  return std::string(shape.source) + " <" + shape.kind + "> " + shape.shape;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: scaling_sweep --out DIR [--scale S] [--repeat R] [--only TEXT] [--smoke]\n");
    return 2;
  }
  if (options.smoke) {
    options.scale = 0.001;
    options.repeat = 1;
  }
  const std::string src = vela::platform::JoinPath(options.out, "src");
  const std::string db = vela::platform::JoinPath(options.out, "db");
  if (!vela::platform::IsDirectory(db) && !vela::platform::CreateDirectories(db).ok()) {
    std::fprintf(stderr, "scaling_sweep: cannot create %s\n", db.c_str());
    return 1;
  }

  struct Row {
    std::string name;
    uint64_t n;
    Run small, large;
    const char* note;
  };
  std::vector<Row> rows;
  for (const Shape& shape : Shapes()) {
    const std::string name = Name(shape);
    if (!options.only.empty() && name.find(options.only) == std::string::npos) continue;
    Row row{name, std::max<uint64_t>(1, static_cast<uint64_t>(shape.n * options.scale)), {}, {}, shape.note};
    // Both sizes on disk, then their compiles by turns, so that both see
    // the same moments of the machine.
    const uint64_t sizes[2] = {row.n, row.n * kFactor};
    Run* runs[2] = {&row.small, &row.large};
    size_t bytes[2] = {0, 0};
    std::string dirs[2];
    for (int k = 0; k < 2; ++k) {
      dirs[k] = vela::platform::JoinPath(src, k == 0 ? "n" : "8n");
      const std::string text = shape.text(sizes[k]);
      bytes[k] = text.size();
      if (!WriteSources(dirs[k], shape.source, text)) {
        std::fprintf(stderr, "scaling_sweep: %s: cannot write the sources\n", name.c_str());
        return 1;
      }
    }
    for (uint32_t r = 0; r < options.repeat; ++r) {
      for (int k = 0; k < 2; ++k) {
        std::string error;
        if (!MeasureOnce(dirs[k], db, runs[k], &error)) {
          std::fprintf(stderr, "scaling_sweep: %s, n=%llu: %s\n", name.c_str(),
                       static_cast<unsigned long long>(sizes[k]), error.c_str());
          return 1;
        }
      }
    }
    for (int k = 0; k < 2; ++k) {
      std::printf("sweep shape=\"%s\" n=%llu source_bytes=%zu seconds=%.4f cpu_seconds=%.4f peak_bytes=%llu outcome=%s\n",
                  name.c_str(), static_cast<unsigned long long>(sizes[k]), bytes[k],
                  vela::bench::Median(runs[k]->times), runs[k]->cpuSeconds,
                  static_cast<unsigned long long>(runs[k]->peakBytes),
                  runs[k]->stored ? "stored" : "refused");
    }
    std::fflush(stdout);
    rows.push_back(row);
  }

  std::printf("\n%-72s %9s %9s %9s %7s %9s %9s  %s\n", "shape", "n", "cpu n", "cpu 8n", "ratio",
              "wall n", "wall 8n", "outcome at 8n");
  double worst = 0;
  std::string worstName;
  for (const Row& row : rows) {
    const double ratio = row.small.cpuSeconds > 0 ? row.large.cpuSeconds / row.small.cpuSeconds : 0;
    std::printf("%-72s %9llu %8.3fs %8.3fs %7.2f %8.3fs %8.3fs  %s%s%s\n", row.name.c_str(),
                static_cast<unsigned long long>(row.n), row.small.cpuSeconds, row.large.cpuSeconds,
                ratio, vela::bench::Median(row.small.times), vela::bench::Median(row.large.times),
                row.large.stored ? "stored" : "refused",
                *row.note ? "; " : "", row.note);
    if (ratio > worst) {
      worst = ratio;
      worstName = row.name;
    }
  }
  std::printf("\nlargest ratio: %.2f (%s); linear is %llu\n", worst, worstName.c_str(),
              static_cast<unsigned long long>(kFactor));
  return 0;
}
