// Test helper: the update engine's session callback, recording every call
// it is given. Each operation answers with the result set for it (0 unless
// changed). Reference-counted like the engine's object: create with New and
// hold it in a RefPtr (Adopt).
#ifndef VELA_TESTING_RECORDING_SESSION_CALLBACK_H_
#define VELA_TESTING_RECORDING_SESSION_CALLBACK_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vela/session.h"

namespace vela::testing {

class RecordingSessionCallback final : public ISessionCallback {
 public:
  struct Call {
    std::string operation;  // "SetProductValue", "SetItemCode" or "NotifyItem"
    uint32_t sessionNumber = 0;
    std::u16string text;      // product identifier or item
    std::u16string valueName;  // SetProductValue only
    uint64_t value = 0;        // the value, or the item code
  };

  // With one reference for the caller.
  static RecordingSessionCallback* New() {
    auto* callback = new RecordingSessionCallback();
    callback->AddRef();
    return callback;
  }

  Result QueryInterface(const Guid& iid, void** out) override {
    if (out == nullptr) return kFwInvalidArgument;
    if (iid == kSessionCallbackInterfaceId || iid == kBaseInterfaceId) {
      *out = static_cast<ISessionCallback*>(this);
      AddRef();
      return kFwSuccess;
    }
    *out = nullptr;
    return kFwNoInterface;
  }
  uint64_t AddRef() override { return ++refs_; }
  uint64_t Release() override {
    const uint64_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  Result SetProductValue(uint32_t sessionNumber, const char16_t* productId, const char16_t* valueName,
                         uint64_t value) override {
    calls.push_back({"SetProductValue", sessionNumber, Text(productId), Text(valueName), value});
    return setProductValueResult;
  }
  Result SetItemCode(uint32_t sessionNumber, const char16_t* item, uint32_t code) override {
    calls.push_back({"SetItemCode", sessionNumber, Text(item), u"", code});
    return setItemCodeResult;
  }
  Result NotifyItem(uint32_t sessionNumber, const char16_t* item) override {
    calls.push_back({"NotifyItem", sessionNumber, Text(item), u"", 0});
    return notifyItemResult;
  }
  // Never called by the library: a call shows up as an operation "Reserved".
  Result Reserved1() override { return Reserved(); }
  Result Reserved2() override { return Reserved(); }
  Result Reserved3() override { return Reserved(); }
  Result Reserved4() override { return Reserved(); }
  Result Reserved5() override { return Reserved(); }

  // The calls of one operation, in order.
  std::vector<Call> CallsOf(const std::string& operation) const {
    std::vector<Call> found;
    for (const Call& call : calls) {
      if (call.operation == operation) found.push_back(call);
    }
    return found;
  }
  uint64_t references() const { return refs_.load(); }

  std::vector<Call> calls;
  Result setProductValueResult = kOk;
  Result setItemCodeResult = kOk;
  Result notifyItemResult = kOk;

 private:
  RecordingSessionCallback() = default;
  ~RecordingSessionCallback() = default;
  static std::u16string Text(const char16_t* text) { return text == nullptr ? u"<null>" : text; }
  Result Reserved() {
    calls.push_back({"Reserved", 0, u"", u"", 0});
    return kENotImpl;
  }

  std::atomic<uint64_t> refs_{0};
};

}  // namespace vela::testing

#endif  // VELA_TESTING_RECORDING_SESSION_CALLBACK_H_
