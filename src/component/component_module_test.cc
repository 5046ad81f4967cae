/*
 * Tests the component holders, the two ways of forming a path and the framework's module loader
 * against real module files. The fixture binds the framework and copies test modules into a
 * private directory, so names and permissions can vary per test. IsMapped then tells whether the
 * process still has a copy loaded, and ObjectCount whether its objects are gone. Some tests point
 * VELA_FRAMEWORK_DIR elsewhere for one scope to change the installation directory.
 */
#include "component/component_module.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "component/component_files.h"
#include "component/component_object.h"
#include "component/component_trace.h"
#include "component/framework_client.h"
#include "component/testmodules/test_component.h"
#include "platform/file.h"
#include "platform/unicode.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "trace/trace.h"
#include "vela/module_suffix.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using testmodules::ITestObject;
using testmodules::kTestClassId;
using testmodules::kTestInterfaceId;

constexpr char kTestComponent[] = "vela_test_component" VELA_MODULE_SUFFIX;
constexpr char kNoObjectCount[] = "vela_test_no_object_count" VELA_MODULE_SUFFIX;

std::u16string Wide(const std::string& s) { return platform::Utf8ToUtf16(s); }

// The separator the framework puts between its directory and a file name.
const std::u16string kSeparator(1, static_cast<char16_t>(platform::PathSeparator()));

#ifdef _WIN32
// The module of `path` when this process has it loaded; no reference is taken.
HMODULE LoadedModule(const std::string& path) {
  const std::u16string wide = platform::Utf8ToUtf16(path);
  return ::GetModuleHandleW(reinterpret_cast<const wchar_t*>(wide.c_str()));
}

bool IsMapped(const std::string& path) { return LoadedModule(path) != nullptr; }
#else
// RTLD_NOLOAD gives a handle only if the file is already loaded, but that handle counts as a
// reference. Without the dlclose the question itself would keep the file mapped.
bool IsMapped(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}
#endif

using testing::ScopedEnv;

// Copies of the test component files in a private directory, with the
// permissions a test asks for.
class ComponentFilesTest : public ::testing::Test {
 protected:
  // The framework must be bound before a test body runs; a fatal failure here makes gtest skip the
  // body.
  void SetUp() override { ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir(); }

  std::string Copy(const char* module, const std::string& as, fs::perms mode = fs::perms(0755)) {
    const std::string to = dir_.Join(as);
    fs::copy_file(fs::path(testing::ModuleDir()) / module, to, fs::copy_options::overwrite_existing);
    // The mode is set explicitly after the copy, so neither the source file's permissions nor the
    // umask decide what the verifier sees.
    fs::permissions(to, mode);
    return to;
  }
  std::u16string CopyWide(const char* module, const std::string& as, fs::perms mode = fs::perms(0755)) {
    return Wide(Copy(module, as, mode));
  }

  testing::TempDir dir_;
};

TEST_F(ComponentFilesTest, LoadModuleReportsMissingFileAndMissingEntryPoint) {
  ComponentModule holder;
  // Null is refused only while nothing is loaded; a loaded holder answers kFwSuccess before it
  // looks at the path.
  EXPECT_EQ(holder.LoadModule(nullptr), kFwInvalidArgument);
  EXPECT_EQ(holder.LoadModule(Wide(dir_.Join("absent.so")).c_str()), kFwNotFound);

  const std::string path = Copy(kNoObjectCount, "no_count.so");
  // This file can be loaded but lacks one export, so LoadModule gets past Load and has to undo it.
  EXPECT_EQ(holder.LoadModule(Wide(path).c_str()), kFwMissingEntryPoint);
  EXPECT_FALSE(holder.IsLoaded());
  EXPECT_FALSE(IsMapped(path)) << "a file without both entry points must be unloaded";
}

