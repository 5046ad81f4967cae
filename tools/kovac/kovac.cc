// kovac: the rule author's tool.
//
//   kovac compile SRC_DIR -o FILE     compile the ten rule sources into FILE
//   kovac dump FILE [--json]          print every section of a database
//   kovac verify FILE                 check that every section parses and
//                                     the whole payload is consumed
//   kovac install SRC_DIR DATA_DIR    compile and install DATA_DIR/qtrw.dat as
//                                     the product does, with its statistics
//
// Exit status: 0 on success, 1 when the work failed (the reason on stderr),
// the parser's own status for a bad command line. Each subcommand is one
// function, so further ones (an install into a product root) slot in beside.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "compiler/kova_data_compiler.h"
#include "compiler/rule_counters.h"
#include "database_report.h"
#include "dataobjects/configuration.h"
#include "dataobjects/indicators.h"
#include "install_command.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "tool_start.h"

namespace vela::kovac {

namespace {

int Fail(const std::string& message) {
  std::cerr << "kovac: " << message << "\n";
  return 1;
}

struct CompileOptions {
  std::string sourceDir;
  std::string output;
  int64_t pauseMs = -1;
  int32_t lineBudget = 20;
  bool json = false;
};

int RunCompile(const CompileOptions& o) {
  // The compiler reports a missing or wrong source directory itself; the
  // output's directory must exist beforehand.
  std::string outputDir = platform::DirName(o.output);
  if (outputDir.empty()) outputDir = ".";
  const std::string outputName = platform::BaseName(o.output);
  if (outputName.empty() || platform::IsDirectory(o.output)) {
    return Fail("the output " + o.output + " must name a file");
  }
  if (!platform::IsDirectory(outputDir)) return Fail("no such output directory: " + outputDir);

  KovaDataCompiler compiler;
  if (compiler.CreateConfiguration() != kOk) return Fail("out of memory");
  const std::u16string in = platform::Utf8ToUtf16(o.sourceDir);
  const std::u16string dir = platform::Utf8ToUtf16(outputDir);
  const std::u16string name = platform::Utf8ToUtf16(outputName);
  std::u16string error;
  const int64_t start = platform::HighResCounter();
  const bool ok = compiler.Compile(in.c_str(), dir.c_str(), name.c_str(), &error, nullptr,
                                   static_cast<uint32_t>(o.pauseMs), o.lineBudget);
  const double ms = static_cast<double>(platform::HighResCounter() - start) * 1000.0 /
                    static_cast<double>(platform::HighResFrequency());
  if (!ok) {
    if (error.empty()) error = u"a rule source could not be read";
    return Fail("compile failed: " + platform::Utf16ToUtf8(error));
  }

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
  std::cout << (o.json ? summary.dump(2) + "\n" : RenderText(summary));
  return 0;
}

// Loads a database with the product's loader into fresh objects.
int LoadForDump(const std::string& path, Configuration* configuration, IndicatorsData* indicators) {
  const std::string unreadable = CheckReadable(path);
  if (!unreadable.empty()) return Fail(unreadable);
  ConfigurationMgr manager;
  if (!manager.LoadConfigFile(platform::Utf8ToUtf16(path), configuration, indicators)) {
    return Fail(path + " is not a valid rules database (damaged, truncated or of another version)");
  }
  return 0;
}

int RunDump(const std::string& path, bool json) {
  Configuration configuration;
  IndicatorsData indicators;
  if (int status = LoadForDump(path, &configuration, &indicators); status != 0) return status;
  uint64_t bytes = 0;
  platform::FileSize(path, &bytes);
  nlohmann::ordered_json report = {{"file", path}, {"bytes", bytes}};
  report.update(DescribeDatabase(configuration, indicators, true));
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
  if (!ok) return Fail("verify failed: " + problem);
  std::cout << path << ": " << sections.size() << " sections, " << total
            << " payload bytes, all consumed\n";
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  tools::StartTool(argv[0]);
  CLI::App app{"kovac: compile, dump and verify rules databases"};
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

  CLI11_PARSE(app, argc, argv);
  if (compileCommand->parsed()) return RunCompile(compile);
  if (dumpCommand->parsed()) return RunDump(dumpPath, dumpJson);
  if (verifyCommand->parsed()) return RunVerify(verifyPath);
  if (installCommand->parsed()) return RunInstall(install, std::cout, std::cerr);
  return 1;
}

}  // namespace vela::kovac

int main(int argc, char** argv) { return vela::kovac::Main(argc, argv); }
