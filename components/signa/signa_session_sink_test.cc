// SgKpCbk.so loaded for real from the build's module folder (through the
// trust verifier), recording into the event journal of a temporary state
// directory; the events are the framework's own value containers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "component/component_files.h"
#include "component/component_module.h"
#include "component/framework_client.h"
#include "component/ref_ptr.h"
#include "testing/test_util.h"
#include "vela/events.h"
#include "vela/session.h"
#include "vela/signa.h"
#include "vela/value_bag.h"

namespace vela {
namespace {

using testing::ScopedEnv;

// Members are built in declaration order and destroyed in reverse, so the state directory and
// VELA_STATE_DIR are in place before the module is loaded, and the sink goes before the module
// whose code it runs.
class SignaSessionSinkTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: framework, then module, then object. A fatal failure here
  // keeps the test body from running, so the tests use sink_ without checking it again.
  void SetUp() override {
    ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir();
    ASSERT_EQ(LoadComponentFile(&module_, kSignaSessionSinkFile), kFwSuccess);
    ASSERT_EQ(module_.CreateObject(kSignaSessionSinkClassId, kSessionEventSinkId, sink_.PutVoid()), kFwSuccess);
    ASSERT_TRUE(sink_);
  }
  // The last test has already emptied sink_, so this must also work on an empty pointer.
  void TearDown() override { sink_.Reset(); }

  // Reads the journal afresh on each call and parses every line by itself, so a record broken over
  // two lines, or a blank line, throws and fails the test.
  std::vector<nlohmann::json> JournalLines() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(testing::ReadFile(state_.Join(kEventJournalName)));
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  testing::TempDir state_;
  ScopedEnv stateEnv_{"VELA_STATE_DIR", state_.path()};
  TrustedComponentModule module_;
  RefPtr<ISessionEventSink> sink_;
};

TEST_F(SignaSessionSinkTest, EachForwardedCallIsOneJournalLine) {
  RefPtr<IValueBag> event = CreateValueBag();
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->SetNumber(kSessionNumberKey, 7));
  ASSERT_TRUE(event->SetString(kComponentIdKey, u"WebProtectionDefs"));
  // A bag inside a bag: its number key 2 is expected in the journal as the nested member "2".
  RefPtr<IValueBag> items = CreateValueBag();
  ASSERT_TRUE(items->SetString(2, u"item two"));
  ASSERT_TRUE(event->SetObject(kSessionItemsKey, items.get()));

  EXPECT_EQ(sink_->OnEvent(kEventPreUpdate, event.get()), kOk);
  EXPECT_EQ(sink_->OnEvent(kEventComponentSync, nullptr), kOk);
  EXPECT_EQ(sink_->OnEvent(-3, nullptr), kOk);
  EXPECT_EQ(sink_->Cancel(), kOk);

  const auto lines = JournalLines();
  // Fatal, because the checks below index up to lines[3].
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_EQ(line["source"], "SgKpCbk");
    EXPECT_EQ(line["type"], "{73D8F7DB-5990-4EDF-945E-53047F1A8230}");
  }
  EXPECT_EQ(lines[0]["call"], "OnEvent");
  EXPECT_EQ(lines[0]["code"], kEventPreUpdate);
  EXPECT_EQ(lines[0]["values"][std::to_string(kSessionNumberKey)], 7);
  EXPECT_EQ(lines[0]["values"][std::to_string(kComponentIdKey)], "WebProtectionDefs");
  EXPECT_EQ(lines[0]["values"][std::to_string(kSessionItemsKey)]["2"], "item two");
  EXPECT_EQ(lines[1]["code"], kEventComponentSync);
  // A null bag is recorded as an empty object, not as null or a missing member.
  EXPECT_EQ(lines[1]["values"], nlohmann::json::object());
  EXPECT_EQ(lines[2]["code"], -3);
  EXPECT_EQ(lines[3]["call"], "Cancel");
  EXPECT_FALSE(lines[3].contains("code"));
}

TEST_F(SignaSessionSinkTest, AJournalThatCannotBeWrittenDoesNotFailTheSession) {
  // A regular file stands where the path needs a directory, so "file/state" cannot be created
  // beneath it.
  testing::WriteFile(state_.Join("file"), "");
  ScopedEnv blocked("VELA_STATE_DIR", state_.Join("file/state"));
  EXPECT_EQ(sink_->OnEvent(kEventPostSession, nullptr), kOk);
  EXPECT_EQ(sink_->Cancel(), kOk);
}

TEST_F(SignaSessionSinkTest, TheSinkAnswersOnlyItsInterfaceAndIsCounted) {
  EXPECT_EQ(module_.ObjectCount(), 1u);
  // Starts as a non-null pointer, so the null check below proves that the refused query cleared
  // it.
  void* out = &out;
  EXPECT_EQ(sink_->QueryInterface(kSignaClassId, &out), kFwNoInterface);
  EXPECT_EQ(out, nullptr);
  RefPtr<ISessionEventSink> again;
  EXPECT_EQ(sink_->QueryInterface(kBaseInterfaceId, again.PutVoid()), kFwSuccess);
  // Both references must go before the count can fall to 0: this one came from QueryInterface, the
  // other from CreateObject.
  again.Reset();
  sink_.Reset();
  EXPECT_EQ(module_.ObjectCount(), 0u);
}

}  // namespace
}  // namespace vela
