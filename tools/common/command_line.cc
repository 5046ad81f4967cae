#include "command_line.h"

#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>

#include "dataobjects/configuration.h"

#ifndef VELA_VERSION
#error "the build defines VELA_VERSION, the project's version"
#endif

namespace vela::tools {

namespace {

bool IsOptionLike(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

std::string Quoted(const std::string& argument) { return "'" + argument + "'"; }

// The subcommand chain the parse selected: "kovac", "kovac compile".
CLI::App* Selected(CLI::App* app, std::string* command) {
  *command = app->get_name();
  for (;;) {
    const std::vector<CLI::App*> parsed = app->get_subcommands();
    if (parsed.empty()) return app;
    app = parsed.front();
    *command += " " + app->get_name();
  }
}

std::string SubcommandNames(CLI::App* app) {
  std::string names;
  for (const CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + sub->get_name();
  }
  return names;
}

// A command that branches: it has subcommands and takes no positional
// arguments of its own, so a bare word is the name of a subcommand.
bool Branches(CLI::App* app) {
  return !SubcommandNames(app).empty() &&
         app->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty();
}

// What is wrong, in words that name the argument at fault.
std::string Describe(CLI::App* command, const CLI::ParseError& e) {
  const std::vector<std::string> extras = command->remaining();
  const bool extra = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
  const bool required = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
  if (Branches(command) && (extra || required)) {
    const std::string names = " (" + SubcommandNames(command) + ")";
    if (extras.empty()) return "a subcommand is required" + names;
    if (!IsOptionLike(extras.front())) return "unknown subcommand " + Quoted(extras.front()) + names;
  }
  if (!extras.empty() && (extra || required)) {
    if (IsOptionLike(extras.front())) return "unknown option " + Quoted(extras.front());
    if (extra) return "unexpected argument " + Quoted(extras.front());
  }
  return e.what();
}

// Every subcommand without a foot of its own gets the application's.
void SpreadFooter(CLI::App* app, const std::string& footer) {
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
    if (sub->get_footer().empty()) sub->footer(footer);
    SpreadFooter(sub, footer);
  }
}

}  // namespace

std::string VersionText(const std::string& tool) {
  return tool + " (Vela Kupe) " VELA_VERSION "\nrules database format " +
         std::to_string(Configuration::kVersion);
}

void AddConventions(CLI::App* app, const std::string& tool, const std::string& exitStatuses) {
  app->name(tool);
  // Options are "-x" and "--name" on every platform: an argument that
  // starts with "/" is a path, never a Windows-style "/name" option.
  app->allow_windows_style_options(false);
  app->set_version_flag("--version", VersionText(tool), "Print the version and the database format, then exit");
  app->footer("Exit status:\n" + exitStatuses);
}

std::optional<int> ParseCommandLine(CLI::App* app, int argc, char** argv) {
  SpreadFooter(app, app->get_footer());
  try {
    app->parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp& e) {
    return app->exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app->exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app->exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    std::string command;
    CLI::App* selected = Selected(app, &command);
    return UsageError(command, Describe(selected, e));
  }
}

int UsageError(const std::string& command, const std::string& message) {
  std::cerr << command << ": " << message << "\nRun '" << command << " --help' for the usage.\n";
  return kExitUsage;
}

}  // namespace vela::tools
