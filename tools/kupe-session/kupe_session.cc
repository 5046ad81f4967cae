// kupe-session: the update engine's side of an update session, played
// against VelaKupe.so in a product root.
//
//   kupe-session --root DIR [options]
//
// A new (absent or empty) DIR is first laid out as an installed product has
// it: the framework's component files copied from the build or the installed
// tree (--modules, default ../lib/vela or ../lib beside this program), the
// package VelaDefs.vlz and the rules database qtrw.dat made from the sample
// definitions (--examples, default ../share/vela/examples of an installed
// tree, else the source tree's examples/). A DIR laid out before is used as
// the last session left it, for the next session. The session is the events
// 11, 12, 14, 10, 15 sent to a new handler, with the loose definition files
// updated from --update-from between 12 and 14. When an event's update list
// asks for the full download of "WebProtectionDefs", a follow-up session
// with a new handler delivers every file of the update loose (unless
// --no-follow-up). The summary, which names the framework library the
// library bound, is printed as text, or as one JSON document with --json.
//
// With --isolated the root is (or is made) an isolated installation: a
// second framework folder of its own that only the root's registry names,
// and an isolate.ini with its silo (--silo, default a new one) above the
// library, so that the library binds that framework instead of the one
// beside it. "kupe-session registry set|get" sets and reads the registry
// (registry_command.h).
//
// Exit status (kExitStatuses, the foot of --help):
//   0  the session ended as the engine counts a success: no event returned
//      a negative result, and a full download asked for was delivered by a
//      follow-up session that ended the same way;
//   1  an event of the session or of the follow-up returned a negative
//      result (0x80004001 from a handler that is not built), or no
//      handler could be created;
//   2  a usage error (command_line.h);
//   3  nothing was played: the root, the modules, the definitions, the
//      update, the form-data file, the isolation, the faults asked for or
//      the library could not be set up;
//   4  a full download was asked for and not delivered (--no-follow-up, or
//      the follow-up asked for it again).
// Apart from 0, one line on stderr gives the reason. The summary is the
// result, on stdout; messages go to stderr, and so does the progress line
// of the compile that lays out a new root, when stderr is a terminal.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "command_line.h"
#include "component/framework_client.h"
#include "database_report.h"
#include "platform/module.h"
#include "platform/unicode.h"
#include "product_root.h"
#include "progress_line.h"
#include "registry_command.h"
#include "session_player.h"
#include "session_report.h"
#include "tool_start.h"

#ifndef VELA_SOURCE_DIR
#define VELA_SOURCE_DIR "."
#endif

