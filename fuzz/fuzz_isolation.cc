// One input as "isolate.ini" beside the library's folder, read as the
// library reads it at load: each value at several buffer sizes, the silo's
// identifier, the registry view and hive, and the whole lookup of the
// isolated framework against an empty registry of the process's own.
//
// Every value read fits its buffer and its length is the one returned; a
// silo identifier is either a braced GUID and the file's "silo" value, or
// none; the view is one of the two; and with no silo keys in the registry
// the lookup loads nothing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "component/framework_isolation.h"
#include "fuzz_util.h"
#include "platform/file.h"
#include "platform/module.h"

namespace {

constexpr char kTarget[] = "fuzz_isolation";
constexpr const char16_t* kKeys[] = {u"silo", u"reghive", u"Native64", u"s", u""};
constexpr size_t kCapacities[] = {0, 1, 2, vela::kSiloIdChars, vela::kRegistryHiveChars, 4096};

void Fail(const std::string& what) { vela::fuzz::Fail(kTarget, what); }

struct Place {
  Place() {
    const std::string root = vela::fuzz::FreshDir("isolation");
    setenv("VELA_REGISTRY_DIR", vela::fuzz::FreshDir("isolation-registry").c_str(), 1);
    if (!vela::platform::CreateDirectories(root + "/product/program").ok()) Fail("cannot lay out the product");
    library = root + "/product/program/VelaKupe.so";
    file = root + "/product/isolate.ini";
  }
  std::string library, file;
};

void CheckValues(const std::string& file) {
  for (const char16_t* key : kKeys) {
    for (size_t capacity : kCapacities) {
      std::u16string out = u"untouched";
      const size_t length = vela::ReadIsolationValue(key, u"default", capacity, file, &out);
      if (length != out.size()) Fail("a value's length is not the one returned");
      if (capacity != 0 && length >= capacity) Fail("a value does not fit its buffer");
    }
  }
}

void CheckSilo(const std::string& file) {
  std::u16string silo = u"untouched";
  const uint32_t r = vela::ReadSiloId(file, &silo);
  if (r != 0) {
    if (!silo.empty()) Fail("a silo identifier is kept after a failure");
    return;
  }
  if (!vela::IsSiloId(silo)) Fail("a silo identifier that is not a braced GUID is accepted");
  std::u16string value;
  vela::ReadIsolationValue(u"silo", u"", vela::kSiloIdChars, file, &value);
  if (value != silo) Fail("the silo identifier is not the file's value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Place place;
  vela::fuzz::WriteScratchFile(place.file, nullptr, 0, data, size);

  CheckValues(place.file);
  CheckSilo(place.file);
  const uint32_t view = vela::DetermineRegistryView(place.file);
  if (view != vela::kRegistryViewNative && view != vela::kRegistryView32Key) Fail("a view of neither kind");
  std::u16string hive = u"untouched";
  const uint32_t r = vela::ReadRegistryHive(place.library, &hive);
  if ((r == 0) == hive.empty()) Fail("the hive and its result disagree");

  vela::IsolationValues values;
  vela::platform::DynamicModule module;
  if (vela::LoadIsolatedFramework(place.library, "bkLib.so", &values, &module) || module.IsLoaded()) {
    Fail("a framework was loaded without silo keys in the registry");
  }
  if (!values.siloId.empty() && !vela::IsSiloId(values.siloId)) Fail("the lookup kept a malformed silo");
  return 0;
}
