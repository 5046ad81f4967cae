// OnFormDataEvent and GetSessionString with the framework's real value
// containers (bkLib.so), real files under a temporary "%APPDATA%", and the
// engine's session callback played by a recording one.
#include "datahandler/form_data.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "gtest/gtest.h"
#include "platform/file.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "testing/recording_session_callback.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "trace/message_ids.h"
#include "vela/session.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
namespace ft = form_data_trace;
using testing::RecordingSessionCallback;
using testing::TraceCapture;

// An arbitrary number: Event stores it under kSessionNumberKey, and the version report must hand
// the same number back to the callback.
constexpr uint32_t kSessionNumber = 4711;
const Guid& kId = trace::ids::kFormData;

std::u16string Wide(const std::string& narrow) { return platform::Utf8ToUtf16(narrow); }

// Form data whose version field (bytes 20 to 27) holds `version` as stored.
std::string FormDataWithVersion(const std::string& versionBytes) {
  // Twenty filler bytes take offsets 0 to 19, so the first version byte lands at
  // kFormDataVersionOffset. The tail makes the file go on past the field, so a read that took too
  // many bytes would pick up letters.
  return std::string(20, 'h') + versionBytes + "tail of the form data";
}

// An absent number comes back as nullopt and a stored 0 as a filled optional. EXPECT_FALSE on the
// result therefore checks that nothing is stored under the key, not that the value is zero.
std::optional<uint32_t> NumberAt(IValueBag* event, uint32_t key) {
  uint32_t value = 0;
  if (!event->GetNumber(key, &value)) return std::nullopt;
  return value;
}

// A container of the test's own in front of a real one: it reports its own
// length for one key, and can throw from GetString.
class LyingBag final : public IValueBag {
 public:
  explicit LyingBag(RefPtr<IValueBag> real) : real_(std::move(real)) {}
  ~LyingBag() = default;

  // Replaces the length for this one key; a second call drops the first lie. GetString still goes
  // to the real container, so a test can pair a wrong length with a genuine text.
  void LieAbout(uint32_t key, int64_t length) {
    lieKey_ = key;
    lieLength_ = length;
  }
  // Affects GetString alone. GetStringLength keeps working, so the exception strikes at the copy,
  // after the length has been asked for.
  void ThrowFromGetString() { throws_ = true; }

  // Answered by the real container, so neither the false length nor the exception applies to an
  // interface obtained this way.
  Result QueryInterface(const Guid& iid, void** out) override { return real_->QueryInterface(iid, out); }
  // The references are not counted: the tests hold this object as a local variable, so its scope
  // ends its life and Release must not delete it.
  uint64_t AddRef() override { return 1; }
  uint64_t Release() override { return 1; }
  uint32_t GetCount() override { return real_->GetCount(); }
  bool HasValue(uint32_t key) override { return real_->HasValue(key); }
  bool GetStringLength(uint32_t key, int64_t* length) override {
    // The optional is tested before it is read, so without a lie each key falls through to the
    // real container, key 0 included.
    if (lieKey_ && *lieKey_ == key) {
      *length = lieLength_;
      return true;
    }
    return real_->GetStringLength(key, length);
  }
  bool GetObject(uint32_t key, IUnknownBase** out) override { return real_->GetObject(key, out); }
  bool GetString(uint32_t key, char16_t* buffer, uint32_t capacity) override {
    // Thrown before the buffer is touched, as when storage runs out in the middle of a call.
    if (throws_) throw std::bad_alloc();
    return real_->GetString(key, buffer, capacity);
  }
  bool GetNumber(uint32_t key, uint32_t* value) override { return real_->GetNumber(key, value); }
  bool SetObject(uint32_t key, IUnknownBase* object) override { return real_->SetObject(key, object); }
  bool SetString(uint32_t key, const char16_t* text) override { return real_->SetString(key, text); }
  bool SetNumber(uint32_t key, uint32_t value) override { return real_->SetNumber(key, value); }
  bool SetFlag(uint32_t key, uint32_t value) override { return real_->SetFlag(key, value); }

