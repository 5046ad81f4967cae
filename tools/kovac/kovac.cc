// kovac: the rule author's tool.
//
//   kovac compile SRC_DIR -o FILE     compile the ten rule sources into FILE
//   kovac dump FILE [--json]          print every section of a database
//   kovac verify FILE                 check that every section parses and
//                                     the whole payload is consumed
//   kovac install SRC_DIR DATA_DIR    compile and install DATA_DIR/qtrw.dat as
//                                     the product does, with its statistics
//   kovac lint SRC_DIR [--json]       report the mistakes in the rule sources
//                                     that the compile accepts silently (exit
//                                     0 none, 1 warnings, 2 sources unreadable)
//   kovac lookup DB TEXT... [--json]  where DB holds each entry, with its
//                                     target (0 all found, 1 not, 2 error)
//   kovac diff OLD NEW [--json]       what changed between two databases
//                                     (0 equal, 1 different, 2 error)
//
// Exit status: 0 on success, 1 when the work failed (the reason on stderr;
// an exception is caught, reported and ends the tool with 1 as well), 2 for
// a usage error; --version prints the version and the database format
// (command_line.h). Results go to stdout, messages to stderr;
// compile and install draw a progress line on stderr when it is a terminal
// (progress_line.h). Text that is not UTF-8 is printed escaped. Each
// subcommand is one function, so further ones slot in beside.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "command_line.h"
#include "compiler/kova_data_compiler.h"
#include "compiler/load_all_rule_sources.h"
#include "compiler/rule_counters.h"
#include "compiler/rule_source.h"
#include "database_report.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "diff_command.h"
#include "install_command.h"
#include "lint_command.h"
#include "lookup_command.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "progress_line.h"
#include "tool_start.h"

