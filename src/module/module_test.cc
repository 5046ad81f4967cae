// VelaKupe.so as the update engine sees it: loaded with the platform's
// loader, reached only through its two exports.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/system.h"
#include "testing/test_util.h"
#include "vela/component.h"
#include "vela/guid.h"
#include "vela/module_suffix.h"
#include "vela/session.h"

namespace vela {
namespace {

std::string LibraryPath() { return testing::ModuleDir() + "/VelaKupe" VELA_MODULE_SUFFIX; }

// A host owner that records what the library does to it.
class HostOwner final : public IComponentOwner {
 public:
  // Refuses each identifier and clears the out pointer, so the library can reach nothing of the
  // owner beyond IComponentOwner itself.
  Result QueryInterface(const Guid&, void** out) override {
    *out = nullptr;
    return kFwNoInterface;
  }
  uint64_t AddRef() override { return ++count; }
  uint64_t Release() override {
    log.push_back("release");
    return --count;
  }
  Result LockModule(ModuleHandle) override {
    log.push_back("lock");
    return kFwSuccess;
  }
  void UnlockModule(ModuleHandle module) override {
    log.push_back("unlock");
    unlockedWith = module;
  }
  // Starts at 1 for the test's own reference. The owner lives on the test's stack and Release
  // deletes nothing, so the count is only a record to compare.
  uint64_t count = 1;
  std::vector<std::string> log;
  ModuleHandle unlockedWith = nullptr;
};

// Loads the library for each test and looks up its two exports, with the object count checked to
// start from zero. A fatal failure in SetUp keeps the test body from running with null function
// pointers. The library is declared after the trace directory and is therefore destroyed before
// it.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library's own provider reads VELA_TRACE when it registers at load.
    platform::SetEnv("VELA_TRACE", ("4:" + traceDir_.Join("trace.txt")).c_str());
    ASSERT_TRUE(library_.Load(LibraryPath())) << library_.loadErrorText();
    // The variable belongs to the whole process, so it is cleared once the load has read it and
    // reaches nothing loaded or started later.
    platform::UnsetEnv("VELA_TRACE");
    getFactory_ = reinterpret_cast<GetFactoryFunction>(library_.Resolve("GetFactory"));
    getObjectCount_ = reinterpret_cast<GetObjectCountFunction>(library_.Resolve("GetObjectCount"));
    ASSERT_NE(getFactory_, nullptr);
    ASSERT_NE(getObjectCount_, nullptr);
    ASSERT_EQ(getObjectCount_(), 0u);
  }

  // The caller owns the one reference and must Release it. A failed call is recorded without
  // ending the test, and the pointer may then be null.
  IComponentFactory* NewFactory() {
    IComponentFactory* factory = nullptr;
    EXPECT_EQ(getFactory_(&kHandlerClassId, &factory), kFwSuccess);
    return factory;
  }

  std::string TraceText() { return testing::ReadFile(traceDir_.Join("trace.txt")); }

  testing::TempDir traceDir_;
  platform::DynamicModule library_;
  GetFactoryFunction getFactory_ = nullptr;
  GetObjectCountFunction getObjectCount_ = nullptr;
};

#ifdef _WIN32
// The names in the export directory of the loaded module `module`.
std::set<std::string> ExportedNames(const void* module) {
  // A module handle is the address the image is mapped at, and the offsets in its headers are
  // relative to it. In a mapped image base + offset is directly readable, without translating
  // through the section table.
  const auto* base = static_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::set<std::string> names;
  if (entry.Size == 0) return names;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
  const auto* rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  // Walks the name table only; an export by ordinal alone would not appear here.
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char*>(base + rvas[i]));
  return names;
}

