/*
 * Lays out a temporary product tree, points the environment at it, and optionally fills it with a
 * packed and compiled set of definitions. The rest of the fixture plays the update engine: it
 * loads the library, makes a handler, builds the events to send it and decodes the values found in
 * them afterwards. What a session left behind is read back from the package, the journal and the
 * settings store, afresh on each call. Handlers must be released before the library is unloaded,
 * since their code lives in it.
 */
#include "testing/product_root.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "component/framework_client.h"
#include "component/settings_store.h"
#include "gtest/gtest.h"
#include "platform/module.h"
#include "platform/unicode.h"
#include "testing/run_program.h"
#include "vela/component.h"
#include "vela/module_suffix.h"

namespace vela::testing {

namespace fs = std::filesystem;

namespace {

constexpr char16_t kWebProtectionKey[] = u"Dynamic\\Vela\\Settings\\WebProtection";

// Only regular files are listed, so an empty folder leaves no trace in a package or a delivery.
std::vector<fs::path> FilesUnder(const std::string& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // The directory iterator gives no particular order; sorting makes the order of package entries
  // and of listed names repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

ProductRoot::ProductRoot(const std::string& definitions) {
  defs = root_.Join("defs");
  data = root_.Join("data");
  appData = root_.Join("appdata");
  state = root_.Join("state");
  locks = root_.Join("locks");
  // "Vela" is the one nested folder; create_directories makes its parent with it.
  for (const std::string& dir : {defs, data, appData + "/Vela", state, locks}) fs::create_directories(dir);
  env_.push_back(std::make_unique<ScopedEnv>("WEBPROTECTIONDEFS", defs));
  env_.push_back(std::make_unique<ScopedEnv>("VelaDataDir", data));
  env_.push_back(std::make_unique<ScopedEnv>("APPDATA", appData));
  env_.push_back(std::make_unique<ScopedEnv>("VELA_STATE_DIR", state));
  env_.push_back(std::make_unique<ScopedEnv>("VELA_LOCK_DIR", locks));
  if (definitions.empty()) return;
  const std::string source = SourceDir() + "/" + definitions;
  MakePackage(source, Package());
  // The compiler reads the source folder, not the package just made. Failures here are recorded
  // without stopping the constructor, so a test goes on with a root that may lack its database.
  const RunResult compiled =
      RunProgram("'" + ToolDir() + "/kovac' compile '" + source + "' -o '" + Database() + "'", root_.path());
  EXPECT_EQ(compiled.status, 0) << compiled.err;
}

// Members are destroyed in reverse order of declaration, so env_ goes before root_ and the
// variables are dealt with while the directory object still exists.
ProductRoot::~ProductRoot() = default;

void ProductRoot::MakePackage(const std::string& sourceDir, const std::string& packagePath) {
  int error = 0;
  zip_t* archive = zip_open(packagePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr) << "zip_open error " << error;
  for (const fs::path& file : FilesUnder(sourceDir)) {
    // The stored name is relative with forward slashes on every platform: "examples/defs/a/b.txt"
    // under "examples/defs" becomes "a/b.txt".
    const std::string name = fs::relative(file, sourceDir).generic_string();
    zip_source_t* source = zip_source_file(archive, file.string().c_str(), 0, -1);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(archive);
  }
  // libzip reads the source files only now, when it writes the archive, so they must stay in place
  // until this call returns.
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

void ProductRoot::DeliverFiles(const std::string& sourceDir) {
  for (const fs::path& file : FilesUnder(sourceDir)) {
    const fs::path target = fs::path(defs) / fs::relative(file, sourceDir);
    fs::create_directories(target.parent_path());
    CopyFileOver(file.string(), target.string());
  }
}

std::vector<std::string> ProductRoot::LooseFiles() const {
  std::vector<std::string> names;
  for (const fs::path& file : FilesUnder(defs)) names.push_back(fs::relative(file, defs).generic_string());
  // Compares the whole relative name, so only the package at the top of the directory is left out;
  // a "sub/VelaDefs.vlz" would still be listed.
  names.erase(std::remove(names.begin(), names.end(), "VelaDefs.vlz"), names.end());
  return names;
}

bool PackageContents(const std::string& path, std::map<std::string, std::string>* entries) {
  entries->clear();
  // A missing package counts as a valid, empty one; false is kept for a file that is there but
  // cannot be read whole.
  if (!fs::exists(path)) return true;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return false;
  bool whole = true;
  for (zip_int64_t i = 0; whole && i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_file_t* entry = zip_fopen_index(archive, i, 0);
    if (entry == nullptr || zip_stat_index(archive, i, 0, &st) != 0) {
      whole = false;
      break;
    }
    std::string bytes(st.size, '\0');
    // A read error (-1) and a short read both differ from the recorded size and end the loop.
    // After a false result the map may hold some entries, so callers must not rely on it.
    whole = zip_fread(entry, bytes.data(), st.size) == static_cast<zip_int64_t>(st.size);
    zip_fclose(entry);
    (*entries)[st.name] = std::move(bytes);
  }
  zip_discard(archive);
  return whole;
}

std::vector<std::string> ProductRoot::PackageEntries() const {
  std::vector<std::string> names;
  int error = 0;
  zip_t* archive = zip_open(Package().c_str(), ZIP_RDONLY, &error);
  // A missing package and an unreadable one both give an empty list; PackageContents tells them
  // apart.
  if (archive == nullptr) return names;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) names.push_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
  zip_discard(archive);
  std::sort(names.begin(), names.end());
  return names;
}

// Without a journal file the stream never opens and the list is empty. Each line must be a
// complete JSON value, because parse throws on anything else, a blank line included.
std::vector<nlohmann::json> ProductRoot::Journal() const {
  std::vector<nlohmann::json> lines;
  std::ifstream in(state + "/events.jsonl");
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

std::vector<std::pair<std::string, int>> ProductRoot::VersionAnnouncements() const {
  std::vector<std::pair<std::string, int>> found;
  for (const nlohmann::json& line : Journal()) {
    if (line.value("type", "") != "{27E24364-E5E4-406E-86DA-12EAD9A6217F}" || !line.contains("data")) continue;
    // The const operator[] does not check for a missing key, so an event of this type must carry
    // both values. Data of {"1": {"0": "5.2", "1": 1}} gives the pair ("5.2", 1).
    const nlohmann::json& version = line["data"]["1"];
    found.emplace_back(version["0"].get<std::string>(), version["1"].get<int>());
  }
  return found;
}

std::optional<uint32_t> ProductRoot::Setting(const char16_t* name) const {
  RefPtr<ISettingsStore> store;
  if (Failed(CreateSettingsStore(&store)) || !store) return std::nullopt;
  RefPtr<ISettingsKey> key;
  if (Failed(store->OpenKey(kWebProtectionKey, key.Put()))) return std::nullopt;
  uint32_t value = 0;
  // Any result but kFwSuccess means no value, so a stored 0 stays distinct from a setting that
  // could not be read.
  if (key->ReadNumber(name, &value) != kFwSuccess) return std::nullopt;
  return value;
}

// Each step is asserted, so the key is saved only after the write succeeded. A failed assertion
// leaves this function alone; the calling test runs on.
void ProductRoot::SetSetting(const char16_t* name, uint32_t value) const {
  RefPtr<ISettingsStore> store;
  ASSERT_EQ(CreateSettingsStore(&store), kFwSuccess);
  RefPtr<ISettingsKey> key;
  ASSERT_EQ(store->OpenKey(kWebProtectionKey, key.Put()), kFwSuccess);
  ASSERT_EQ(key->WriteNumber(name, value), kFwSuccess);
  ASSERT_EQ(store->SaveKey(key.get()), kFwSuccess);
}

LoadedLibrary::LoadedLibrary() {
  EXPECT_TRUE(module_.Load(ModuleDir() + "/VelaKupe" VELA_MODULE_SUFFIX)) << module_.loadErrorText();
}

RefPtr<ISessionEventSink> LoadedLibrary::NewHandler() {
  RefPtr<ISessionEventSink> handler;
  auto getFactory = reinterpret_cast<GetFactoryFunction>(module_.Resolve(kGetFactoryExport));
  if (getFactory == nullptr) return handler;
  IComponentFactory* factory = nullptr;
  if (getFactory(&kHandlerClassId, &factory) != kFwSuccess || factory == nullptr) return handler;
  // The result is not looked at: the handler stays empty unless the factory stores one. The
  // factory reference is ours and is given back, whatever came of the call.
  factory->CreateInstance(kSessionEventSinkId, handler.PutVoid());
  factory->Release();
  return handler;
}

bool LoadedLibrary::Unload() {
  module_.Unload();
#ifdef _WIN32
  // Still mapped when a reference can be taken by its file name.
  platform::DynamicModule still;
  return !still.Attach("VelaKupe" VELA_MODULE_SUFFIX);
#else
  // RTLD_NOLOAD never maps the library; it yields a handle only if it is still mapped. That handle
  // is a new reference, which dlclose gives back so that the check does not itself keep the
  // library loaded.
  void* still = dlopen((ModuleDir() + "/VelaKupe" VELA_MODULE_SUFFIX).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still == nullptr) return true;
  dlclose(still);
  return false;
#endif
}

uint32_t LoadedLibrary::ObjectCount() const {
  auto count = reinterpret_cast<GetObjectCountFunction>(module_.Resolve(kGetObjectCountExport));
  // A missing export gives the largest value, not 0, so it cannot pass for "no objects left".
  return count == nullptr ? 0xFFFFFFFF : count();
}

RefPtr<IValueBag> SessionEvents::NewEvent(int32_t code) const {
  RefPtr<IValueBag> event = CreateValueBag();
  RefPtr<IValueBag> items = CreateValueBag();
  EXPECT_TRUE(event && items) << "the framework's value containers";
  if (!event || !items) return event;
  items->SetString(2, item2.c_str());
  items->SetString(3, item3.c_str());
  event->SetObject(kSessionItemsKey, items.get());
  // Only the start event carries the callback and its number; clearing withCallback builds a start
  // event without them.
  if (code == kEventSessionStart && withCallback) {
    event->SetObject(kSessionCallbackKey, static_cast<ISessionCallback*>(callback.get()));
    event->SetNumber(kSessionNumberKey, sessionNumber);
  }
  return event;
}

namespace {

// Gives an empty pointer for a null bag, an absent key or an object that is not a bag, so lookups
// can be chained without checks in between.
RefPtr<IValueBag> BagAt(IValueBag* bag, uint32_t key) {
  RefPtr<IValueBag> inner;
  RefPtr<IUnknownBase> object;
  if (bag == nullptr || !bag->GetObject(key, object.Put()) || !object) return inner;
  object->QueryInterface(kValueBagInterfaceId, inner.PutVoid());
  return inner;
}

}  // namespace

std::map<uint32_t, uint32_t> StatusOf(IValueBag* event) {
  std::map<uint32_t, uint32_t> status;
  RefPtr<IValueBag> bag = BagAt(event, kHandlerStatusKey);
  if (!bag) return status;
  // Only keys 0 to 7 are probed. Numbers under 0 and 3 alone give a map of two entries, which
  // keeps an absent key distinct from a stored 0.
  for (uint32_t key = 0; key < 8; ++key) {
    uint32_t number = 0;
    if (bag->GetNumber(key, &number)) status[key] = number;
  }
  return status;
}

std::vector<std::u16string> UpdateListOf(IValueBag* event) {
  std::vector<std::u16string> names;
  RefPtr<IValueBag> list = BagAt(event, kUpdateListKey);
  RefPtr<IValueBag> components = BagAt(list.get(), 0);
  if (!components) return names;
  for (uint32_t key = 0; key < components->GetCount(); ++key) {
    RefPtr<IUnknownBase> object;
    RefPtr<ITextObject> text;
    if (!components->GetObject(key, object.Put()) ||
        Failed(object->QueryInterface(kTextObjectInterfaceId, text.PutVoid())) || !text) {
      // The placeholder keeps the positions: with three entries and a bad second one, the third
      // text is still at index 2.
      names.push_back(u"<not a text>");
      continue;
    }
    names.push_back(text->GetText());
  }
  return names;
}

}  // namespace vela::testing
