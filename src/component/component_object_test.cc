/*
 * Tests how ComponentObject counts references and live objects, handles its owner and destroys
 * itself, and how ClassFactory cleans up after a failed creation. ProbeObject and RecordingOwner
 * can append to one shared log, so a test can compare the order of steps across object and owner.
 * The log and the owner must outlive the object's last release, which still writes to one and
 * calls the other. Live-object checks compare against a count read earlier in the same test, not
 * against zero.
 */
#include "component/component_object.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "component/class_factory.h"
#include "component/ref_ptr.h"
#include "component/testmodules/test_object.h"

namespace vela {
namespace {

using testmodules::ITestObject;
using testmodules::kTestInterfaceId;

// A host owner that records what is done to it.
class RecordingOwner final : public IComponentOwner {
 public:
  explicit RecordingOwner(std::vector<std::string>* log, Result lockResult = kFwSuccess)
      : log_(log), lockResult_(lockResult) {}
  // Offers no interface, so `out` is cleared and no reference is added.
  Result QueryInterface(const Guid&, void** out) override {
    *out = nullptr;
    return kFwNoInterface;
  }
  uint64_t AddRef() override {
    log_->push_back("owner addref");
    return ++count_;
  }
  uint64_t Release() override {
    log_->push_back("owner release");
    // Only counts and never deletes, because the tests keep owners on the stack; the count is not
    // atomic, so one thread at a time may use an owner.
    return --count_;
  }
  Result LockModule(ModuleHandle module) override {
    log_->push_back("lock");
    lockedWith_ = module;
    return lockResult_;
  }
  void UnlockModule(ModuleHandle module) override {
    log_->push_back("unlock");
    unlockedWith_ = module;
  }
  uint64_t count() const { return count_; }
  ModuleHandle lockedWith() const { return lockedWith_; }
  ModuleHandle unlockedWith() const { return unlockedWith_; }

 private:
  std::vector<std::string>* log_;
  Result lockResult_;
  uint64_t count_ = 1;  // the test's own reference
  ModuleHandle lockedWith_ = nullptr;
  ModuleHandle unlockedWith_ = nullptr;
};

// An object that records its last steps.
class ProbeObject : public ComponentObject, public ITestObject {
 public:
  explicit ProbeObject(std::vector<std::string>* log = nullptr, Result initResult = kFwSuccess)
      : log_(log), initResult_(initResult) {}
  // Runs before the ComponentObject destructor, so "destroy" is logged ahead of the owner's
  // release there.
  ~ProbeObject() override { Note("destroy"); }
  // The cast to ITestObject matters: with two bases, the caller needs the address of that base,
  // not of the whole object.
  Result QueryInterface(const Guid& iid, void** out) override {
    if (iid != kTestInterfaceId) {
      *out = nullptr;
      return kFwNoInterface;
    }
    *out = static_cast<ITestObject*>(this);
    AddRef();
    return kFwSuccess;
  }
  uint64_t AddRef() override { return AddRefObject(); }
  uint64_t Release() override { return ReleaseObject(); }
  uint32_t Answer() override { return 7; }
  Result Initialize() override { return initResult_; }
  void Uninitialize() override { Note("uninitialize"); }

 private:
  void Note(const char* what) {
    if (log_ != nullptr) log_->push_back(what);
  }
  std::vector<std::string>* log_;
  Result initResult_;
};

TEST(ComponentObjectTest, CountsReferencesAndLiveObjects) {
  const uint32_t before = LiveObjectCount();
  std::vector<std::string> log;
  // Held by a raw pointer because the count starts at 0 and the last Release deletes the object.
  auto* object = new ProbeObject(&log);
  EXPECT_EQ(LiveObjectCount(), before + 1);
  EXPECT_EQ(object->referenceCount(), 0u);
  EXPECT_EQ(object->AddRef(), 1u);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"uninitialize", "destroy"}));
  EXPECT_EQ(LiveObjectCount(), before);
}

