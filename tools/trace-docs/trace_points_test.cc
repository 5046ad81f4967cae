/*
 * Builds a small source tree in a temporary directory and runs the real scanner and renderer over
 * it, comparing the points, problems and Markdown with expected values. The fixture's constructor
 * writes the common files. One test then reads them as they stand, and the other adds a faulty
 * file per case and scans again. Module names and short texts come from the trace catalogue linked
 * into the test, not from the tree, so a change of wording there can fail these tests.
 */
#include "trace_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "testing/test_util.h"

namespace vela::tracedocs {
namespace {

namespace fs = std::filesystem;

// A small source tree with a numbering header and the ways its constants
// are written and used.
class TracePointsTest : public ::testing::Test {
 protected:
  TracePointsTest() {
    Write("src/trace/message_ids.h",
          "inline constexpr Guid kHandler = MakeGuid(\"BDC5E9E9-E506-5404-7A03-BAEEB1593819\");\n"
          "inline constexpr Guid kDataHandler = MakeGuid(\"5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E01\");\n"
          "inline constexpr Guid kStranger = MakeGuid(\"00000000-1111-2222-3333-444444444444\");\n");
    // Named by the calls, through an alias of the identifier.
    Write("src/d/install.cc",
          "const Guid& kId = trace::ids::kDataHandler;\n"
          "constexpr uint16_t kStart = 40;  // information (sourceDir, dataDir)\n"
          "constexpr uint16_t kCompileFailed = 46;  // error (error text)\n"
          "void F() {\n  trace::Info(kId, kStart, a, b);\n  trace::Error(kId,\n      kCompileFailed, t);\n}\n");
    // A header whose constants its sibling passes on as a variable.
    Write("src/d/temp.h",
          "constexpr uint16_t kCompiled = 47;  // information (temporary path)\n"
          "constexpr uint16_t kDoesNotLoad = 53;\n");
    // The call passes a variable, so it names neither constant of temp.h. Both get their module
    // from the single identifier this sibling refers to, and kDoesNotLoad, having no comment, also
    // takes the level "error" from here.
    Write("src/d/temp.cc", "void G(uint16_t number) { trace::Error(trace::ids::kDataHandler, number, x); }\n");
    // A numbering header of its own, used qualified through a namespace alias.
    Write("src/h/h_trace.h", "namespace h_trace {\ninline constexpr uint16_t kUnpackStart = 114;\n}\n");
    // Reaching kUnpackStart takes three steps: the include path without "src/" makes this file a
    // reader, ht resolves to the scope h_trace, and Id() resolves to kHandler.
    Write("src/h/user.cc",
          "#include \"h/h_trace.h\"\nnamespace ht = h_trace;\n"
          "const Guid& Id() { return trace::ids::kHandler; }\n"
          "void H() { trace::Info(Id(), ht::kUnpackStart); }\n");
    // Tests are not read.
    Write("src/h/user_test.cc", "constexpr uint16_t kInTest = 9; void T() { trace::Error(ids::kHandler, kInTest); }\n");
  }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(dir_.Join(path)).parent_path());
    testing::WriteFile(dir_.Join(path), text);
  }

  // The result points into `scan`, so it must not outlive it.
  const TracePoint* Find(const Scan& scan, const std::string& constant) {
    auto it = std::find_if(scan.points.begin(), scan.points.end(),
                           [&](const TracePoint& p) { return p.constant == constant; });
    return it == scan.points.end() ? nullptr : &*it;
  }

  bool HasProblem(const Scan& scan, const std::string& part) {
    return std::any_of(scan.problems.begin(), scan.problems.end(),
                       [&](const std::string& p) { return p.find(part) != std::string::npos; });
  }

  // GoogleTest constructs a new fixture for each test, so files added by one test never reach
  // another.
  testing::TempDir dir_;
};

TEST_F(TracePointsTest, ModuleLevelAndNotesComeFromCallsAndComments) {
  const Scan scan = ScanSourceTree(dir_.path());
  struct Case {
    const char* constant;
    const char* module;
    uint16_t number;
    const char* level;
    const char* notes;
  } cases[] = {
      {"kStart", "WAXDataHandler", 40, "info", "(sourceDir, dataDir)"},
      {"kCompileFailed", "WAXDataHandler", 46, "error", "(error text)"},
      {"kCompiled", "WAXDataHandler", 47, "info", "(temporary path)"},  // the comment's level
      {"kDoesNotLoad", "WAXDataHandler", 53, "error", ""},              // the variable call's level
      {"kUnpackStart", "VelaKupeHandler", 114, "info", ""},
  };
  for (const Case& c : cases) {
    const TracePoint* p = Find(scan, c.constant);
    ASSERT_NE(p, nullptr) << c.constant;
    EXPECT_EQ(p->module, c.module) << c.constant;
    EXPECT_EQ(p->number, c.number) << c.constant;
    EXPECT_EQ(p->level, c.level) << c.constant;
    EXPECT_EQ(p->notes, c.notes) << c.constant;
  }
  EXPECT_EQ(Find(scan, "kInTest"), nullptr);
  EXPECT_TRUE(HasProblem(scan, "kStranger {00000000-1111-2222-3333-444444444444} has no name")) << scan.problems[0];

  const std::string markdown = RenderMarkdown(scan);
  EXPECT_EQ(markdown.find(kGeneratedMarker), 0u);
  // The row joins the notes from install.cc with the catalogue's text for number 40.
  EXPECT_NE(markdown.find("| 40 | info | `kStart` | (sourceDir, dataDir) | install of the rules database starts |"),
            std::string::npos)
      << markdown;
}

TEST_F(TracePointsTest, WhatCannotBeToldOrIsMissingIsAProblem) {
  struct Case {
    const char* file;
    const char* text;
    const char* problem;
  } cases[] = {
      {"src/x/two.cc", "// ids::kHandler and ids::kDataHandler\nconstexpr uint16_t kLost = 5;\n",
       "the module of kLost cannot be told"},
      {"src/x/twice.cc", "// ids::kDataHandler\nconstexpr uint16_t kTwice = 40;  // information\n",
       "WAXDataHandler #40: both kStart (src/d/install.cc) and kTwice (src/x/twice.cc)"},
      {"src/x/silent.cc", "// ids::kDataHandler\nconstexpr uint16_t kSilent = 999;  // error\n",
       "WAXDataHandler #999 (kSilent, src/x/silent.cc): error without a short text"},
  };
  // Identifiers count even inside comments, which is how these files get their modules: two leave
  // kLost undecided, one settles kTwice and kSilent. Files are scanned in path order, so the
  // duplicate message names src/d/install.cc before src/x/twice.cc.
  for (const Case& c : cases) {
    Write(c.file, c.text);
    const Scan scan = ScanSourceTree(dir_.path());
    EXPECT_TRUE(HasProblem(scan, c.problem)) << c.problem;
    // Removing the file keeps each case's scan to the common tree plus one faulty file.
    fs::remove(dir_.Join(c.file));
  }
}

}  // namespace
}  // namespace vela::tracedocs