 private:
  RefPtr<IValueBag> real_;
  std::optional<uint32_t> lieKey_;
  int64_t lieLength_ = 0;
  bool throws_ = false;
};

// A temporary "%APPDATA%" with its Vela folder, a session callback and
// session events built as the engine builds them.
class FormDataTest : public ::testing::Test {
 protected:
  // root_ is declared ahead of appData_ and so already exists when its path is put into the
  // variable. The body then derives the other paths from it.
  FormDataTest() : appData_("APPDATA", root_.path()) {
    vela_ = root_.Join("Vela");
    formData_ = platform::JoinPath(vela_, "FormData.dat");
    backup_ = formData_ + ".bak";
    // The folder has to exist before VelaEntries walks it, and it starts empty, so each name found
    // there later was put there by the test or by the code under test.
    fs::create_directory(vela_);
    callback_ = RefPtr<RecordingSessionCallback>::Adopt(RecordingSessionCallback::New());
  }

  // An event of `component` naming `delivered` (when given) as its file.
  RefPtr<IValueBag> Event(const std::u16string& component, const std::string& delivered = "") {
    RefPtr<IValueBag> event = CreateValueBag();
    EXPECT_TRUE(event);
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded by
    // EXPECT_TRUE and the empty pointer handed back before it is dereferenced.
    if (!event) return event;
    EXPECT_TRUE(event->SetObject(kSessionCallbackKey, callback_.get()));
    EXPECT_TRUE(event->SetNumber(kSessionNumberKey, kSessionNumber));
    // An empty component leaves the key out altogether instead of storing an empty text; the
    // recognition test relies on this for its event without a component.
    if (!component.empty()) {
      EXPECT_TRUE(event->SetString(kComponentIdKey, component.c_str()));
    }
    if (!delivered.empty()) {
      EXPECT_TRUE(event->SetString(kDeliveredFileKey, Wide(delivered).c_str()));
    }
    return event;
  }

  // A delivered file with `contents` outside the Vela folder.
  std::string Delivered(const std::string& contents) {
    // The counter gives each call its own name, delivered1.dat, then delivered2.dat, so a second
    // install in one test does not overwrite the first source. The files lie beside the Vela
    // folder and never show up in VelaEntries.
    const std::string path = root_.Join("delivered" + std::to_string(++delivered_) + ".dat");
    testing::WriteFile(path, contents);
    return path;
  }

  // Runs event 12 on a fresh form-data event. The fixture keeps that event in event_, so the plain
  // pointer given out through eventOut stays usable after the return, but only until the next
  // Install replaces it.
  Result Install(const std::string& delivered, bool* handled, IValueBag** eventOut = nullptr,
                 const FormDataHooks& hooks = {}) {
    event_ = Event(kFormDataComponentId, delivered);
    if (eventOut != nullptr) *eventOut = event_.get();
    return OnFormDataEvent(kEventPreUpdate, event_.get(), handled, hooks);
  }