TEST_F(ComponentFilesTest, LoadModuleOnALoadedHolderLoadsNothing) {
  const std::string path = Copy(kTestComponent, "component.so");
  ComponentModule holder;
  ASSERT_EQ(holder.LoadModule(Wide(path).c_str()), kFwSuccess);
  // Neither the null path nor the absent file is looked at, because IsLoaded is tested first.
  EXPECT_EQ(holder.LoadModule(nullptr), kFwSuccess);
  EXPECT_EQ(holder.LoadModule(Wide(dir_.Join("absent.so")).c_str()), kFwSuccess);
  EXPECT_TRUE(holder.IsLoaded());
  holder.Unload();
  // One Unload is enough, which shows that the repeated LoadModule calls took no further
  // reference.
  EXPECT_FALSE(IsMapped(path));
}

TEST_F(ComponentFilesTest, CreateObjectThroughTheFilesFactory) {
  ComponentModule holder;
  // A non-null filler: a later null in `out` then proves that CreateObject wrote it.
  void* out = &out;
  // With no file loaded the call returns before it touches `out`.
  EXPECT_EQ(holder.CreateObject(kTestClassId, kTestInterfaceId, &out), kFwInvalidArgument);
  ASSERT_EQ(holder.LoadModule(CopyWide(kTestComponent, "component.so").c_str()), kFwSuccess);
  EXPECT_EQ(holder.CreateObject(kTestClassId, kTestInterfaceId, nullptr), kFwInvalidArgument);

  // The file's GetFactory does not know this class; its result is passed on, and `out` has already
  // been cleared.
  EXPECT_EQ(holder.CreateObject(kBaseInterfaceIdAlt, kTestInterfaceId, &out), kFwInvalidArgument);
  EXPECT_EQ(out, nullptr);
  out = &out;
  // The class is right but the object does not offer the factory interface, so the failure comes
  // from CreateInstance instead of GetFactory.
  EXPECT_EQ(holder.CreateObject(kTestClassId, kFactoryInterfaceId, &out), kFwNoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(holder.ObjectCount(), 0u) << "the released factory and the failed object are gone";

  ASSERT_EQ(holder.CreateObject(kTestClassId, kTestInterfaceId, &out), kFwSuccess);
  auto* object = static_cast<ITestObject*>(out);
  EXPECT_EQ(object->Answer(), testmodules::kTestAnswer);
  EXPECT_EQ(holder.ObjectCount(), 1u);
  // The last reference must go while the file is loaded, since the object's code lies in it;
  // `holder` unloads only at the end of the test.
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(holder.ObjectCount(), 0u);
}

TEST_F(ComponentFilesTest, TrustedModuleLoadsOnlyWhatTheVerifierAccepts) {
#ifdef _WIN32
  // Windows files have no modes: a regular file of the framework's own
  // directory is trusted, the same module copied anywhere else is not.
  {
    TrustedComponentModule holder;
    // The module is used in place here, because its directory is what makes the verifier accept
    // it.
    EXPECT_EQ(holder.LoadModule(Wide(platform::JoinPath(testing::ModuleDir(), kTestComponent)).c_str()), kFwSuccess);
    EXPECT_TRUE(holder.IsLoaded());
  }
  {
    TrustedComponentModule holder;
    EXPECT_EQ(holder.LoadModule(CopyWide(kTestComponent, "component.so").c_str()), kFwUntrusted);
    EXPECT_FALSE(holder.IsLoaded());
  }
#else
  struct Case {
    fs::perms mode;
    Result expected;
  } cases[] = {
      {fs::perms(0755), kFwSuccess},
      {fs::perms(0700), kFwSuccess},
      {fs::perms(0775), kFwUntrusted},  // group may write
      {fs::perms(0757), kFwUntrusted},  // others may write
  };
  // Each pass overwrites the same file. The holder is local to the pass, so it has unloaded the
  // previous copy before the next one is written.
  for (const Case& c : cases) {
    const std::string path = Copy(kTestComponent, "component.so", c.mode);
    TrustedComponentModule holder;
    EXPECT_EQ(holder.LoadModule(Wide(path).c_str()), c.expected) << std::oct << int(c.mode);
    // A rejected file must never be loaded, not merely reported: IsLoaded is true for the accepted
    // modes alone.
    EXPECT_EQ(holder.IsLoaded(), c.expected == kFwSuccess);
  }
#endif
  TrustedComponentModule holder;
  // VerifyFile is called directly, so these results come from the check itself and not from a
  // failed load.
  EXPECT_EQ(holder.VerifyFile(nullptr), kFwInvalidArgument);
  EXPECT_EQ(holder.VerifyFile(Wide(dir_.Join("absent.so")).c_str()), kFwNotFound);
  EXPECT_EQ(holder.VerifyFile(Wide(dir_.path()).c_str()), kFwUntrusted) << "a directory is no file";
}

TEST_F(ComponentFilesTest, WithoutAVerifierNothingIsLoaded) {
  // Declared outside the block because the capture writes into it and the checks read it after the
  // capture has ended.
  std::vector<trace::Message> messages;
  const std::u16string path = CopyWide(kTestComponent, "component.so");
  {
    testing::TraceCapture capture([&](const trace::Message& m) { messages.push_back(m); });
    testing::TempDir emptyFramework;
    // The framework directory is now an empty one, so the verifier's file cannot be found there.
    ScopedEnv env("VELA_FRAMEWORK_DIR", emptyFramework.path());
    TrustedComponentModule holder;
    // An absent file is reported as such even without a verifier. It adds no trace, as the single
    // message counted below shows.
    EXPECT_EQ(holder.VerifyFile(Wide(dir_.Join("absent.so")).c_str()), kFwNotFound);
    EXPECT_EQ(holder.LoadModule(path.c_str()), kFwUntrusted);
    EXPECT_FALSE(holder.IsLoaded());
  }

  // The one message belongs to the rejected LoadModule and names the file as its first argument.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, trace::Level::kError);
  EXPECT_EQ(messages[0].messageId, component_trace::kComponentModel);
  EXPECT_EQ(messages[0].number, component_trace::kNoVerifier);
  EXPECT_EQ(std::get<std::u16string>(messages[0].arguments.at(0)), path);
}

TEST_F(ComponentFilesTest, LocatesFilesInTheInstallationDirectory) {
  const std::u16string framework = Wide(testing::ModuleDir());
  std::u16string path;
  ASSERT_EQ(LocateComponentFileFixed(u"bkSet" VELA_MODULE_SUFFIX, &path), kFwSuccess);
  EXPECT_EQ(path, framework + kSeparator + u"bkSet" VELA_MODULE_SUFFIX);
  ASSERT_EQ(LocateComponentFileGrowing(kTrustVerifierFile, &path), kFwSuccess);
  EXPECT_EQ(path, framework + kSeparator + u"bkVrTrst" VELA_MODULE_SUFFIX);
  {
    // The slash at the end must be kept as the separator. JoinFileName accepts it on Windows as
    // well, where the platform's own separator differs.
    ScopedEnv env("VELA_FRAMEWORK_DIR", "/opt/framework/");
    ASSERT_EQ(LocateComponentFileFixed(u"bkSet" VELA_MODULE_SUFFIX, &path), kFwSuccess);
    EXPECT_EQ(path, u"/opt/framework/bkSet" VELA_MODULE_SUFFIX) << "no doubled separator";
  }
  {
    // A directory longer than the fixed buffer: only the growing form copes.
    const std::string longDir = "/" + std::string(300, 'd');
    // The directory has 301 characters, so with its zero it needs 604 bytes against the 522 first
    // offered.
    ScopedEnv env("VELA_FRAMEWORK_DIR", longDir);
    EXPECT_EQ(LocateComponentFileFixed(u"bkSet" VELA_MODULE_SUFFIX, &path), kFwNotFound);
    ASSERT_EQ(LocateComponentFileGrowing(u"SgKpCbk" VELA_MODULE_SUFFIX, &path), kFwSuccess);
    EXPECT_EQ(path, Wide(longDir) + kSeparator + u"SgKpCbk" VELA_MODULE_SUFFIX);
  }
  // The whole path must fit 260 characters with its terminating zero.
  {
    ScopedEnv env("VELA_FRAMEWORK_DIR", "/f");
    std::u16string name(256, u'n');  // "/f/" + 256 = 259
    // 259 characters and the zero make 260, the largest path allowed.
    EXPECT_EQ(LocateComponentFileFixed(name.c_str(), &path), kFwSuccess);
    name.push_back(u'n');
    // One character more makes 261. The short directory was read without trouble, so this is the
    // length check in JoinFileName and not the kFwNotFound of the long directory above.
    EXPECT_EQ(LocateComponentFileFixed(name.c_str(), &path), kFwUntrusted);
  }
}

TEST(ComponentFileLocationTest, GrowingBufferAsksOnceMore) {
  std::u16string path;
  std::vector<uint32_t> offered;
  // A framework that needs 1000 bytes and then delivers them.
  auto needs1000 = [&](char16_t* buffer, uint32_t* size) {
    // Keeps each size offered, so the test can check both the number of calls and their values.
    offered.push_back(*size);
    if (*size < 1000) {
      *size = 1000;
      return false;
    }
    std::u16string dir = u"/" + std::u16string(498, u'x');  // 499 characters + zero = 1000 bytes
    // The extra character copies the terminating zero, which ends the directory for BoundedLength.
    std::char_traits<char16_t>::copy(buffer, dir.c_str(), dir.size() + 1);
    return true;
  };
  ASSERT_EQ(LocateComponentFileGrowing(needs1000, u"a.so", &path), kFwSuccess);
  EXPECT_EQ(path, u"/" + std::u16string(498, u'x') + kSeparator + u"a.so");
  // 522 is the first offer. The reported 1000 bytes become 500 characters, which are offered as
  // 1000 bytes again.
  EXPECT_EQ(offered, (std::vector<uint32_t>{522, 1000}));
  // The fixed form offers 522 bytes once and ignores the size reported back.
  EXPECT_EQ(LocateComponentFileFixed(needs1000, u"a.so", &path), kFwNotFound);

  // Builds a directory call that fails every time and reports the given size.
  auto alwaysFails = [](uint32_t reported) {
    return [reported](char16_t*, uint32_t* size) {
      *size = reported;
      return false;
    };
  };
  // 4000 is above 522, so the buffer grows, and the second failure gives kFwFailure.
  EXPECT_EQ(LocateComponentFileGrowing(alwaysFails(4000), u"a.so", &path), kFwFailure);
  // Exactly the size offered is not a request for more, so there is no second call; the same goes
  // for 0.
  EXPECT_EQ(LocateComponentFileGrowing(alwaysFails(522), u"a.so", &path), kFwNotFound);
  EXPECT_EQ(LocateComponentFileGrowing(alwaysFails(0), u"a.so", &path), kFwNotFound);
  EXPECT_EQ(LocateComponentFileFixed(alwaysFails(0), u"a.so", &path), kFwNotFound);
}

TEST_F(ComponentFilesTest, FrameworkModuleLoaderIsCreatedOnce) {
  std::vector<IFrameworkModuleLoader*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element and the vector is not resized, so no lock is needed. The
    // elements are read only after the joins.
    threads.emplace_back([&seen, i] { seen[i] = AcquireFrameworkModuleLoader(); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (IFrameworkModuleLoader* l : seen) EXPECT_EQ(l, seen[0]);
  // A later call on the main thread gets the same loader too.
  EXPECT_EQ(AcquireFrameworkModuleLoader(), seen[0]);
}

TEST_F(ComponentFilesTest, LoaderCreatesObjectsFromFiles) {
  IFrameworkModuleLoader* loader = AcquireFrameworkModuleLoader();
  ASSERT_NE(loader, nullptr);
  const std::u16string path = CopyWide(kTestComponent, "component.so");
  RefPtr<ITestObject> object;
  EXPECT_EQ(CreateObjectFromFile(nullptr, path.c_str(), kTestClassId, kTestInterfaceId, &object),
            kFwInvalidArgument);
  EXPECT_EQ(CreateObjectFromFile(loader, nullptr, kTestClassId, kTestInterfaceId, &object),
            kFwInvalidArgument);
  EXPECT_EQ(CreateObjectFromFile(loader, Wide(dir_.Join("absent.so")).c_str(), kTestClassId,
                                 kTestInterfaceId, &object),
            kFwNotFound);
  // The missing export is reported through the loader with the same result as through a
  // ComponentModule.
  EXPECT_EQ(CreateObjectFromFile(loader, CopyWide(kNoObjectCount, "no_count.so").c_str(), kTestClassId,
                                 kTestInterfaceId, &object),
            kFwMissingEntryPoint);

  ASSERT_EQ(CreateObjectFromFile(loader, path.c_str(), kTestClassId, kTestInterfaceId, &object), kFwSuccess);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->Answer(), testmodules::kTestAnswer);
  // The same file, seen through a holder of our own, counts that object; a
  // second creation into the holder releases the first object.
  ComponentModule sameFile;
  // Loading the same path again gives the module already in the process, so its GetObjectCount
  // sees the object made through the loader.
  ASSERT_EQ(sameFile.LoadModule(path.c_str()), kFwSuccess);
  EXPECT_EQ(sameFile.ObjectCount(), 1u);
  ASSERT_EQ(CreateObjectFromFile(loader, path.c_str(), kTestClassId, kTestInterfaceId, &object), kFwSuccess);
  // Still 1 and not 2: the first object was released when `object` took the second.
  EXPECT_EQ(sameFile.ObjectCount(), 1u);
  object.Reset();
  EXPECT_EQ(sameFile.ObjectCount(), 0u);
}

TEST_F(ComponentFilesTest, CreatesFrameworkComponentsByName) {
  // The copy gets the name that is asked for below, and its directory then stands in for the
  // installation directory.
  Copy(kTestComponent, "bkTest.so");
  ScopedEnv env("VELA_FRAMEWORK_DIR", dir_.path());
  RefPtr<ITestObject> object;
  ASSERT_EQ(CreateFrameworkComponent(u"bkTest.so", kTestClassId, kTestInterfaceId, object.PutVoid()),
            kFwSuccess);
  EXPECT_EQ(object->Answer(), testmodules::kTestAnswer);
  void* out = &out;
  // Locating only forms a path and does not look for the file, so this kFwNotFound comes from the
  // attempt to load it.
  EXPECT_EQ(CreateFrameworkComponent(u"bkAbsent.so", kTestClassId, kTestInterfaceId, &out), kFwNotFound);
  EXPECT_EQ(out, nullptr);
}

// A lock counts, but holds no load reference: the host that loaded a module
// unloads it. Otherwise a module whose object holds the loader as its owner
// and whose code holds the loader could never be unloaded.
TEST_F(ComponentFilesTest, LoaderAsOwnerLeavesUnloadingToTheHost) {
  IFrameworkModuleLoader* loader = AcquireFrameworkModuleLoader();
  ASSERT_NE(loader, nullptr);
  const std::string path = Copy(kTestComponent, "locked.so");
  // Held by pointer so that the test can end the holder, and with it the load, before the module
  // is unlocked.
  auto holder = std::make_unique<ComponentModule>();
  ASSERT_EQ(holder->LoadModule(Wide(path).c_str()), kFwSuccess);
#ifdef _WIN32
  HMODULE h = LoadedModule(path);
  ASSERT_NE(h, nullptr);
  // The module handle is derived from the address of one of its exports.
  ModuleHandle module =
      platform::ModuleHandleOf(reinterpret_cast<const void*>(::GetProcAddress(h, "GetFactory")));
#else
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  ModuleHandle module = platform::ModuleHandleOf(dlsym(h, "GetFactory"));
  // Gives back the reference that dlopen took. If it stayed, the file would still be mapped after
  // holder.reset() and the check below would fail.
  dlclose(h);
#endif

  EXPECT_EQ(loader->LockModule(nullptr), kFwInvalidArgument);
  ASSERT_EQ(loader->LockModule(module), kFwSuccess);
  // The holder goes while the lock is still in place, so the lock alone would have to keep the
  // file mapped.
  holder.reset();
  EXPECT_FALSE(IsMapped(path)) << "the host unloaded it";
  // The file is already unloaded here, so the handle serves only to identify the module.
  loader->UnlockModule(module);
  loader->UnlockModule(module);  // more unlocks than locks change nothing
}

}  // namespace
}  // namespace vela
