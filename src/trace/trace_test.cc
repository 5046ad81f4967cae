#include "trace/trace.h"

#include <gtest/gtest.h>

#include <vector>

#include "trace/exception.h"
#include "trace/message_ids.h"

namespace vela::trace {
namespace {

// Captures what the provider sends while a test runs.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterProvider();
    SetCaptureSink([this](const Message& m) { messages.push_back(m); });
  }
  void TearDown() override {
    SetCaptureSink(nullptr);
    ControlBuffer off;
    ControlCallback(kRequestDisable, &off);
    UnregisterProvider();
  }
  void Enable(uint8_t level, uint32_t flags) {
    ControlBuffer b;
    b.logger = 7;
    b.level = level;
    b.flags = flags;
    ASSERT_EQ(ControlCallback(kRequestEnable, &b), 0u);
    EXPECT_EQ(b.returnedSize, 0u);
  }
  void EmitAllLevels() {
    Error(ids::kHandler, 1);
    Warning(ids::kHandler, 2);
    Info(ids::kHandler, 3);
  }
  std::vector<Message> messages;
};

TEST_F(TraceTest, EnableTestHonoursRegistrationFlagAndLevel) {
  struct Case {
    uint8_t level;
    uint32_t flags;
    size_t written;
  } cases[] = {{3, 1, 2}, {4, 1, 3}, {4, 0, 0}, {2, 1, 1}, {4, 2, 0}, {0, 1, 0}};
  for (const Case& c : cases) {
    messages.clear();
    Enable(c.level, c.flags);
    EmitAllLevels();
    EXPECT_EQ(messages.size(), c.written) << "level " << int(c.level) << " flags " << c.flags;
  }
  Enable(4, 1);
  UnregisterProvider();
  messages.clear();
  EmitAllLevels();
  EXPECT_TRUE(messages.empty());
}

TEST_F(TraceTest, ControlRequestsOtherThanEnableAndDisableChangeNothing) {
  Enable(3, 1);
  ControlBuffer b;
  b.level = 9;
  b.flags = 0;
  b.returnedSize = 55;
  EXPECT_EQ(ControlCallback(6, &b), kErrorInvalidParameter);
  EXPECT_EQ(b.returnedSize, 0u);
  EXPECT_EQ(Provider().level, 3);
  EXPECT_EQ(Provider().flags, 1u);
  EXPECT_EQ(Provider().logger, 7u);
  EXPECT_EQ(ControlCallback(kRequestDisable, &b), 0u);
  EXPECT_EQ(Provider().level, 0);
  EXPECT_EQ(Provider().flags, 0u);
  EXPECT_EQ(Provider().logger, 0u);
}

TEST_F(TraceTest, ArgumentsAreEncodedInOrder) {
  Enable(4, 1);
  const char16_t* nothing = nullptr;
  Info(ids::kCompiler, 42, int32_t{-2}, uint64_t{0x0102030405060708}, 1.5, nothing,
       std::u16string(), u"ab");
  ASSERT_EQ(messages.size(), 1u);
  const Message& m = messages[0];
  EXPECT_EQ(m.number, 42);
  EXPECT_EQ(m.options, 0x2Bu);
  EXPECT_EQ(m.messageId, ids::kCompiler);
  std::vector<uint8_t> expected = {0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1,
                                   0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
  for (char16_t c : std::u16string(u"NULL")) expected.insert(expected.end(), {uint8_t(c), 0});
  expected.insert(expected.end(), {0, 0});
  for (char16_t c : std::u16string(u"<NULL>")) expected.insert(expected.end(), {uint8_t(c), 0});
  expected.insert(expected.end(), {0, 0});
  expected.insert(expected.end(), {'a', 0, 'b', 0, 0, 0});
  EXPECT_EQ(m.bytes, expected);
}

TEST_F(TraceTest, CaughtResultCodeExceptionFillsTheRecord) {
  Enable(4, 1);
  ExceptionRecord record;
  bool completed = CatchExceptions(&record, u"VelaKupeHandler", CatchSet::kBasic,
                                   [] { ThrowResultCode(kThrowOutOfMemory); });
  EXPECT_FALSE(completed);
  EXPECT_EQ(record.kind(), 21u);
  EXPECT_EQ(record.name(), u"CAtlException");
  ASSERT_TRUE(record.codeText().has_value());
  EXPECT_EQ(*record.codeText(), u"0x8007000E");
  EXPECT_FALSE(record.HasMessage());
  EXPECT_EQ(record.sourceFile(), u"VelaKupeHandler");
  EXPECT_GT(record.line(), 0u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, Level::kError);
  EXPECT_EQ(messages[0].messageId, ids::kExceptionReport);
  EXPECT_EQ(messages[0].number, 12);
  ASSERT_EQ(messages[0].arguments.size(), 2u);
  EXPECT_EQ(std::get<std::u16string>(messages[0].arguments[0]), record.SummaryText());
  EXPECT_EQ(std::get<std::u16string>(messages[0].arguments[1]), record.DetailText());
}

TEST_F(TraceTest, CatchSetsDecideWhichKindsStop) {
  struct Case {
    CatchSet set;
    int which;
    uint32_t kind;
    const char16_t* name;
  } cases[] = {
      {CatchSet::kBasic, 0, 19, u"std::bad_alloc"},
      {CatchSet::kDatabase, 1, 16, u"std::bad_exception"},
      {CatchSet::kDatabase, 2, 15, u"std::exception"},
  };
  for (const Case& c : cases) {
    ExceptionRecord record;
    EXPECT_FALSE(CatchExceptions(&record, u"Includes\\MemoryFile", c.set, [&] {
      if (c.which == 0) throw std::bad_alloc();
      if (c.which == 1) throw std::bad_exception();
      throw std::runtime_error("broken");
    }));
    EXPECT_EQ(record.kind(), c.kind);
    EXPECT_EQ(record.name(), c.name);
    EXPECT_TRUE(record.HasMessage());
  }
  ExceptionRecord record;
  EXPECT_THROW(CatchExceptions(&record, u"VelaKupeHandler", CatchSet::kBasic,
                               [] { throw std::runtime_error("not stopped here"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace vela::trace
