// The global event client against the real bkGLog.so, created through the
// framework's module loader from the installation directory, writing into
// the event journal of a temporary state directory.
#include "handler/global_event_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "component/component_files.h"
#include "component/framework_client.h"
#include "testing/test_util.h"
#include "testing/trace_capture.h"
#include "trace/message_ids.h"
#include "vela/events.h"

namespace vela {
namespace {

using trace::Level;

class GlobalEventClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir(); }

  // The numbers of the client's error traces, in order.
  std::vector<uint16_t> ClientErrors() const {
    std::vector<uint16_t> numbers;
    for (const trace::Message& m : traces_.messages) {
      const bool clientError = m.messageId == trace::ids::kGlobalEventClient && m.level == Level::kError;
      if (clientError) numbers.push_back(m.number);
    }
    return numbers;
  }

  std::string JournalPath() const { return stateDir_.Join(kEventJournalName); }

  testing::TempDir stateDir_;
  testing::ScopedEnv stateEnv_{"VELA_STATE_DIR", stateDir_.path()};
  testing::TraceCapture traces_;
};

TEST_F(GlobalEventClientTest, SendsOneJournalLineOfItsEventType) {
  RefPtr<IValueBag> data = CreateValueBag();
  ASSERT_TRUE(data) << "the framework creates no value containers";
  ASSERT_TRUE(data->SetNumber(3, 9));

  GlobalEventClient client;
  EXPECT_EQ(client.Create(kConfigurationChangedEventId), kFwSuccess);
  EXPECT_EQ(client.Send(data.get()), kFwSuccess);
  EXPECT_TRUE(ClientErrors().empty());
  const std::string journal = testing::ReadFile(JournalPath());
  EXPECT_NE(journal.find(R"("type":"{CA3F2A90-5A72-403F-8037-74C460AFF1C3}")"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"("data":{"3":9})"), std::string::npos) << journal;
}

TEST_F(GlobalEventClientTest, SendsNothingUnlessReady) {
  RefPtr<IValueBag> data = CreateValueBag();
  ASSERT_TRUE(data);
  // Never created: no provider to ask.
  GlobalEventClient unmade;
  EXPECT_EQ(unmade.Send(data.get()), kEUnexpected);
  EXPECT_EQ(ClientErrors(), std::vector<uint16_t>({22, 17}));

  // The journal has nowhere to go: a file takes the place of a directory.
  GlobalEventClient client;
  ASSERT_TRUE(Succeeded(client.Create(kDefinitionsVersionEventId)));
  testing::WriteFile(stateDir_.Join("file"), "x");
  testing::ScopedEnv noState("VELA_STATE_DIR", stateDir_.Join("file/state"));
  traces_.messages.clear();
  EXPECT_EQ(client.Send(data.get()), kEUnexpected);
  EXPECT_EQ(ClientErrors(), std::vector<uint16_t>({17}));
  EXPECT_FALSE(std::filesystem::exists(JournalPath()));
}

TEST_F(GlobalEventClientTest, MissingComponentIsTracedAndReported) {
  testing::TempDir emptyFramework;
  testing::ScopedEnv framework("VELA_FRAMEWORK_DIR", emptyFramework.path());
  GlobalEventClient client;
  EXPECT_EQ(client.Create(kDefinitionsVersionEventId), kEOutOfMemory);
  const auto noProvider = traces_.Find(trace::ids::kGlobalEventClient, 10, Level::kError);
  ASSERT_EQ(noProvider.size(), 1u);
  EXPECT_EQ(noProvider[0].arguments.at(0), trace::Argument(0x8007000Eu));

  // The error report names the loader's own failure and this library's file.
  void* none = nullptr;
  const Result failing = CreateFrameworkComponent(kGlobalEventClientFile, kEventClientProviderClassId,
                                                  kEventClientProviderInterfaceId, &none);
  ASSERT_TRUE(Failed(failing));
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failing));
  std::istringstream reports(testing::ReadFile(stateDir_.Join("error_reports.jsonl")));
  std::string line;
  ASSERT_TRUE(std::getline(reports, line));
  const nlohmann::json report = nlohmann::json::parse(line);
  EXPECT_EQ(report["code"], code);
  EXPECT_NE(report["module"].get<std::string>().find("global_event_client_test"), std::string::npos) << line;
  EXPECT_FALSE(std::getline(reports, line));
  // Nothing to send through.
  EXPECT_EQ(client.Send(nullptr), kEUnexpected);
}

}  // namespace
}  // namespace vela
