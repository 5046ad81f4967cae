/*
 * Runs one set or get of a registry string and turns the outcome into an exit status. RunRegistry
 * settles the view first, then points the process at the chosen root's registry, and only then
 * touches the store. The value read goes to stdout and reasons go to stderr, so a script can
 * capture the output alone.
 */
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

// Hands the status back so that a caller can report and return in one statement.
int Fail(int status, const std::string& reason) {
  std::cerr << "kupe-session registry: " << reason << "\n";
  return status;
}

bool ParseView(const std::string& text, platform::RegistryView* view) {
  if (text == "native") {
    *view = platform::RegistryView::kNative;
  } else if (text == "32bit") {
    *view = platform::RegistryView::k32Bit;
  } else {
    // *view stays unset here, so the caller must leave before using it.
    return false;
  }
  return true;
}

}  // namespace

int RunRegistry(RegistryAction action, const RegistryOptions& o) {
  platform::RegistryView view;
  if (!ParseView(o.view, &view)) return Fail(kExitFailed, "no such view: " + o.view + " (native or 32bit)");
  // The process's setting, so that the store is found as the library finds it.
  if (!o.root.empty()) platform::SetEnv("VELA_REGISTRY_DIR", ProductRoot(o.root).RegistryDir());
  // Asked for after the variable is set, so that messages name the store of the chosen root.
  const std::string store = platform::RegistryStorePath(view);
  const std::u16string key = platform::Utf8ToUtf16(o.key);
  const std::u16string name = platform::Utf8ToUtf16(o.name);
  const std::string where =
      " (" + o.view + " view, " + (store.empty() ? "no registry directory" : store) + ")";
  if (action == RegistryAction::kSet) {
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
  // Kept apart from other failures so that a script can tell an absent value (1) from a registry
  // that could not be read (3).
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