TEST_F(HostTest, ExportsExactlyTheTwoEntryPoints) {
  const void* module = platform::ModuleHandleOf(reinterpret_cast<const void*>(getFactory_));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(ExportedNames(module), (std::set<std::string>{"GetFactory", "GetObjectCount"}));
}
#else
TEST_F(HostTest, ExportsExactlyTheTwoEntryPoints) {
  // Lists the dynamic symbols that the library defines, leaving out those it imports. The error
  // text is dropped, so a missing nm shows as no output and a nonzero status.
  FILE* nm = popen(("nm -D --defined-only " + LibraryPath() + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) {
    char type = 0;
    char name[400];
    // A line such as "0000000000001139 T GetFactory" yields 'T' and the name; the skipped address
    // does not count towards the 2. Absolute symbols (type 'A') are ignored, and 399 leaves room
    // in `name` for the terminator.
    if (sscanf(line, "%*s %c %399s", &type, name) == 2 && type != 'A') names.insert(name);
  }
  // pclose stands first so that the stream is closed in either case. Only a failure with nothing
  // read skips the test; an nm that succeeds with an empty list goes on to fail the comparison.
  if (pclose(nm) != 0 && names.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(names, (std::set<std::string>{"GetFactory", "GetObjectCount"}));
}
#endif

TEST_F(HostTest, GetFactoryRefusesANullOutOrAnotherClass) {
  EXPECT_EQ(getFactory_(&kHandlerClassId, nullptr), kFwInvalidArgument);
  // The variable's own address serves as a non-null value that is no factory, so a write of either
  // null or an object would show.
  IComponentFactory* sentinel = reinterpret_cast<IComponentFactory*>(&sentinel);
  IComponentFactory* out = sentinel;
  for (const Guid& other : {kSessionEventSinkId, kFactoryInterfaceId, kBaseInterfaceId}) {
    EXPECT_EQ(getFactory_(&other, &out), kFwInvalidArgument);
    EXPECT_EQ(out, sentinel) << "nothing is written";
  }
  EXPECT_EQ(getObjectCount_(), 0u);
}

TEST_F(HostTest, EveryFactoryIsNewAndCounted) {
  IComponentFactory* first = NewFactory();
  IComponentFactory* second = NewFactory();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(getObjectCount_(), 2u);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(getObjectCount_(), 1u);
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(getObjectCount_(), 0u);
}

TEST_F(HostTest, FactoryAnswersBothBaseIdentifiers) {
  IComponentFactory* factory = NewFactory();
  // Each successful query adds a reference that the loop gives back, which is why the last Release
  // below reaches 0.
  for (const Guid& iid : {kBaseInterfaceId, kBaseInterfaceIdAlt, kFactoryInterfaceId}) {
    void* out = nullptr;
    EXPECT_EQ(factory->QueryInterface(iid, &out), kFwSuccess) << GuidToString(iid);
    EXPECT_EQ(out, factory);
    factory->Release();
  }
  void* out = &out;
  EXPECT_EQ(factory->QueryInterface(kSessionEventSinkId, &out), kFwNoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->QueryInterface(kFactoryInterfaceId, nullptr), kFwInvalidArgument);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(HostTest, HandlerIdentity) {
  IComponentFactory* factory = NewFactory();
  void* out = nullptr;
  ASSERT_EQ(factory->CreateInstance(kSessionEventSinkId, &out), kFwSuccess);
  auto* sink = static_cast<ISessionEventSink*>(out);
  EXPECT_EQ(getObjectCount_(), 2u);
  factory->Release();
  EXPECT_EQ(getObjectCount_(), 1u);

  ASSERT_EQ(sink->QueryInterface(kHandlerAuxId, &out), kFwSuccess);
  auto* aux = static_cast<IHandlerAux*>(out);
  EXPECT_NE(static_cast<void*>(aux), static_cast<void*>(sink));
  // Both interfaces answer alike and share one count.
  for (IUnknownBase* asked : {static_cast<IUnknownBase*>(sink), static_cast<IUnknownBase*>(aux)}) {
    EXPECT_EQ(asked->QueryInterface(kBaseInterfaceId, &out), kFwSuccess);
    EXPECT_EQ(out, sink);
    EXPECT_EQ(asked->QueryInterface(kSessionEventSinkId, &out), kFwSuccess);
    EXPECT_EQ(out, sink);
    EXPECT_EQ(asked->QueryInterface(kHandlerAuxId, &out), kFwSuccess);
    EXPECT_EQ(out, aux);
    EXPECT_EQ(aux->Release(), 4u);
    EXPECT_EQ(sink->Release(), 3u);
    EXPECT_EQ(sink->Release(), 2u);
    out = &out;
    // The handler refuses kBaseInterfaceIdAlt, which the factory accepts.
    EXPECT_EQ(asked->QueryInterface(kBaseInterfaceIdAlt, &out), kFwNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(asked->QueryInterface(kHandlerAuxId, nullptr), kFwInvalidArgument);
  }
  EXPECT_EQ(aux->Invoke(), kOk);
  EXPECT_TRUE(Failed(sink->OnEvent(11, nullptr))) << "an event without its values";
  EXPECT_EQ(sink->Cancel(), kOk);
  EXPECT_EQ(aux->Release(), 1u);
  EXPECT_EQ(sink->Release(), 0u);
  EXPECT_EQ(getObjectCount_(), 0u);
}

TEST_F(HostTest, FailedCreateInstanceLeavesTheCountUnchanged) {
  IComponentFactory* factory = NewFactory();
  EXPECT_EQ(factory->CreateInstance(kSessionEventSinkId, nullptr), kFwInvalidArgument);
  // The count must stay at 1, the factory alone: a handler made before the identifier is refused
  // may not survive the call.
  for (const Guid& iid : {kBaseInterfaceIdAlt, kFactoryInterfaceId, kHandlerClassId}) {
    void* out = &out;
    EXPECT_EQ(factory->CreateInstance(iid, &out), kFwNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(getObjectCount_(), 1u);
  }
  factory->Release();
  EXPECT_EQ(getObjectCount_(), 0u);
}

TEST_F(HostTest, OwnerIsUnlockedThenReleasedAfterTheLastRelease) {
  HostOwner owner;
  IComponentFactory* factory = NewFactory();
  void* out = nullptr;
  ASSERT_EQ(factory->CreateInstanceWithOwner(kHandlerAuxId, &out, &owner), kFwSuccess);
  factory->Release();
  auto* aux = static_cast<IHandlerAux*>(out);
  EXPECT_EQ(owner.count, 2u);
  EXPECT_TRUE(owner.log.empty()) << "creation does not lock the module";

  EXPECT_EQ(aux->Release(), 0u);
  // The destruction lets go of the stored reference; the unlock comes next,
  // with the library's own module handle, then the final release.
  EXPECT_EQ(owner.log, (std::vector<std::string>{"release", "unlock", "release"}));
  EXPECT_EQ(owner.unlockedWith, platform::ModuleHandleOf(reinterpret_cast<const void*>(getFactory_)));
  // Two releases from a count of 2 would give 0. Ending at 1 shows that the library took one more
  // reference on the way: 2 + 1 - 2 = 1.
  EXPECT_EQ(owner.count, 1u);
  EXPECT_EQ(getObjectCount_(), 0u);
}

TEST_F(HostTest, TracesLoadUnloadAndInvoke) {
  IComponentFactory* factory = NewFactory();
  void* out = nullptr;
  ASSERT_EQ(factory->CreateInstance(kHandlerAuxId, &out), kFwSuccess);
  factory->Release();
  auto* aux = static_cast<IHandlerAux*>(out);
  aux->Invoke();
  aux->Release();
  ASSERT_EQ(getObjectCount_(), 0u);
  // The unload writes the last line looked for, so it must come before the file is read.
  library_.Unload();

  // Each line names the module that wrote it.
  const std::string text = TraceText();
  const size_t loaded = text.find(" info EntryPoint #10");
  const size_t invoke1 = text.find(" info VelaKupeHandler #73");
  const size_t invoke2 = text.find(" info VelaKupeHandler #74");
  const size_t unloading = text.find(" info EntryPoint #11");
  ASSERT_NE(loaded, std::string::npos) << text;
  // npos is the largest size_t, so a missing unload line would satisfy the last comparison below
  // unnoticed. A missing invoke line needs no check of its own: npos is not less than the position
  // of the unload.
  ASSERT_NE(unloading, std::string::npos) << "the library was not unloaded:\n" << text;
  EXPECT_LT(loaded, invoke1);
  EXPECT_LT(invoke1, invoke2);
  EXPECT_LT(invoke2, unloading);
}

}  // namespace
}  // namespace vela
