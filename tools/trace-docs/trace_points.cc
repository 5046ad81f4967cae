#include "trace_points.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "trace/trace_catalog.h"
#include "vela/guid.h"

namespace vela::tracedocs {

const char kGeneratedMarker[] =
    "<!-- Generated from here on by trace-docs (tools/trace-docs) from the numbering constants "
    "and src/trace/trace_catalog.cc; do not edit by hand. -->";

namespace {

namespace fs = std::filesystem;

// Files whose numbers are written under the caller's message identifier:
// the modules of their callers.
const std::map<std::string, std::vector<std::string>> kSharedNumbers = {
    {"src/datahandler/remove_file.h", {"WAXDataHandler", "VelaKupeHandler"}},
};

struct SourceFile {
  std::string path;  // relative, with '/'
  std::string text;
  std::vector<std::string> lines;
};

struct Call {
  std::string level;
  std::string module;     // empty when the identifier is a variable
  std::string qualifier;  // of the number: "ht" in "ht::kSetSaved", "traces" in "traces.existed"
  std::string number;     // the number's last name, or a literal
};

struct FileFacts {
  std::map<std::string, std::string> guidAliases;       // kId -> kHandler
  std::map<std::string, std::string> namespaceAliases;  // ht -> handler_trace
  std::set<std::string> scopes;                         // classes, structs, namespaces declared
  std::set<std::string> modules;                        // modules referred to
  std::vector<Call> calls;
};

std::string LastName(const std::string& token, std::string* qualifier) {
  const size_t cut = token.find_last_of(":.");
  if (qualifier != nullptr) {
    std::string q = cut == std::string::npos ? std::string() : token.substr(0, cut);
    while (!q.empty() && (q.back() == ':' || q.back() == '.')) q.pop_back();
    const size_t inner = q.find_last_of(":.");
    *qualifier = inner == std::string::npos ? q : q.substr(inner + 1);
  }
  return cut == std::string::npos ? token : token.substr(cut + 1);
}

std::string Trim(std::string s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool ReadSource(const fs::path& root, const fs::path& file, SourceFile* out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out->text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  out->path = fs::relative(file, root).generic_string();
  std::istringstream lines(out->text);
  for (std::string line; std::getline(lines, line);) out->lines.push_back(line);
  return true;
}

std::vector<SourceFile> ReadTree(const std::string& sourceDir) {
  std::vector<SourceFile> files;
  const fs::path root(sourceDir);
  for (const char* top : {"src", "components", "tools"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root / top, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string name = p.filename().string();
      if (!it->is_regular_file() || name.find("_test") != std::string::npos) continue;
      if (p.extension() != ".h" && p.extension() != ".cc") continue;
      SourceFile f;
      if (ReadSource(root, p, &f)) files.push_back(std::move(f));
    }
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

bool IsNumberingHeader(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name == "message_ids.h" || (name.size() > 8 && name.ends_with("_trace.h"));
}

std::string Sibling(const std::string& path) {
  if (path.ends_with(".h")) return path.substr(0, path.size() - 2) + ".cc";
  if (path.ends_with(".cc")) return path.substr(0, path.size() - 3) + ".h";
  return path;
}

class Scanner {
 public:
  explicit Scanner(const std::string& sourceDir) : files_(ReadTree(sourceDir)) {}

  Scan Run() {
    ReadIdentifiers();
    for (const SourceFile& f : files_) facts_[f.path] = ReadFacts(f);
    for (const SourceFile& f : files_) ReadConstants(f);
    CheckNumbers();
    CheckTexts();
    SortPoints();
    return std::move(scan_);
  }

 private:
  // The GUID constants of the numbering headers, named from the catalogue.
  void ReadIdentifiers() {
    static const std::regex kGuid(R"re(constexpr\s+Guid\s+(k\w+)\s*=\s*MakeGuid\("\{?([0-9A-Fa-f-]{36})\}?"\))re");
    for (const SourceFile& f : files_) {
      if (!IsNumberingHeader(f.path)) continue;
      for (std::sregex_iterator it(f.text.begin(), f.text.end(), kGuid), end; it != end; ++it) {
        const std::string constant = (*it)[1];
        const Guid id = MakeGuid((*it)[2].str().c_str());
        const char* name = trace::ModuleName(id);
        if (name == nullptr) {
          Problem(f.path + ": " + constant + " " + GuidToString(id) + " has no name in src/trace/trace_catalog.cc");
          continue;
        }
        guidConstants_[constant] = name;
        if (!f.path.ends_with("message_ids.h")) unqualifiedGuids_.insert(constant);
      }
    }
    for (const trace::ModuleInfo& m : trace::Modules()) {
      bool defined = false;
      for (const auto& [constant, name] : guidConstants_) defined = defined || name == m.name;
      if (!defined) Problem(std::string(m.name) + ": no numbering header defines " + GuidToString(m.id));
    }
  }

  // The module a token names in `facts`' file, or "".
  std::string ModuleOf(const std::string& token, const FileFacts& facts) const {
    std::string name = LastName(token, nullptr);
    if (auto a = facts.guidAliases.find(name); a != facts.guidAliases.end()) name = a->second;
    auto g = guidConstants_.find(name);
    return g == guidConstants_.end() ? std::string() : g->second;
  }

  FileFacts ReadFacts(const SourceFile& f) const {
    // `const Guid& kId = ids::kHandler;` or `const Guid& Id() { return ids::kHandler; }`
    static const std::regex kAlias(R"re(Guid\s*&\s*(\w+)\s*(?:=|\(\)\s*\{\s*return)\s*([\w:]+)\s*;)re");
    static const std::regex kNamespaceAlias(R"re(namespace\s+(\w+)\s*=\s*([\w:]+)\s*;)re");
    static const std::regex kScope(R"re(\b(?:class|struct|namespace)\s+(\w+))re");
    static const std::regex kReference(R"re((\bids::)?\b(k\w+)\b)re");
    static const std::regex kCall(R"re(\b(Info|Warning|Error)\s*\(\s*([\w:]+)(?:\(\))?\s*,\s*([\w:.]+)\s*[,)])re");
    FileFacts facts;
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), kAlias), end; it != end; ++it) {
      const std::string target = LastName((*it)[2], nullptr);
      if (guidConstants_.count(target) != 0) facts.guidAliases[(*it)[1]] = target;
    }
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), kNamespaceAlias), end; it != end; ++it) {
      facts.namespaceAliases[(*it)[1]] = LastName((*it)[2], nullptr);
    }
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), kScope), end; it != end; ++it) {
      facts.scopes.insert((*it)[1]);
    }
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), kReference), end; it != end; ++it) {
      const std::string name = (*it)[2];
      const bool viaIds = (*it)[1].matched;
      if (viaIds || unqualifiedGuids_.count(name) != 0 || facts.guidAliases.count(name) != 0) {
        const std::string module = ModuleOf(name, facts);
        if (!module.empty()) facts.modules.insert(module);
      }
    }
    static const std::map<std::string, std::string> kLevels = {
        {"Info", "info"}, {"Warning", "warning"}, {"Error", "error"}};
    for (std::sregex_iterator it(f.text.begin(), f.text.end(), kCall), end; it != end; ++it) {
      Call c;
      c.level = kLevels.at((*it)[1]);
      c.module = ModuleOf((*it)[2], facts);
      c.number = LastName((*it)[3], &c.qualifier);
      facts.calls.push_back(c);
    }
    return facts;
  }

  // Whether a call in `caller` names the constant `name` of `owner`.
  bool Names(const Call& c, const std::string& name, const std::string& owner, const std::string& caller) const {
    if (c.number != name) return false;
    const FileFacts& ownerFacts = facts_.at(owner);
    const bool local = caller == owner || caller == Sibling(owner);
    if (c.qualifier.empty()) return local;
    std::string scope = c.qualifier;
    const FileFacts& callerFacts = facts_.at(caller);
    if (auto a = callerFacts.namespaceAliases.find(scope); a != callerFacts.namespaceAliases.end()) {
      scope = a->second;
    }
    return ownerFacts.scopes.count(scope) != 0;
  }

  // The files that may name the constants of `path`: itself, its sibling and
  // every file that includes it.
  std::vector<std::string> Readers(const std::string& path) const {
    std::vector<std::string> readers;
    const std::string include = "#include \"" + (path.starts_with("src/") ? path.substr(4) : path) + "\"";
    const std::string bare = "#include \"" + fs::path(path).filename().string() + "\"";
    for (const SourceFile& f : files_) {
      const bool near = f.path == path || f.path == Sibling(path);
      if (near || f.text.find(include) != std::string::npos ||
          (fs::path(f.path).parent_path() == fs::path(path).parent_path() && f.text.find(bare) != std::string::npos)) {
        readers.push_back(f.path);
      }
    }
    return readers;
  }

  std::set<std::string> FileModules(const std::string& path) const {
    std::set<std::string> modules = facts_.at(path).modules;
    if (auto s = facts_.find(Sibling(path)); s != facts_.end() && s->first != path) {
      modules.insert(s->second.modules.begin(), s->second.modules.end());
    }
    return modules;
  }

  // The one level of the calls of `path` (and its sibling) whose number is
  // a variable (neither a constant kName nor a literal); empty when there is
  // none or several.
  std::string VariableNumberLevel(const std::string& path) const {
    static const std::regex kNotVariable(R"re(^(k[A-Z]\w*|\d+)$)re");
    std::set<std::string> levels;
    for (const std::string& p : {path, Sibling(path)}) {
      auto f = facts_.find(p);
      if (f == facts_.end()) continue;
      for (const Call& c : f->second.calls) {
        if (!std::regex_match(c.number, kNotVariable)) levels.insert(c.level);
      }
    }
    return levels.size() == 1 ? *levels.begin() : std::string();
  }

  void ReadConstants(const SourceFile& f) {
    static const std::regex kConstant(
        R"re(^\s*(?:(?:inline|static)\s+)*constexpr\s+uint16_t\s+(k\w+)\s*=\s*(\d+)\s*;\s*(?://\s*(.*))?$)re");
    struct Found {
      std::string name;
      uint16_t number;
      std::string notes;
    };
    std::vector<Found> found;
    for (size_t i = 0; i < f.lines.size(); ++i) {
      std::smatch m;
      if (!std::regex_match(f.lines[i], m, kConstant)) continue;
      Found c{m[1], static_cast<uint16_t>(std::stoul(m[2])), Trim(m[3])};
      if (c.notes.empty()) c.notes = CommentAbove(f, i, kConstant);
      found.push_back(c);
    }
    if (found.empty()) return;
    const std::set<std::string> fileModules = FileModules(f.path);
    const std::vector<std::string> readers = Readers(f.path);
    for (const Found& c : found) {
      std::set<std::string> modules;
      std::set<std::string> levels;
      for (const std::string& r : readers) {
        for (const Call& call : facts_.at(r).calls) {
          if (!Names(call, c.name, f.path, r)) continue;
          levels.insert(call.level);
          if (!call.module.empty()) modules.insert(call.module);
        }
      }
      if (auto shared = kSharedNumbers.find(f.path); shared != kSharedNumbers.end()) {
        modules.insert(shared->second.begin(), shared->second.end());
      } else if (modules.empty() && fileModules.size() == 1) {
        modules = fileModules;
      }
      if (modules.empty() && fileModules.empty()) continue;  // a number of something else
      if (modules.empty()) {
        Problem(f.path + ": the module of " + c.name + " cannot be told (several identifiers, no call names it)");
        continue;
      }
      std::string notes = c.notes;
      const std::string level = Level(levels, &notes, VariableNumberLevel(f.path));
      for (const std::string& module : modules) {
        scan_.points.push_back({module, c.number, c.name, f.path, level, notes});
      }
    }
  }

  // The comment block just above line `i` when it belongs to that constant
  // alone (the next line is no constant: the comment heads no group).
  static std::string CommentAbove(const SourceFile& f, size_t i, const std::regex& constant) {
    if (i == 0) return "";
    const std::string above = Trim(f.lines[i - 1]);
    if (!above.starts_with("//")) return "";
    if (i + 1 < f.lines.size() && std::regex_match(f.lines[i + 1], constant)) return "";
    std::string text;
    for (size_t j = i; j > 0 && Trim(f.lines[j - 1]).starts_with("//"); --j) {
      text = Trim(Trim(f.lines[j - 1]).substr(2)) + (text.empty() ? "" : " " + text);
    }
    return text;
  }

  // The level from the calls, else from the comment's first word (which is
  // taken off the notes), else the file's level for variable numbers.
  static std::string Level(const std::set<std::string>& levels, std::string* notes, const std::string& fallback) {
    static const std::regex kWord(R"re(^(information|info|warning|error)\b[,:]?\s*)re");
    std::smatch m;
    std::string fromComment;
    if (std::regex_search(*notes, m, kWord)) {
      fromComment = m[1] == "information" ? "info" : m[1].str();
      *notes = m.suffix();
    }
    if (!levels.empty()) {
      std::string joined;
      for (const char* l : {"error", "warning", "info"}) {
        if (levels.count(l) != 0) joined += (joined.empty() ? "" : ", ") + std::string(l);
      }
      return joined;
    }
    return fromComment.empty() ? fallback : fromComment;
  }

  void CheckNumbers() {
    std::map<std::pair<std::string, uint16_t>, const TracePoint*> seen;
    for (const TracePoint& p : scan_.points) {
      auto [it, added] = seen.emplace(std::make_pair(p.module, p.number), &p);
      if (!added && (it->second->constant != p.constant || it->second->file != p.file)) {
        Problem(p.module + " #" + std::to_string(p.number) + ": both " + it->second->constant + " (" +
                it->second->file + ") and " + p.constant + " (" + p.file + ")");
      }
    }
  }

  void CheckTexts() {
    for (const trace::PointText& t : trace::PointTexts()) {
      const std::string module = trace::ModuleName(t.id) != nullptr ? trace::ModuleName(t.id) : GuidToString(t.id);
      const bool known = std::any_of(scan_.points.begin(), scan_.points.end(),
                                     [&](const TracePoint& p) { return p.module == module && p.number == t.number; });
      if (!known) Problem(module + " #" + std::to_string(t.number) + ": a short text, but no such trace point");
    }
    for (const TracePoint& p : scan_.points) {
      const bool failure = p.level.find("error") != std::string::npos || p.level.find("warning") != std::string::npos;
      if (failure && TextFor(p) == nullptr) {
        Problem(p.module + " #" + std::to_string(p.number) + " (" + p.constant + ", " + p.file + "): " + p.level +
                " without a short text in src/trace/trace_catalog.cc");
      }
    }
  }

  static const char* TextFor(const TracePoint& p) {
    for (const trace::ModuleInfo& m : trace::Modules()) {
      if (p.module == m.name) return trace::TextOf(m.id, p.number);
    }
    return nullptr;
  }

  void SortPoints() {
    std::map<std::string, size_t> order;
    for (const trace::ModuleInfo& m : trace::Modules()) order.emplace(m.name, order.size());
    std::stable_sort(scan_.points.begin(), scan_.points.end(), [&](const TracePoint& a, const TracePoint& b) {
      return std::make_pair(order[a.module], a.number) < std::make_pair(order[b.module], b.number);
    });
    scan_.points.erase(std::unique(scan_.points.begin(), scan_.points.end(),
                                   [](const TracePoint& a, const TracePoint& b) {
                                     return a.module == b.module && a.number == b.number && a.constant == b.constant &&
                                            a.file == b.file;
                                   }),
                       scan_.points.end());
  }

  void Problem(const std::string& text) { scan_.problems.push_back(text); }

  std::vector<SourceFile> files_;
  std::map<std::string, FileFacts> facts_;
  std::map<std::string, std::string> guidConstants_;  // constant -> module name
  std::set<std::string> unqualifiedGuids_;            // defined outside message_ids.h
  Scan scan_;
};

