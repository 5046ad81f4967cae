/*
 * Follows a trace message from the enable test through the encoding of its arguments to the
 * rendered line. The capture tests switch the provider on through the control callback and read
 * what a sink collects in a vector. Most render tests need no provider: they build a message with
 * fixed stamps and compare its text or JSON. The environment test registers with VELA_TRACE set,
 * sends one message of each level and reads the file back. The provider outlives a single test, so
 * both fixtures disable and unregister it at the end.
 */
#include "trace/trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system.h"
#include "testing/test_util.h"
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
    // The sink keeps a pointer to this fixture, so it goes first; a message sent later would write
    // into a destroyed vector. The disable request then puts level, flags and logger back to 0.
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
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(ControlCallback(kRequestEnable, &b), 0u);
    EXPECT_EQ(b.returnedSize, 0u);
  }
  // One message for each level, so the number captured tells how far down the enabled level
  // reaches.
  void EmitAllLevels() {
    Error(ids::kHandler, 1);
    Warning(ids::kHandler, 2);
    Info(ids::kHandler, 3);
  }
  std::vector<Message> messages;
};

TEST_F(TraceTest, EnableTestHonoursRegistrationFlagAndLevel) {
  // Errors pass from level 2, warnings from 3 and information from 4, so {3, 1} writes two of the
  // three messages. Flags 0 and 2 both lack the lowest bit and write nothing at level 4.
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
  // Level 4 with flag 1 lets all three messages through, so the silence below comes from
  // unregistering alone.
  Enable(4, 1);
  UnregisterProvider();
  messages.clear();
  EmitAllLevels();
  EXPECT_TRUE(messages.empty());
}

TEST_F(TraceTest, ControlRequestsOtherThanEnableAndDisableChangeNothing) {
  Enable(3, 1);
  ControlBuffer b;
  // Level and flags differ from the enabled ones, so a refused request that still copied them
  // would show in the checks below.
  b.level = 9;
  b.flags = 0;
  // Not zero at the start, so the 0 expected below must have been written by the callback,
  // although it refuses the request.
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
  // A null pointer and an empty string stay distinguishable: the first is encoded as NULL, the
  // second as <NULL>.
  const char16_t* nothing = nullptr;
  Info(ids::kCompiler, 42, int32_t{-2}, uint64_t{0x0102030405060708}, 1.5, nothing,
       std::u16string(), u"ab");
  ASSERT_EQ(messages.size(), 1u);
  const Message& m = messages[0];
  EXPECT_EQ(m.number, 42);
  EXPECT_EQ(m.options, 0x2Bu);
  EXPECT_EQ(m.messageId, ids::kCompiler);
  // Numbers go low byte first: -2 is FE FF FF FF, and the double 1.5 is 0x3FF8000000000000, hence
  // six zeros before F8 3F. Strings follow as UTF-16 with a two-byte terminator and no length in
  // front; appending a zero byte to each character works because they are all ASCII.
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
  // A result code brings no text of its own, unlike the standard exceptions in the next test.
  EXPECT_FALSE(record.HasMessage());
  EXPECT_EQ(record.sourceFile(), u"VelaKupeHandler");
  EXPECT_GT(record.line(), 0u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, Level::kError);
  EXPECT_EQ(messages[0].messageId, ids::kExceptionReport);
  EXPECT_EQ(messages[0].number, 12);
  ASSERT_EQ(messages[0].arguments.size(), 2u);
  // Both arguments must equal the texts of the caller's record, so the report and the record tell
  // the same story. std::get throws if an argument is not held as a string.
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
      // std::bad_exception derives from std::exception, so this case also shows that the more
      // specific kind is tried first.
      if (c.which == 1) throw std::bad_exception();
      // Recorded as std::exception: the record names the class it was caught as, not the type
      // thrown.
      throw std::runtime_error("broken");
    }));
    EXPECT_EQ(record.kind(), c.kind);
    EXPECT_EQ(record.name(), c.name);
    EXPECT_TRUE(record.HasMessage());
  }
  // The type that kDatabase stops above passes through kBasic to the caller.
  ExceptionRecord record;
  EXPECT_THROW(CatchExceptions(&record, u"VelaKupeHandler", CatchSet::kBasic,
                               [] { throw std::runtime_error("not stopped here"); }),
               std::runtime_error);
}

// A message as Send would stamp it: 2024-06-01T08:15:02.481Z, process 7,
// thread 8.
Message Stamped(Level level, const Guid& id, uint16_t number, std::vector<Argument> arguments) {
  Message m;
  m.level = level;
  m.messageId = id;
  m.number = number;
  m.arguments = std::move(arguments);
  m.timeMs = 1717229702481;
  m.processId = 7;
  m.threadId = 8;
  return m;
}