namespace vela::kovac {

namespace {

constexpr char kExitStatuses[] =
    "  0  success\n"
    "  1  the work failed, the reason on standard error (a subcommand's own help\n"
    "     may give 1 a meaning of its own)\n"
    "  2  a usage error: an unknown subcommand or option, an argument missing or\n"
    "     too many, a value that is not valid\n";

int Fail(const std::string& message) {
  std::cerr << "kovac: " << message << "\n";
  return tools::kExitFailure;
}

struct CompileOptions {
  std::string sourceDir;
  std::string output;
  int64_t pauseMs = -1;
  int32_t lineBudget = 20;
  bool json = false;
};

// What stands at the output path when it is not a regular file: a link
// (to anything), a device, a FIFO; empty for a regular file or nothing.
std::string OutputObstacle(const std::string& path) {
  if (platform::IsSymbolicLink(path)) return "a symbolic link to " + platform::LinkTarget(path);
  const platform::PathKind kind = platform::KindOfPath(path);
  if (kind == platform::PathKind::kMissing || kind == platform::PathKind::kRegularFile) return "";
  return NonFileKind(path);
}

// The temporary file of one compile, beside the output: removed unless it
// was put in place.
class TempOutput {
 public:
  ~TempOutput() {
    if (!path_.empty() && platform::KindOfPath(path_) != platform::PathKind::kMissing) {
      platform::DeleteFile(path_);
    }
  }
  platform::Status Create(const std::string& dir, const std::string& name) {
    return platform::CreateTempFile(dir, "." + name + ".", ".tmp", &path_);
  }
  void Forget() { path_.clear(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether the tool gives back what a compile built before it ends. Freeing
// a large rule set's millions of small entries takes some 5 % of the
// compile, and the system takes the whole process's memory back at once
// anyway, so the tool leaves it (the library frees everything when its
// objects go). A build with the address sanitizer frees it all, so that
// the leak check still sees every object of the compile.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreeAtExit = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreeAtExit = true;
#else
constexpr bool kFreeAtExit = false;
#endif
#else
constexpr bool kFreeAtExit = false;
#endif

// The database is written to a temporary file beside the output, flushed,
// and renamed over the output only when the compile succeeded: a failed or
// interrupted compile leaves the previous output as it was, and no partial
// file. An output that is not a regular file is never replaced.
int RunCompile(const CompileOptions& o) {
  if (o.pauseMs >= static_cast<int64_t>(kNeverPause)) {
    return tools::UsageError("kovac compile", "--pause-ms " + std::to_string(o.pauseMs) + " is too long (at most " +
                                                  std::to_string(kNeverPause - 1) + " ms)");
  }
  // The compiler reports a missing or wrong source directory itself; the
  // output's directory must exist beforehand.
  std::string outputDir = platform::DirName(o.output);
  if (outputDir.empty()) outputDir = ".";
  const std::string outputName = platform::BaseName(o.output);
  if (outputName.empty() || platform::IsDirectory(o.output)) {
    return Fail("the output " + o.output + " must name a file");
  }
  if (!platform::IsDirectory(outputDir)) return Fail("no such output directory: " + outputDir);
  if (const std::string obstacle = OutputObstacle(o.output); !obstacle.empty()) {
    return Fail("the output " + o.output + " is " + obstacle +
                ", not a regular file; it is left as it is");
  }

  TempOutput temp;
  if (const platform::Status s = temp.Create(outputDir, outputName); !s.ok()) {
    return Fail("cannot create a temporary file in " + outputDir + ": " + s.reason());
  }
  // Kept after a successful compile unless kFreeAtExit says otherwise: the
  // tool's work is done once the summary is out.
  auto owned = std::make_unique<KovaDataCompiler>();
  KovaDataCompiler& compiler = *owned;
  if (compiler.CreateConfiguration() != kOk) return Fail("out of memory");
  const std::u16string in = platform::Utf8ToUtf16(o.sourceDir);
  const std::u16string dir = platform::Utf8ToUtf16(outputDir);
  const std::u16string name = platform::Utf8ToUtf16(platform::BaseName(temp.path()));
  std::u16string error;
  const int64_t start = platform::HighResCounter();
  const std::unique_ptr<tools::ProgressLine> line = tools::ProgressLine::ForStandardError();
  tools::CompileProgressLine progress(line.get());
  compiler.SetProgress(&progress);
  // Any negative --pause-ms is "none"; RunCompile keeps the rest below the
  // never-pause value.
  const uint32_t pauseMs = o.pauseMs < 0 ? kNeverPause : static_cast<uint32_t>(o.pauseMs);
  const bool ok = compiler.Compile(in.c_str(), dir.c_str(), name.c_str(), &error, nullptr, pauseMs, o.lineBudget);
  compiler.SetProgress(nullptr);
  line->Clear();
  const double ms = static_cast<double>(platform::HighResCounter() - start) * 1000.0 /
                    static_cast<double>(platform::HighResFrequency());
  if (!ok) {
    if (error.empty()) error = u"the compiler gave no reason";
    return Fail("compile failed: " + platform::Utf16ToUtf8(error));
  }
  // The compiler's save has flushed the file to the disk.
  if (const std::string obstacle = OutputObstacle(o.output); !obstacle.empty()) {
    return Fail("the output " + o.output + " is " + obstacle +
                ", not a regular file; it is left as it is");
  }
  if (const platform::Status s = platform::ReplaceFile(temp.path(), o.output); !s.ok()) {
    return Fail("cannot put the database in place as " + o.output + ": " + s.ToString());
  }
  temp.Forget();
  platform::SyncDirectory(outputDir);  // the rename reaches the disk with the next write-back otherwise

  uint64_t bytes = 0;
  platform::FileSize(o.output, &bytes);
  nlohmann::ordered_json summary = {
      {"output", o.output},
      {"bytes", bytes},
      {"milliseconds", ms},
      {"urlRules", UrlRuleCount},
      {"hostnameRules", HostnameRuleCount},
  };
  summary.update(DescribeDatabase(*compiler.configuration(), compiler.indicators(), false));
  summary = Displayable(summary);
  std::cout << (o.json ? summary.dump(2) + "\n" : RenderText(summary));
  if (!kFreeAtExit) owned.release();  // NOLINT: left to the end of the process on purpose
  return 0;
}

// The options of the subcommands built in their own files.
CLI::App* AddInstallCommand(CLI::App& app, InstallOptions* options) {
  CLI::App* command = app.add_subcommand(
      "install", "Compile rule sources and install them as DATA_DIR/qtrw.dat, as the product does");
  command->add_option("SRC_DIR", options->sourceDir, "Directory of the ten rule sources")->required();
  command->add_option("DATA_DIR", options->dataDir, "Data directory that holds qtrw.dat")->required();
  return command;
}

CLI::App* AddLintCommand(CLI::App& app, LintOptions* options) {
  CLI::App* command = app.add_subcommand(
      "lint", "Report the mistakes in rule sources that the compile accepts silently");
  command->add_option("SRC_DIR", options->sourceDir, "Directory of the ten rule sources")
      ->required();
  command->add_flag("--json", options->json, "Print the warnings as JSON");
  return command;
}

CLI::App* AddLookupCommand(CLI::App& app, LookupOptions* options) {
  CLI::App* command = app.add_subcommand(
      "lookup", "Show where a database holds each entry (exit 0 all found, 1 not, 2 error)");
  command->add_option("DB", options->database, "Database file, or directory of rule sources")
      ->required();
  command->add_option("TEXT", options->texts, "Entries as written in a rule source")->required();
  command->add_flag("--json", options->json, "Print JSON");
  return command;
}

CLI::App* AddDiffCommand(CLI::App& app, DiffOptions* options) {
  CLI::App* command = app.add_subcommand(
      "diff", "Show what changed between two databases (exit 0 equal, 1 different, 2 error)");
  command->add_option("OLD", options->oldPath, "Database file, or directory of rule sources")
      ->required();
  command->add_option("NEW", options->newPath, "Database file, or directory of rule sources")
      ->required();
  command->add_flag("--json", options->json, "Print JSON");
  return command;
}

// Dump and verify read a database the same way: section by section, all of
// it, refusing it with the same message.
int RunDump(const std::string& path, bool json) {
  Configuration configuration;
  IndicatorsData indicators;
  std::vector<SectionCheck> sections;
  std::string problem;
  if (!ReadDatabase(path, &configuration, &indicators, &sections, &problem)) return Fail(problem);
  uint64_t bytes = 0;
  platform::FileSize(path, &bytes);
  nlohmann::ordered_json report = {{"file", path}, {"bytes", bytes}};
  report.update(DescribeDatabase(configuration, indicators, true));
  report = Displayable(report);
  std::cout << (json ? report.dump(2) + "\n" : RenderText(report));
  return 0;
}

int RunVerify(const std::string& path) {
  std::vector<SectionCheck> sections;
  std::string problem;
  const bool ok = VerifyDatabase(path, &sections, &problem);
  uint64_t total = 0;
  for (const SectionCheck& s : sections) {
    std::cout << (s.parsed ? "  ok      " : "  FAILED  ") << s.name << " (" << s.bytes << " bytes)\n";
    total += s.bytes;
  }
  if (!ok) return Fail(problem);
  std::cout << path << ": " << sections.size() << " sections, " << total
            << " payload bytes, all consumed\n";
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  CLI::App app{"kovac: the rule author's tool: compile, check and install rules databases"};
  tools::AddConventions(&app, "kovac", kExitStatuses);
  app.require_subcommand(1);

  CompileOptions compile;
  CLI::App* compileCommand = app.add_subcommand("compile", "Compile a directory of rule sources");
  compileCommand->add_option("SRC_DIR", compile.sourceDir, "Directory of the ten rule sources")->required();
  compileCommand->add_option("-o,--output", compile.output, "Database file to write")->required();
  compileCommand->add_option("--pause-ms", compile.pauseMs,
                             "Pause of the readers and finalisations (-1: none)");
  compileCommand->add_option("--line-budget", compile.lineBudget, "Lines between two pauses");
  compileCommand->add_flag("--json", compile.json, "Print the counts as JSON");

  std::string dumpPath;
  bool dumpJson = false;
  CLI::App* dumpCommand = app.add_subcommand("dump", "Print every section of a database");
  dumpCommand->add_option("FILE", dumpPath, "Database file")->required();
  dumpCommand->add_flag("--json", dumpJson, "Print JSON");

  std::string verifyPath;
  CLI::App* verifyCommand = app.add_subcommand("verify", "Check every section of a database");
  verifyCommand->add_option("FILE", verifyPath, "Database file")->required();

  InstallOptions install;
  CLI::App* installCommand = AddInstallCommand(app, &install);
  LintOptions lint;
  CLI::App* lintCommand = AddLintCommand(app, &lint);
  LookupOptions lookup;
  CLI::App* lookupCommand = AddLookupCommand(app, &lookup);
  DiffOptions diff;
  CLI::App* diffCommand = AddDiffCommand(app, &diff);

  if (const std::optional<int> status = tools::ParseCommandLine(&app, argc, argv)) return *status;
  if (compileCommand->parsed()) return RunCompile(compile);
  if (dumpCommand->parsed()) return RunDump(dumpPath, dumpJson);
  if (verifyCommand->parsed()) return RunVerify(verifyPath);
  if (installCommand->parsed()) return RunInstall(install, std::cout, std::cerr);
  if (lintCommand->parsed()) return RunLint(lint, std::cout, std::cerr);
  if (lookupCommand->parsed()) return RunLookup(lookup, std::cout, std::cerr);
  if (diffCommand->parsed()) return RunDiff(diff, std::cout, std::cerr);
  return 1;
}

int Main(int argc, char** argv) {
  // A write beyond a file-size limit fails the compile instead of killing
  // the tool before it removes its temporary file.
  platform::IgnoreFileSizeLimitSignal();
  try {
    tools::StartTool(argv[0]);
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  } catch (const std::exception& e) {
    return Fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return Fail("internal error");
  }
}

}  // namespace vela::kovac

int main(int argc, char** argv) { return vela::kovac::Main(argc, argv); }