std::string Cell(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Scan ScanSourceTree(const std::string& sourceDir) { return Scanner(sourceDir).Run(); }

std::string RenderMarkdown(const Scan& scan) {
  std::ostringstream out;
  out << kGeneratedMarker << "\n\n## Modules\n\n| Module | Message identifier | What it traces |\n|---|---|---|\n";
  for (const trace::ModuleInfo& m : trace::Modules()) {
    out << "| [" << m.name << "](#" << m.name << ") | `" << GuidToString(m.id) << "` | " << Cell(m.about) << " |\n";
  }
  for (const trace::ModuleInfo& m : trace::Modules()) {
    std::set<std::string> files;
    for (const TracePoint& p : scan.points) {
      if (p.module == m.name) files.insert(p.file);
    }
    out << "\n<a id=\"" << m.name << "\"></a>\n\n## " << m.name << "\n\n`" << GuidToString(m.id) << "`: " << m.about
        << ".";
    if (files.empty()) {
      out << " No trace points.\n";
      continue;
    }
    out << " Numbers defined in";
    for (const std::string& f : files) out << " `" << f << "`";
    out << ".\n\n| # | Level | Constant | Arguments, notes | Text in the trace line |\n|---|---|---|---|---|\n";
    for (const TracePoint& p : scan.points) {
      if (p.module != m.name) continue;
      const char* text = trace::TextOf(m.id, p.number);
      out << "| " << p.number << " | " << p.level << " | `" << p.constant << "` | " << Cell(p.notes) << " | "
          << (text != nullptr ? Cell(text) : "") << " |\n";
    }
  }
  return out.str();
}

}  // namespace vela::tracedocs