namespace vela::kupe {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr int kExitSuccess = tools::kExitSuccess;
constexpr int kExitSessionFailed = tools::kExitFailure;
constexpr int kExitNotPlayed = 3;
constexpr int kExitNotDelivered = 4;

constexpr char kExitStatuses[] =
    "  0  the session (and a follow-up) ended as a success\n"
    "  1  an event returned a negative result, or no handler could be created\n"
    "  2  a usage error: an unknown subcommand or option, an argument missing or\n"
    "     too many, a value that is not valid\n"
    "  3  nothing was played: the root, the modules, the definitions, the update\n"
    "     or the library could not be set up\n"
    "  4  a full download was asked for and not delivered\n"
    "kupe-session registry: 0 done, 1 no such key or value, 2 a usage error,\n"
    "  3 the registry could not be read or written\n";

struct Options {
  std::string root;
  std::string modules;
  std::string examples;
  std::string updateFrom;
  std::string formData;
  bool noFollowUp = false;
  bool damagePackage = false;
  bool missingPackage = false;
  bool zipInProgress = false;
  bool missingDatabase = false;
  int64_t cancelAfterMs = -1;
  bool noCallback = false;
  bool isolated = false;
  std::string silo;
  bool json = false;
};

int Fail(int status, const std::string& reason) {
  std::cerr << "kupe-session: " << reason << "\n";
  return status;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// The installed tree's lib/vela or the build's lib/ (the folder named in
// the error when neither holds the modules).
std::string DefaultModulesDir(const char* argv0) {
  const std::string program = tools::ProgramPath(argv0);
  const std::string found = tools::ModulesDirBeside(program);
  if (!found.empty()) return found;
  return (fs::path(program).parent_path().parent_path() / "lib").lexically_normal().string();
}

// The installed tree's share/vela/examples, else the source tree's.
std::string DefaultExamplesDir(const char* argv0) {
  const std::string installed = tools::SharedDataDirBeside(tools::ProgramPath(argv0), "examples");
  return installed.empty() ? std::string(VELA_SOURCE_DIR) + "/examples" : installed;
}

// The faults asked for, applied to the root before the session; their names.
bool ApplyFaults(const Options& o, const ProductRoot& root, json* faults, std::string* problem) {
  *faults = json::array();
  if (o.damagePackage) {
    if (!DamageFile(root.PackagePath(), problem)) return false;
    faults->push_back("damage-package");
  }
  if (o.missingPackage) {
    if (!RemoveFile(root.PackagePath(), problem)) return false;
    faults->push_back("missing-package");
  }
  if (o.missingDatabase) {
    if (!RemoveFile(root.DatabasePath(), problem)) return false;
    faults->push_back("missing-database");
  }
  if (o.zipInProgress) {
    if (!SetZipInProgress(problem)) return false;
    faults->push_back("zip-in-progress");
  }
  if (o.noCallback) faults->push_back("no-callback");
  if (o.cancelAfterMs >= 0) faults->push_back("cancel-after-ms " + std::to_string(o.cancelAfterMs));
  return true;
}

// The engine's update of the loose files: over the files a session has
// unpacked, or (`deliver`) every file of the update written loose.
std::function<json()> UpdateStep(const std::string& from, const std::string& defsDir, bool deliver) {
  return [from, defsDir, deliver]() {
    std::vector<std::string> copied;
    std::vector<std::string> skipped;
    std::string problem;
    json record = {{"from", from}, {"delivered", deliver}};
    if (!CopyFiles(from, defsDir, !deliver, &copied, &skipped, &problem)) {
      record["problem"] = problem;
    } else {
      record["copied"] = copied;
      if (!deliver) record["skipped"] = skipped;
    }
    return record;
  };
}

// The values the handler reported through SetProductValue, by name.
json ProductValues(const json& calls) {
  json values = json::object();
  if (!calls.is_array()) return values;
  for (const json& c : calls) {
    if (c["call"] == "SetProductValue" && c["name"].is_string()) {
      values[c["name"].get<std::string>()] = c["value"];
    }
  }
  return values;
}

// Plays one session and adds the state it left to its record.
SessionOutcome PlayAndDescribe(HandlerLibrary* library, const ProductRoot& root, const SessionPlan& plan) {
  const uint64_t journalOffset = JournalSize(root);
  SessionOutcome outcome = PlaySession(library, plan);
  std::string problem;
  if (!root.RecordSessionNumber(plan.number, &problem)) std::cerr << "kupe-session: " << problem << "\n";
  if (outcome.record.contains("callback")) {
    outcome.record["productValues"] = ProductValues(outcome.record["callback"]);
  }
  outcome.record.update(DescribeState(root, journalOffset));
  return outcome;
}

// The framework library bound in this process (the library's, found by its
// name) and what it was told: file, isolated (not the one of the framework
// folder), installationDirectory, silo, registryHive, registryView,
// stateDirectory (null for what it was not told).
json DescribeFramework(const ProductRoot& root) {
  platform::DynamicModule bound;
  if (!bound.Attach(kFrameworkLibraryName)) return {{"file", nullptr}};
  const std::string file = platform::ModulePathOf(bound.Resolve(kGetFrameworkServicesExport));
  std::error_code ec;
  json framework = {{"file", file},
                    {"isolated", !fs::equivalent(fs::path(file).parent_path(), root.FrameworkDir(), ec)}};
  char16_t buffer[4096];
  uint32_t size = sizeof(buffer);
  if (GetInstallationDirectory(buffer, &size)) framework["installationDirectory"] = platform::Utf16ToUtf8(buffer);
  const std::pair<const char*, const char16_t*> told[] = {
      {"silo", u"%VelaSiloId%"},
      {"registryHive", u"%VelaRegistryHive%"},
      {"registryView", u"%VelaRegistryView%"},
      {"stateDirectory", u"%VelaStateDir%"},
  };
  for (const auto& [name, variable] : told) {
    std::u16string value;
    framework[name] = ExpandPathVariable(variable, &value) ? json(platform::Utf16ToUtf8(value)) : json(nullptr);
  }
  return framework;
}

json MissingModules(const ProductRoot& root) {
  json missing = json::array();
  for (const std::string& name : kFrameworkModules) {
    if (!fs::is_regular_file(root.FrameworkDir() + "/" + name)) missing.push_back(name);
  }
  return missing;
}

int Run(const Options& o, const char* argv0) {
  const ProductRoot root(Absolute(o.root));
  const std::string modules = Absolute(o.modules.empty() ? DefaultModulesDir(argv0) : o.modules);
  const std::string examples = Absolute(o.examples.empty() ? DefaultExamplesDir(argv0) : o.examples);
  const std::string updateFrom = Absolute(o.updateFrom.empty() ? examples + "/defs-update" : o.updateFrom);
  if (!fs::is_directory(updateFrom)) return Fail(kExitNotPlayed, "no update in " + updateFrom);
  const std::string formData = o.formData.empty() ? std::string() : Absolute(o.formData);
  if (!formData.empty() && !fs::is_regular_file(formData)) {
    return Fail(kExitNotPlayed, "no form-data file " + formData);
  }

  json summary = {{"root", root.root()}, {"laidOut", false}};
  std::string problem;
  if (root.IsNew()) {
    std::vector<std::string> missing;
    const std::unique_ptr<tools::ProgressLine> line = tools::ProgressLine::ForStandardError();
    tools::CompileProgressLine progress(line.get());
    const bool laidOut = root.LayOut(modules, examples + "/defs", &missing, &problem, &progress);
    line->Clear();
    if (!laidOut) return Fail(kExitNotPlayed, problem);
    summary["laidOut"] = true;
  } else if (!root.IsLaidOut()) {
    return Fail(kExitNotPlayed,
                root.root() + " is not empty and not a product root laid out by kupe-session");
  }
  summary["missingModules"] = MissingModules(root);

  // The framework and the library read their places from the environment.
  root.ApplyEnvironment();
  if (o.isolated) {
    std::string silo = o.silo;
    if (!root.Isolate(modules, &silo, &problem)) return Fail(kExitNotPlayed, problem);
    summary["isolation"] = {{"silo", silo}, {"file", root.IsolationFilePath()},
                            {"framework", root.SiloFrameworkDir()}};
  }

  // The library binds the framework first (an isolated installation's, if
  // the root is one); this process then takes the same copy by its name.
  HandlerLibrary library;
  if (!library.Load(root.LibraryPath(), &problem)) return Fail(kExitNotPlayed, problem);
  const bool frameworkBound = BindFramework();
  if (o.zipInProgress && !frameworkBound) {
    return Fail(kExitNotPlayed, "the framework library in " + root.FrameworkDir() + " cannot be loaded");
  }
  summary["framework"] = DescribeFramework(root);
  json faults;
  if (!ApplyFaults(o, root, &faults, &problem)) return Fail(kExitNotPlayed, problem);
  summary["faults"] = faults;

  SessionPlan plan;
  plan.number = root.NextSessionNumber();
  plan.withCallback = !o.noCallback;
  plan.formDataFile = formData;
  plan.cancelAfterMs = o.cancelAfterMs;
  plan.update = UpdateStep(updateFrom, root.DefinitionsDir(), false);
  const SessionOutcome first = PlayAndDescribe(&library, root, plan);
  summary["sessions"] = json::array({first.record});

  int status = kExitSuccess;
  std::string reason;
  if (first.failed) {
    status = kExitSessionFailed;
    reason = first.failure;
  }
  if (first.fullDownloadRequested && o.noFollowUp && status == kExitSuccess) {
    status = kExitNotDelivered;
    reason = "a full download of WebProtectionDefs was asked for and not delivered (--no-follow-up)";
  }
  if (first.fullDownloadRequested && !o.noFollowUp) {
    SessionPlan followUp;
    followUp.kind = "follow-up";
    followUp.number = plan.number + 1;
    followUp.update = UpdateStep(updateFrom, root.DefinitionsDir(), true);
    SessionOutcome second = PlayAndDescribe(&library, root, followUp);
    second.record["reason"] = "full download of WebProtectionDefs";
    summary["sessions"].push_back(second.record);
    if (second.failed && status == kExitSuccess) {
      status = kExitSessionFailed;
      reason = second.failure;
    } else if (second.fullDownloadRequested && status == kExitSuccess) {
      status = kExitNotDelivered;
      reason = "the follow-up session asked for a full download of WebProtectionDefs again";
    }
  }

  summary["outcome"] = {{"success", status == kExitSuccess}, {"exitStatus", status}};
  if (!reason.empty()) summary["outcome"]["reason"] = reason;
  // Names and texts from the product root may hold bytes that are not UTF-8.
  summary = kovac::Displayable(summary);
  std::cout << (o.json ? summary.dump(2) + "\n" : RenderSummary(summary));
  std::cout.flush();
  return status == kExitSuccess ? status : Fail(status, reason);
}

// "registry" with its "set" and "get" (registry_command.h), which share
// one RegistryOptions.
struct RegistryCommands {
  CLI::App* set = nullptr;
  CLI::App* get = nullptr;
};

void AddRegistryOptions(CLI::App* command, RegistryOptions* o, bool withValue) {
  command->add_option("--root", o->root, "Use the registry of this product root");
  command->add_option("--view", o->view, "The registry view: native or 32bit (default)")
      ->check(CLI::IsMember({"native", "32bit"}));
  command->add_option("key", o->key, "The key, names separated by \\")->required();
  command->add_option("name", o->name, "The value's name")->required();
  if (withValue) command->add_option("value", o->value, "The string to store")->required();
}

RegistryCommands AddRegistryCommand(CLI::App* app, RegistryOptions* o) {
  CLI::App* registry = app->add_subcommand("registry", "Set or read a string value of the registry");
  registry->require_subcommand(1);
  RegistryCommands commands;
  commands.set = registry->add_subcommand("set", "Store VALUE as NAME of KEY, creating the key");
  commands.get = registry->add_subcommand("get", "Print the value NAME of KEY");
  AddRegistryOptions(commands.set, o, true);
  AddRegistryOptions(commands.get, o, false);
  return commands;
}

}  // namespace

int Main(int argc, char** argv) {
  tools::StartTool(argv[0]);
  CLI::App app{"kupe-session: play an update session against VelaKupe.so in a product root"};
  tools::AddConventions(&app, "kupe-session", kExitStatuses);
  Options o;
  app.add_option("--root", o.root, "Product root; laid out when new, reused as the last session left it");
  app.add_option("--modules", o.modules,
                 "Folder of the component files (default: ../lib/vela or ../lib beside the program)");
  app.add_option("--examples", o.examples,
                 "Folder of the sample definitions, defs/ and defs-update/ (default: ../share/vela/examples "
                 "beside the program, else the source tree's)");
  app.add_option("--update-from", o.updateFrom,
                 "Folder whose files update the loose definitions (default: defs-update)");
  app.add_option("--form-data", o.formData, "A form-data file delivered with its own event 12");
  app.add_flag("--no-follow-up", o.noFollowUp, "Do not deliver a full download that the handler asks for");
  app.add_flag("--damage-package", o.damagePackage,
               "Overwrite the package with bytes that are no ZIP archive");
  app.add_flag("--missing-package", o.missingPackage, "Delete the package before the session");
  app.add_flag("--zip-in-progress", o.zipInProgress, "Set DefsZipInProgress to 1 before the session");
  app.add_flag("--missing-database", o.missingDatabase, "Delete qtrw.dat before the session");
  app.add_option("--cancel-after-ms", o.cancelAfterMs,
                 "Call Cancel from a second thread this long after the start")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--no-callback", o.noCallback, "Send event 11 without the engine's session callback");
  CLI::Option* isolated =
      app.add_flag("--isolated", o.isolated,
                   "Make the root an isolated installation whose own framework the registry names");
  app.add_option("--silo", o.silo, "The silo of --isolated, {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")
      ->needs(isolated);
  app.add_flag("--json", o.json, "Print the summary as one JSON document");
  RegistryOptions registry;
  const RegistryCommands registryCommands = AddRegistryCommand(&app, &registry);
  if (const std::optional<int> status = tools::ParseCommandLine(&app, argc, argv)) return *status;
  if (registryCommands.set->parsed()) return RunRegistry(RegistryAction::kSet, registry);
  if (registryCommands.get->parsed()) return RunRegistry(RegistryAction::kGet, registry);
  if (o.root.empty()) return tools::UsageError("kupe-session", "the option --root is required");
  return Run(o, argv[0]);
}

}  // namespace vela::kupe

// No exception ends the tool unreported.
int main(int argc, char** argv) {
  try {
    return vela::kupe::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kupe-session: internal error: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "kupe-session: internal error\n";
  }
  return 1;
}