TEST(RenderTest, ALineNamesTheModuleAndGivesTheShortText) {
  // An id without a module name, so the line shows the id itself in braces.
  constexpr Guid kStranger = MakeGuid("00000000-1111-2222-3333-444444444444");
  // A 32-bit argument is shown as a signed number with its hex form: 0x8000FFFF - 2^32 =
  // -2147418113. Handler message 33 has no catalog text, so its arguments follow the number
  // directly, without a colon. The last case expects a newline and a control character as visible
  // escapes, which keeps a message on one line.
  struct Case {
    Message message;
    const char* line;
  } cases[] = {
      {Stamped(Level::kInformation, ids::kDataHandler, 40, {u"/defs", u"/data"}),
       R"(2024-06-01T08:15:02.481Z 7:8 info WAXDataHandler #40 install of the rules database starts: "/defs" "/data")"},
      {Stamped(Level::kError, ids::kDataHandler, 58, {uint32_t{0x8000FFFF}}),
       "2024-06-01T08:15:02.481Z 7:8 error WAXDataHandler #58 install of the rules database ends: "
       "-2147418113(0x8000ffff)"},
      {Stamped(Level::kInformation, ids::kRuleStatistics, 1, {}),
       "2024-06-01T08:15:02.481Z 7:8 info RuleStatistics #1 rule statistics update starts"},
      {Stamped(Level::kWarning, ids::kHandler, 33, {uint64_t{5}, 2.5}),
       "2024-06-01T08:15:02.481Z 7:8 warning VelaKupeHandler #33 5 2.5"},
      {Stamped(Level::kInformation, kStranger, 3, {u"two\nlines\x01"}),
       R"(2024-06-01T08:15:02.481Z 7:8 info {00000000-1111-2222-3333-444444444444} #3 "two\nlines\x01")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.message.Render(), c.line);
}

// The number of a failed file operation is read as the system's reason; the
// JSON form keeps the number alone, and a number elsewhere stays a number.
TEST(RenderTest, ASystemErrorOfAFileOperationGivesItsText) {
  const Message m = Stamped(Level::kError, ids::kDataHandler, 50,
                            {u"/data/KVDab12.zip", u"/data/qtrw.dat", uint32_t{EISDIR}});
  // The closing parenthesis is left out because the reason goes inside it: on Linux, where EISDIR
  // is 21, the argument starts as 21(0x15 and the text follows after a colon.
  char number[32];
  std::snprintf(number, sizeof number, "%d(0x%x", EISDIR, EISDIR);
  EXPECT_EQ(m.Render(),
            "2024-06-01T08:15:02.481Z 7:8 error WAXDataHandler #50 qtrw.dat could not be replaced by the new "
            "database: \"/data/KVDab12.zip\" \"/data/qtrw.dat\" " +
                std::string(number) + ": " + platform::ErrorText(EISDIR) + ")");
  EXPECT_EQ(nlohmann::json::parse(m.RenderJson())["arguments"][2], EISDIR);
  const Message none = Stamped(Level::kError, ids::kDataHandler, 49, {uint32_t{0}});
  const std::string line = none.Render();
  // The last colon is the one before the number; a reason such as "0(0x0: text)" would bring a
  // later colon and change the substring.
  EXPECT_EQ(line.substr(line.rfind(':')), ": 0(0x0)") << "no reason for no error";
}

TEST(RenderTest, TheJsonFormCarriesTheSame) {
  const Message m = Stamped(Level::kError, ids::kDataHandler, 46,
                            {u"a \"quoted\"\n\\text", uint32_t{0x80004005}, uint64_t{1} << 40, 0.25});
  const std::string line = m.RenderJson();
  // The newline inside the first argument must come out escaped, or one message would take two
  // lines of the file.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const nlohmann::json j = nlohmann::json::parse(line);
  EXPECT_EQ(j["time"], "2024-06-01T08:15:02.481Z");
  EXPECT_EQ(j["process"], 7);
  EXPECT_EQ(j["thread"], 8);
  EXPECT_EQ(j["level"], "error");
  EXPECT_EQ(j["module"], "WAXDataHandler");
  EXPECT_EQ(j["messageId"], GuidToString(ids::kDataHandler));
  EXPECT_EQ(j["number"], 46);
  EXPECT_EQ(j["text"], "the compile failed");
  // Unlike the text form, JSON keeps 0x80004005 unsigned, as 2147500037, and 2^40 comes through
  // without being cut to 32 bits.
  EXPECT_EQ(j["arguments"], nlohmann::json::parse(R"(["a \"quoted\"\n\\text", 2147500037, 1099511627776, 0.25])"));

  // A message without catalog text has no "text" key at all, while "arguments" is present even
  // when empty.
  const nlohmann::json plain = nlohmann::json::parse(Stamped(Level::kInformation, ids::kHandler, 33, {}).RenderJson());
  EXPECT_FALSE(plain.contains("text"));
  EXPECT_EQ(plain["arguments"], nlohmann::json::array());
}

TEST(RenderTest, TimesAreUtcWithMilliseconds) {
  // The last case needs rounding towards the past: -1 ms is second -1 plus 999 ms, whereas plain
  // integer division would give second 0 and -1 ms. The others cover the epoch itself, the leap
  // day of a century year and a time beyond signed 32-bit seconds.
  struct Case {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400999, "2000-02-29T00:00:00.999Z"},
      {4102444799001, "2099-12-31T23:59:59.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    Message m = Stamped(Level::kInformation, ids::kHandler, 33, {});
    m.timeMs = c.ms;
    // The time stamp takes the first 24 characters, from the year to the Z.
    EXPECT_EQ(m.Render().substr(0, 24), c.text) << c.ms;
  }
}

TEST_F(TraceTest, SendStampsTimeProcessAndThread) {
  Enable(4, 1);
  // The two readings bracket the stamp, so no exact time has to be known.
  const int64_t before = platform::WallClockMilliseconds();
  Info(ids::kHandler, 33);
  const int64_t after = platform::WallClockMilliseconds();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_GE(messages[0].timeMs, before);
  EXPECT_LE(messages[0].timeMs, after);
  EXPECT_EQ(messages[0].processId, platform::ProcessId());
  EXPECT_EQ(messages[0].threadId, platform::ThreadId());
}

// VELA_TRACE read at registration, with the default transport.
class EnvironmentTest : public ::testing::Test {
 protected:
  // The body runs before file_ and dir_ are destroyed, so the provider is unregistered while the
  // directory object still exists.
  ~EnvironmentTest() override {
    ControlBuffer off;
    ControlCallback(kRequestDisable, &off);
    UnregisterProvider();
  }
  // Registers with VELA_TRACE set to `setting` ("@" stands for the file),
  // writes one message of each level and returns what the file received.
  std::string Written(const std::string& setting) {
    std::string value = setting;
    if (const size_t at = value.find('@'); at != std::string::npos) value.replace(at, 1, file_);
    {
      // The block ends before the first message is sent: the setting has to take effect during
      // registration.
      testing::ScopedEnv env("VELA_TRACE", value);
      RegisterProvider();
    }
    Error(ids::kDataHandler, 46, u"Missing file Resources.xml");
    Warning(ids::kDataHandler, 56, u"/data/old");
    Info(ids::kDataHandler, 40, u"/defs", u"/data");
    // The file is read only after the provider has been unregistered.
    UnregisterProvider();
    // A setting that enables nothing may leave no file, which counts as empty text.
    std::string text = std::filesystem::exists(file_) ? testing::ReadFile(file_) : "";
    // The cases of a test share one file name, so lines left here would be counted in the next
    // case.
    std::filesystem::remove(file_);
    return text;
  }
  testing::TempDir dir_;
  // Must stay below dir_, since members are initialised in the order of declaration.
  std::string file_ = dir_.Join("trace.txt");
};

TEST_F(EnvironmentTest, TheSettingChoosesLevelFormAndFile) {
  // Of the three messages sent, level 4 keeps all, 3 drops the information and 2 leaves the error.
  // Level 0, a level that is no number and one with trailing characters, as in "4x", write
  // nothing.
  struct Case {
    const char* setting;
    size_t lines;
    bool json;
  } cases[] = {
      {"4:@", 3, false}, {"3:@", 2, false}, {"2:@", 1, false}, {"4:json:@", 3, true},
      {"3:json:@", 2, true}, {"x:@", 0, false}, {"4x:@", 0, false}, {"0:@", 0, false},
  };
  for (const Case& c : cases) {
    const std::string text = Written(c.setting);
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line, so a message cut off before its end would
    // make the count too small.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), c.lines) << c.setting << "\n" << text;
    if (lines.empty()) continue;
    if (c.json) {
      // The error is sent first, so it is the first line at each level that writes anything.
      const nlohmann::json first = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(first["module"], "WAXDataHandler") << c.setting;
      EXPECT_EQ(first["number"], 46) << c.setting;
      EXPECT_EQ(first["arguments"][0], "Missing file Resources.xml") << c.setting;
    } else {
      // The search starts at the blank before the level, since the time, process and thread in
      // front of it change with each run.
      EXPECT_NE(lines[0].find(R"( error WAXDataHandler #46 the compile failed: "Missing file Resources.xml")"),
                std::string::npos)
          << lines[0];
    }
  }
}

}  // namespace
}  // namespace vela::trace
