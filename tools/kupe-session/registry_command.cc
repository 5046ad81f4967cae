#include "registry_command.h"

#include <cstdlib>
#include <iostream>

#include "platform/registry.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "product_root.h"

namespace vela::kupe {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitFailed = 3;

int Fail(int status, const std::string& reason) {
  std::cerr << "kupe-session registry: " << reason << "\n";
  return status;
}

void AddCommon(CLI::App* command, RegistryOptions* o, bool withValue) {
  command->add_option("--root", o->root, "Use the registry of this product root");
  command->add_option("--view", o->view, "The registry view: native or 32bit (default)")
      ->check(CLI::IsMember({"native", "32bit"}));
  command->add_option("key", o->key, "The key, names separated by \\")->required();
  command->add_option("name", o->name, "The value's name")->required();
  if (withValue) command->add_option("value", o->value, "The string to store")->required();
}

bool ParseView(const std::string& text, platform::RegistryView* view) {
  if (text == "native") {
    *view = platform::RegistryView::kNative;
  } else if (text == "32bit") {
    *view = platform::RegistryView::k32Bit;
  } else {
    return false;
  }
  return true;
}

}  // namespace

RegistryCommand::RegistryCommand(CLI::App* app) {
  CLI::App* registry = app->add_subcommand("registry", "Set or read a string value of the registry");
  registry->require_subcommand(1);
  set_ = registry->add_subcommand("set", "Store VALUE as NAME of KEY, creating the key");
  get_ = registry->add_subcommand("get", "Print the value NAME of KEY");
  AddCommon(set_, &options_, true);
  AddCommon(get_, &options_, false);
}

bool RegistryCommand::Parsed() const { return set_->parsed() || get_->parsed(); }

int RegistryCommand::Run() const {
  const RegistryOptions& o = options_;
  platform::RegistryView view;
  if (!ParseView(o.view, &view)) return Fail(kExitFailed, "no such view: " + o.view + " (native or 32bit)");
  // The process's setting, so that the store is found as the library finds it.
  if (!o.root.empty()) platform::SetEnv("VELA_REGISTRY_DIR", ProductRoot(o.root).RegistryDir());
  const std::string store = platform::RegistryStorePath(view);
  const std::u16string key = platform::Utf8ToUtf16(o.key);
  const std::u16string name = platform::Utf8ToUtf16(o.name);
  const std::string where =
      " (" + o.view + " view, " + (store.empty() ? "no registry directory" : store) + ")";
  if (set_->parsed()) {
    const platform::RegistryStatus s =
        platform::WriteRegistryString(view, key, name, platform::Utf8ToUtf16(o.value));
    if (s != platform::RegistryStatus::kOk) {
      return Fail(kExitFailed,
                  "cannot set " + o.name + " of " + o.key + where + ": " + platform::RegistryStatusText(s));
    }
    return kExitDone;
  }
  std::u16string value;
  const platform::RegistryStatus s = platform::ReadRegistryString(view, key, name, &value);
  if (s == platform::RegistryStatus::kNotFound) {
    return Fail(kExitNotFound, "no value " + o.name + " of " + o.key + where);
  }
  if (s != platform::RegistryStatus::kOk) {
    return Fail(kExitFailed,
                "cannot read " + o.name + " of " + o.key + where + ": " + platform::RegistryStatusText(s));
  }
  std::cout << platform::Utf16ToUtf8(value) << "\n";
  return kExitDone;
}

}  // namespace vela::kupe