TEST(ComponentObjectTest, ConcurrentAddRefAndReleaseKeepTheCount) {
  // This reference keeps the count at 1 or more, so no Release in the threads can destroy the
  // object; with four threads it peaks at 5.
  RefPtr<ProbeObject> object(new ProbeObject());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        object->AddRef();
        object->Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(object->referenceCount(), 1u);
}

TEST(ComponentObjectTest, LastReleaseUnlocksThenReleasesTheOwner) {
  std::vector<std::string> log;
  RecordingOwner owner(&log);
  auto* object = new ProbeObject(&log);
  object->AddRef();
  object->SetOwner(&owner);
  object->SetOwner(&owner);  // the same owner again takes no second reference
  EXPECT_EQ(owner.count(), 2u);
  EXPECT_EQ(object->GetOwner(), &owner);
  // Drops the "owner addref" of SetOwner so that only the steps of the last release remain.
  log.clear();
  object->Release();
  // The owner's count goes 2, 3 (kept across the destruction), 2 (released by the destructor),
  // then 1 after the unlock.
  EXPECT_EQ(log, (std::vector<std::string>{"uninitialize", "owner addref", "destroy", "owner release",
                                           "unlock", "owner release"}));
  EXPECT_EQ(owner.unlockedWith(), ThisModuleHandle());
  EXPECT_NE(ThisModuleHandle(), nullptr);
  EXPECT_EQ(owner.count(), 1u);
}

TEST(ComponentObjectTest, SetOwnerReplacesAndReleasesTheStoredOwner) {
  std::vector<std::string> log;
  RecordingOwner first(&log), second(&log);
  RefPtr<ProbeObject> object(new ProbeObject());
  object->SetOwner(&first);
  object->SetOwner(&second);
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 2u);
  object->SetOwner(nullptr);
  EXPECT_EQ(second.count(), 1u);
  EXPECT_EQ(object->GetOwner(), nullptr);
}

TEST(ComponentObjectTest, AttachOwnerLocksThisModuleFirst) {
  std::vector<std::string> log;
  RecordingOwner refusing(&log, kFwAccessDenied);
  RefPtr<ProbeObject> object(new ProbeObject());
  EXPECT_EQ(object->AttachOwner(&refusing), kFwAccessDenied);
  EXPECT_EQ(refusing.lockedWith(), ThisModuleHandle());
  EXPECT_EQ(object->GetOwner(), nullptr);
  EXPECT_EQ(refusing.count(), 1u);

  RecordingOwner owner(&log);
  EXPECT_EQ(object->AttachOwner(&owner), kFwSuccess);
  EXPECT_EQ(object->GetOwner(), &owner);
  EXPECT_EQ(owner.count(), 2u);
  // A null owner skips the lock and just drops the stored one. `owner` is declared after `object`
  // and so dies first; it must be detached before the scope ends.
  EXPECT_EQ(object->AttachOwner(nullptr), kFwSuccess);
  EXPECT_EQ(owner.count(), 1u);
}

TEST(ClassFactoryTest, FailedCreationLeavesNoObject) {
  struct FailingInit final : ProbeObject {
    FailingInit() : ProbeObject(nullptr, kEFail) {}
  };
  RefPtr<IComponentFactory> factory(new ClassFactory<FailingInit>());
  const uint32_t before = LiveObjectCount();
  // Starts non-null so that the null check below proves CreateInstance cleared it.
  void* out = &out;
  EXPECT_EQ(factory->CreateInstance(kTestInterfaceId, &out), kEFail);
  EXPECT_EQ(out, nullptr);
  out = &out;
  // Initialize would fail here too, so kFwNoInterface shows that the interface is queried before
  // Initialize runs.
  EXPECT_EQ(factory->CreateInstance(kBaseInterfaceIdAlt, &out), kFwNoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(factory->CreateInstance(kTestInterfaceId, nullptr), kFwInvalidArgument);
  EXPECT_EQ(LiveObjectCount(), before);
}

}  // namespace
}  // namespace vela