  // Names in the Vela folder.
  std::vector<std::string> VelaEntries() const {
    std::vector<std::string> names;
    // A directory iterator gives its entries in no fixed order, so they are sorted before tests
    // compare them with a literal list.
    for (const auto& entry : fs::directory_iterator(vela_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The order of these two members matters: appData_ is built from root_.path(), and members are
  // built in the order of declaration and destroyed in reverse.
  testing::TempDir root_;
  testing::ScopedEnv appData_;
  std::string vela_, formData_, backup_;
  RefPtr<RecordingSessionCallback> callback_;
  RefPtr<IValueBag> event_;
  int delivered_ = 0;
};

TEST_F(FormDataTest, TheFormDataPathIsTheVelaFolderOfAppData) {
  EXPECT_EQ(FormDataPath(), formData_);
}

TEST_F(FormDataTest, MissingEventOrHandledIsRefused) {
  RefPtr<IValueBag> event = Event(kFormDataComponentId);
  // Starts as true so that the check below proves the refused call wrote false.
  bool handled = true;
  EXPECT_EQ(OnFormDataEvent(kEventPreUpdate, nullptr, &handled), kEInvalidArg);
  EXPECT_FALSE(handled);
  EXPECT_EQ(OnFormDataEvent(kEventPreUpdate, event.get(), nullptr), kEInvalidArg);
  EXPECT_TRUE(VelaEntries().empty());
}

// Which events are the form-data component's: the identifier in any case.
TEST_F(FormDataTest, TheComponentIsRecognisedWhateverTheCase) {
  // The fourth identifier differs from the real one in its last digit only, 8 for 7, so a
  // comparison that stopped short would be caught. The event used is not event 12, which keeps any
  // install out of this test.
  struct Case {
    std::u16string component;  // empty: no key 119
    bool handled;
  } cases[] = {
      {kFormDataComponentId, true},
      {u"{ff3d8359-103b-1175-ad36-d479e4bbe107}", true},
      {u"{Ff3D8359-103b-1175-AD36-d479E4BBE107}", true},
      {u"{FF3D8359-103B-1175-AD36-D479E4BBE108}", false},
      {u"WebProtectionDefs", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(c.component));
    RefPtr<IValueBag> event = Event(c.component);
    // Starts as the opposite of the expected answer, so a call that never writes it fails the
    // check.
    bool handled = !c.handled;
    EXPECT_EQ(OnFormDataEvent(kEventPostUpdate, event.get(), &handled), kOk);
    EXPECT_EQ(handled, c.handled);
    EXPECT_TRUE(VelaEntries().empty());
  }
}

TEST_F(FormDataTest, AnotherComponentsInstallTouchesNoFile) {
  testing::WriteFile(formData_, "old form data");
  RefPtr<IValueBag> event = Event(u"WebProtectionDefs", Delivered("new form data"));
  bool handled = true;
  EXPECT_EQ(OnFormDataEvent(kEventPreUpdate, event.get(), &handled), kOk);
  EXPECT_FALSE(handled);
  EXPECT_EQ(testing::ReadFile(formData_), "old form data");
  // The read-only attribute belongs to the handling of the component's own event 12; another
  // component's event must leave the file writable.
  EXPECT_FALSE(platform::IsReadOnly(formData_));
  EXPECT_EQ(VelaEntries(), std::vector<std::string>{"FormData.dat"});
  EXPECT_FALSE(NumberAt(event.get(), kInstallDoneKey));
  EXPECT_FALSE(NumberAt(event.get(), kInstallFailedKey));
}

TEST_F(FormDataTest, TheFirstInstallNeedsNoBackup) {
  IValueBag* event = nullptr;
  bool handled = false;
  const std::string delivered = Delivered("first form data");
  // Set explicitly so that the process's umask has no say in the outcome. The source is 0644 and
  // the installed file is expected to be 0444: the same readers, with the owner's write bit gone.
  fs::permissions(delivered, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  EXPECT_EQ(Install(delivered, &handled, &event), kOk);
  EXPECT_TRUE(handled);
  EXPECT_EQ(testing::ReadFile(formData_), "first form data");
  EXPECT_TRUE(platform::IsReadOnly(formData_));
  // Readable by the product's processes of every user, as delivered.
  EXPECT_EQ(fs::status(formData_).permissions(),
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // With no former file there is nothing to back up, so no ".bak" appears, and the temporary file
  // has become the form data through the rename.
  EXPECT_EQ(VelaEntries(), std::vector<std::string>{"FormData.dat"});
  EXPECT_EQ(NumberAt(event, kInstallDoneKey), kInstallDoneValue);
  EXPECT_FALSE(NumberAt(event, kInstallFailedKey));
}

TEST_F(FormDataTest, ASecondInstallKeepsTheFormerFileAsBackup) {
  bool handled = false;
  ASSERT_EQ(Install(Delivered("first form data"), &handled), kOk);
  // An older backup is planted so that the test shows it being replaced; the backup must end up
  // holding the first form data, not this text.
  testing::WriteFile(backup_, "an older backup");
  IValueBag* event = nullptr;
  TraceCapture capture;
  // The first install left its file read-only, so this one also shows that a read-only destination
  // can be replaced.
  EXPECT_EQ(Install(Delivered("second form data"), &handled, &event), kOk);
  EXPECT_TRUE(handled);
  EXPECT_EQ(testing::ReadFile(formData_), "second form data");
  EXPECT_EQ(testing::ReadFile(backup_), "first form data");
  EXPECT_TRUE(platform::IsReadOnly(formData_));
  EXPECT_EQ(VelaEntries(), (std::vector<std::string>{"FormData.dat", "FormData.dat.bak"}));
  EXPECT_EQ(NumberAt(event, kInstallDoneKey), kInstallDoneValue);
  EXPECT_EQ(capture.Count(kId, ft::kBackedUp), 1u);
  EXPECT_EQ(capture.Count(kId, ft::kInstalled), 1u);
}

TEST_F(FormDataTest, AMissingDeliveredFileFailsTheInstallAndKeepsTheOldFile) {
  // Written directly and so not read-only yet; the attribute checked below must come from the
  // failed install itself.
  testing::WriteFile(formData_, "old form data");
  IValueBag* event = nullptr;
  bool handled = false;
  TraceCapture capture;
  EXPECT_EQ(Install(root_.Join("not-delivered.dat"), &handled, &event), kEFail);
  EXPECT_TRUE(handled);
  EXPECT_EQ(testing::ReadFile(formData_), "old form data");
  EXPECT_TRUE(platform::IsReadOnly(formData_));
  // The backup comes first and is made all the same.
  EXPECT_EQ(testing::ReadFile(backup_), "old form data");
  EXPECT_EQ(VelaEntries(), (std::vector<std::string>{"FormData.dat", "FormData.dat.bak"}));
  EXPECT_EQ(NumberAt(event, kInstallFailedKey), kInstallFailedValue);
  EXPECT_FALSE(NumberAt(event, kInstallDoneKey));
  // One error for each of the two attempts. The pause of kFormDataRetryMs between them makes this
  // test take at least 200 ms.
  EXPECT_EQ(capture.Find(kId, ft::kCopyFailed, trace::Level::kError).size(), 2u);
}

TEST_F(FormDataTest, NoAppDataGivesNoPath) {
  const std::string delivered = Delivered("form data");
  testing::ScopedEnv restore("APPDATA", "");
  // The variable is removed altogether, so "%APPDATA%" cannot be expanded and the install ends
  // before it has a destination.
  platform::UnsetEnv("APPDATA");
  IValueBag* event = nullptr;
  bool handled = false;
  EXPECT_EQ(Install(delivered, &handled, &event), kEPathNotFound);
  EXPECT_TRUE(handled);
  EXPECT_EQ(NumberAt(event, kInstallFailedKey), kInstallFailedValue);
  EXPECT_TRUE(VelaEntries().empty());
}

// The new bytes are complete in a file of their own before the old file is
// given up: a crash or a failure up to the rename leaves the old file.
TEST_F(FormDataTest, TheOldFileStaysWholeUntilTheNewOneIsInPlace) {
  bool handled = false;
  ASSERT_EQ(Install(Delivered("old form data"), &handled), kOk);
  int attempts = 0;
  FormDataHooks hooks;
  // Returning false fails the attempt at the last moment before the rename, when the new bytes are
  // complete and the old file is still in place. The checks inside run once for each attempt.
  hooks.beforeRename = [&](const std::string& tempPath) {
    ++attempts;
    // The temporary file has to be in the destination's own directory, because a rename replaces a
    // file in one step only within one file system.
    EXPECT_EQ(platform::DirName(tempPath), vela_);
    EXPECT_EQ(testing::ReadFile(tempPath), "new form data");
    EXPECT_EQ(testing::ReadFile(formData_), "old form data");
    return false;
  };
  IValueBag* event = nullptr;
  EXPECT_EQ(Install(Delivered("new form data"), &handled, &event, hooks), kEFail);
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(testing::ReadFile(formData_), "old form data");
  EXPECT_TRUE(platform::IsReadOnly(formData_));
  // Two temporary files were made and given up, and neither may remain; the backup stays, since it
  // is made before the copy.
  EXPECT_EQ(VelaEntries(), (std::vector<std::string>{"FormData.dat", "FormData.dat.bak"}));
  EXPECT_EQ(NumberAt(event, kInstallFailedKey), kInstallFailedValue);
}

TEST_F(FormDataTest, ADestinationTakenByADirectoryFailsWithoutLeftovers) {
  // A file cannot be renamed over a directory, so both attempts fail at the destination although
  // the delivered file is good. Neither a backup nor a temporary file may be left.
  fs::create_directory(formData_);
  IValueBag* event = nullptr;
  bool handled = false;
  EXPECT_EQ(Install(Delivered("form data"), &handled, &event), kEFail);
  EXPECT_TRUE(fs::is_directory(formData_));
  EXPECT_EQ(VelaEntries(), std::vector<std::string>{"FormData.dat"});
  EXPECT_EQ(NumberAt(event, kInstallFailedKey), kInstallFailedValue);
}

// An install cut off by a kill leaves its temporary file beside the form
// data; the next install removes such files once they are older than its
// start, and no other file.
TEST_F(FormDataTest, AnInstallRemovesTheTemporaryFilesOfInstallsCutOff) {
  const auto past = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  // Only the first two names have the prefix, a random part and the suffix at the very end. The
  // others each miss one of these: no random part, text after ".tmp", another prefix. They are
  // just as old, so their names alone must save them.
  for (const char* name : {"FormDataAb12Cd.tmp", "FormDataXy34Zw.tmp", "FormData.tmp", "FormDataAb12Cd.tmp.keep",
                           "OtherAb12Cd.tmp"}) {
    testing::WriteFile(vela_ + "/" + name, "left over");
    // Set after the write, which would otherwise stamp the file with the present time. Ten seconds
    // put it clearly before the start of the install.
    fs::last_write_time(vela_ + "/" + name, past);
  }
  // The name fits the pattern of the two files to be removed, so only its recent change time can
  // keep it.
  testing::WriteFile(vela_ + "/FormDataNow123.tmp", "another install, at work");
  TraceCapture capture;
  bool handled = false;
  EXPECT_EQ(Install(Delivered("form data"), &handled), kOk);
  EXPECT_EQ(VelaEntries(), (std::vector<std::string>{"FormData.dat", "FormData.tmp", "FormDataAb12Cd.tmp.keep",
                                                     "FormDataNow123.tmp", "OtherAb12Cd.tmp"}));
  EXPECT_EQ(capture.Find(kId, ft::kStaleRemoved, trace::Level::kInformation).size(), 2u);
  EXPECT_EQ(testing::ReadFile(formData_), "form data");
}

// Event 11 of any component tells the engine the installed version.
TEST_F(FormDataTest, SessionStartReportsTheInstalledVersion) {
  // The first row stores 01 02 03 04 05 06 07 F8, which read little-endian is 0xF807060504030201;
  // clearing the top four bits turns F8 into 08. In the third row the file ends after three
  // version bytes, and the missing upper ones count as zero: AA BB CC gives 0xCCBBAA. A file that
  // ends before offset 20 gives version 0, which is still reported.
  struct Case {
    const char* name;
    std::string contents;
    uint64_t version;
  } cases[] = {
      {"little-endian, top bits cleared", FormDataWithVersion("\x01\x02\x03\x04\x05\x06\x07\xF8"),
       0x0807060504030201ull},
      {"all bits set", FormDataWithVersion(std::string(8, '\xFF')), 0x0FFFFFFFFFFFFFFFull},
      {"ends inside the version", std::string(20, 'h') + "\xAA\xBB\xCC", 0xCCBBAAull},
      {"ends before the version", std::string(10, 'h'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the file of the row before; in the first round there is none, and
    // remove then simply returns false.
    fs::remove(formData_);
    testing::WriteFile(formData_, c.contents);
    // The callback is shared by all rows, so its record is emptied for the count of one call below
    // to concern this row only.
    callback_->calls.clear();
    RefPtr<IValueBag> event = Event(u"WebProtectionDefs");
    bool handled = true;
    EXPECT_EQ(OnFormDataEvent(kEventSessionStart, event.get(), &handled), kOk);
    EXPECT_FALSE(handled);
    const auto calls = callback_->CallsOf("SetProductValue");
    // An assertion, because the checks that follow read calls[0] and must not run on an empty
    // list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sessionNumber, kSessionNumber);
    EXPECT_EQ(calls[0].text, kFormDataComponentId);
    EXPECT_EQ(calls[0].valueName, u"RulesVer");
    EXPECT_EQ(calls[0].value, c.version);
  }
}

TEST_F(FormDataTest, AFailedVersionReportDoesNotFailTheEvent) {
  testing::WriteFile(formData_, FormDataWithVersion("\x01\x00\x00\x00\x00\x00\x00\x00"));
  // The engine refuses the version. The event must still succeed, the refusal showing only as one
  // error trace, and the call is made once, without a second attempt.
  callback_->setProductValueResult = kEFail;
  RefPtr<IValueBag> event = Event(kFormDataComponentId);
  bool handled = false;
  TraceCapture capture;
  EXPECT_EQ(OnFormDataEvent(kEventSessionStart, event.get(), &handled), kOk);
  EXPECT_TRUE(handled);
  EXPECT_EQ(callback_->CallsOf("SetProductValue").size(), 1u);
  EXPECT_EQ(capture.Find(kId, ft::kVersionNotSet, trace::Level::kError).size(), 1u);
}

TEST_F(FormDataTest, NoInstalledFileReportsNoVersion) {
  // This event carries a callback and a session number, so the missing file is the one reason for
  // silence.
  RefPtr<IValueBag> event = Event(u"WebProtectionDefs");
  bool handled = true;
  EXPECT_EQ(OnFormDataEvent(kEventSessionStart, event.get(), &handled), kOk);
  EXPECT_FALSE(handled);
  EXPECT_TRUE(callback_->calls.empty());
  // Nor does an event without a session callback.
  testing::WriteFile(formData_, FormDataWithVersion(std::string(8, '\x01')));
  // The reverse situation: the file is there now, but the event has no callback to tell.
  RefPtr<IValueBag> bare = CreateValueBag();
  ASSERT_TRUE(bare);
  EXPECT_EQ(OnFormDataEvent(kEventSessionStart, bare.get(), &handled), kOk);
  EXPECT_TRUE(callback_->calls.empty());
}

TEST_F(FormDataTest, OnlySessionStartReportsTheVersion) {
  testing::WriteFile(formData_, FormDataWithVersion(std::string(8, '\x01')));
  // The installed file and the callback are both present in each round, so the event code alone
  // holds the report back. The codes are signed constants, hence the cast for the call.
  for (int32_t code : {kEventComponentSync, kEventPostUpdate, kEventPostSession}) {
    RefPtr<IValueBag> event = Event(kFormDataComponentId);
    bool handled = false;
    EXPECT_EQ(OnFormDataEvent(static_cast<uint32_t>(code), event.get(), &handled), kOk);
    EXPECT_TRUE(handled);
  }
  EXPECT_TRUE(callback_->calls.empty());
}

TEST(GetSessionStringTest, CopiesTheTextOrSaysWhyNot) {
  constexpr uint32_t kText = 7;
  constexpr uint32_t kNumber = 8;
  // The stored text has 25 characters. A reported length of 4 leaves too little room, so the
  // container refuses the copy and the result is false; a length of 100 leaves more than enough,
  // and the text is cut at its first zero. With -1 there is no room even for that zero. The
  // lengths -2, 0x7FFFFFFF and 2 to the power 40 return true with nothing copied, so a true result
  // does not by itself mean that the text was written.
  struct Case {
    const char* name;
    std::optional<int64_t> reportedLength;  // the container's own when empty
    uint32_t key;
    bool result;
    std::u16string text;
  } cases[] = {
      {"a text", std::nullopt, kText, true, u"C:/delivered/FormData.dat"},
      {"no value", std::nullopt, 99, false, u"before"},
      {"a number", std::nullopt, kNumber, false, u"before"},
      {"length -1", -1, kText, false, u"before"},
      {"length -2", -2, kText, true, u"before"},
      {"length 0x7FFFFFFF", 0x7FFFFFFF, kText, true, u"before"},
      {"length beyond 32 bits", int64_t{1} << 40, kText, true, u"before"},
      {"a length too short for the text", 4, kText, false, u"before"},
      {"a length longer than the text", 100, kText, true, u"C:/delivered/FormData.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<IValueBag> real = CreateValueBag();
    ASSERT_TRUE(real);
    ASSERT_TRUE(real->SetString(kText, u"C:/delivered/FormData.dat"));
    ASSERT_TRUE(real->SetNumber(kNumber, 5));
    LyingBag bag(real);
    if (c.reportedLength) bag.LieAbout(c.key, *c.reportedLength);
    // A marker that can't be mistaken for the stored text: where a row expects it back, the
    // function must have left the caller's string alone.
    std::u16string text = u"before";
    EXPECT_EQ(GetSessionString(&bag, c.key, &text), c.result);
    EXPECT_EQ(text, c.text);
  }
}

TEST(GetSessionStringTest, RunningOutOfMemoryIsReportedAndFails) {
  RefPtr<IValueBag> real = CreateValueBag();
  ASSERT_TRUE(real);
  ASSERT_TRUE(real->SetString(1, u"text"));
  LyingBag bag(real);
  bag.ThrowFromGetString();
  std::u16string text = u"before";
  TraceCapture capture;
  EXPECT_FALSE(GetSessionString(&bag, 1, &text));
  EXPECT_EQ(text, u"before");
  const auto reports = capture.Find(trace::ids::kExceptionReport, 12, trace::Level::kError);
  ASSERT_EQ(reports.size(), 1u);
  // The text repeats the module name and kSessionStringCatchLine; changing that constant means
  // changing this expectation too.
  EXPECT_EQ(std::get<std::u16string>(reports[0].arguments[0]), u"std::bad_alloc in WAXDataHandler(197)");
  EXPECT_EQ(capture.Find(kId, ft::kSessionString, trace::Level::kWarning).size(), 1u);
}

// A delivered-file path that cannot be read as a text installs nothing and
// says so in the event.
TEST_F(FormDataTest, AnUnreadableDeliveredPathFailsTheInstall) {
  // Written once, before the loop. The second round works on what the first one left: the same
  // contents, now read-only, with a backup beside it.
  testing::WriteFile(formData_, "old form data");
  // For both lengths GetSessionString returns true and leaves the text as it was, so its result
  // does not reveal that no path was read. The install must end in kEFail all the same.
  for (int64_t length : {int64_t{-2}, int64_t{0x7FFFFFFF}}) {
    SCOPED_TRACE(length);
    // The delivered file really exists, so the false length is the only thing that stands in the
    // way of the install.
    LyingBag event(Event(kFormDataComponentId, Delivered("new form data")));
    event.LieAbout(kDeliveredFileKey, length);
    bool handled = false;
    EXPECT_EQ(OnFormDataEvent(kEventPreUpdate, &event, &handled), kEFail);
    EXPECT_TRUE(handled);
    EXPECT_EQ(NumberAt(&event, kInstallFailedKey), kInstallFailedValue);
    EXPECT_EQ(testing::ReadFile(formData_), "old form data");
    EXPECT_TRUE(platform::IsReadOnly(formData_));
  }
  EXPECT_EQ(VelaEntries(), (std::vector<std::string>{"FormData.dat", "FormData.dat.bak"}));
}

}  // namespace
}  // namespace vela
