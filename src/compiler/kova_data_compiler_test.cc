#include "compiler/kova_data_compiler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "compiler/compile_test_util.h"
#include "compiler/rule_counters.h"
#include "component/component_object.h"
#include "component/framework_client.h"
#include "platform/system.h"
#include "platform/unicode.h"
#include "testing/child_process.h"
#include "testing/lock_holder.h"
#include "testing/trace_capture.h"
#include "trace/message_ids.h"
#include "testing/test_util.h"
#include "vela/events.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using compile_test::CopyExamples;
using compile_test::ScopedEnv;

std::u16string Wide(const std::string& text) { return platform::Utf8ToUtf16(text); }
std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

#ifndef _WIN32  // FIFOs, links and devices: kinds of POSIX file systems
// When `path` is a FIFO, opens it for writing, again and again, while it
// lives: a reader that wrongly opened the FIFO then meets its end at once
// instead of blocking the test for ever. Code that never opens it is not
// affected (a writer's open fails while nobody reads).
class FifoWatchdog {
 public:
  explicit FifoWatchdog(std::string path)
      : thread_([this, path = std::move(path)] {
          std::error_code ignored;
          while (!done_ && std::filesystem::is_fifo(path, ignored)) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~FifoWatchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};
#endif  // _WIN32

class KovaDataCompilerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyExamples(sources_.path());
    ASSERT_EQ(compiler_.CreateConfiguration(), kOk);
  }

  bool Compile(const std::string& input, const std::string& name = "qtrw.dat",
               platform::Event* stop = nullptr) {
    const std::u16string in = Wide(input);
    const std::u16string out = Wide(output_.path());
    const std::u16string file = Wide(name);
    return compiler_.Compile(in.c_str(), out.c_str(), file.c_str(), &error_, stop, 0, 20);
  }
  std::string OutputPath(const std::string& name = "qtrw.dat") const { return output_.Join(name); }

  testing::TempDir sources_;
  testing::TempDir output_;
  KovaDataCompiler compiler_;
  std::u16string error_ = u"before";
};

TEST_F(KovaDataCompilerTest, CompilesTheSourcesIntoADatabaseThatLoadsBack) {
  ASSERT_TRUE(Compile(sources_.path())) << Narrow(error_);
  EXPECT_EQ(error_, u"before") << "success leaves the text alone";
  ASSERT_TRUE(fs::exists(OutputPath()));

  uint32_t urls = 0;
  uint32_t hostnames = 0;
  EXPECT_TRUE(compiler_.GetRuleCounts(&urls, &hostnames));
  EXPECT_GT(urls, 0u);
  EXPECT_GT(hostnames, 0u);

  KovaDataCompiler reader;
  ASSERT_EQ(reader.CreateConfiguration(), kOk);
  const std::u16string path = Wide(OutputPath());
  ASSERT_TRUE(reader.Load(path.c_str(), &error_));
  EXPECT_TRUE(reader.configMgr().loaded);
  EXPECT_EQ(reader.configuration()->blockList.urlLocations(),
            compiler_.configuration()->blockList.urlLocations());
  EXPECT_EQ(reader.configuration()->proxyPatterns.keys(), compiler_.configuration()->proxyPatterns.keys());
  EXPECT_EQ(reader.indicators().Count(), compiler_.indicators().Count());
}

TEST_F(KovaDataCompilerTest, SameSourcesGiveTheSameBytes) {
  ASSERT_TRUE(Compile(sources_.path(), "first.dat")) << Narrow(error_);
  KovaDataCompiler second;
  ASSERT_EQ(second.CreateConfiguration(), kOk);
  const std::u16string in = Wide(sources_.path());
  const std::u16string out = Wide(output_.path());
  ASSERT_TRUE(second.Compile(in.c_str(), out.c_str(), u"second.dat", &error_, nullptr, 0, 20));
  const auto first = testing::ReadBytes(OutputPath("first.dat"));
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(first, testing::ReadBytes(OutputPath("second.dat")));
}

// "." is the process's current directory.
TEST_F(KovaDataCompilerTest, DotCompilesTheCurrentDirectory) {
  const fs::path previous = fs::current_path();
  fs::current_path(sources_.path());
  const bool ok = Compile(".");
  fs::current_path(previous);
  EXPECT_TRUE(ok) << Narrow(error_);
  EXPECT_TRUE(fs::exists(OutputPath()));
}

// Refusals before the sources are read: exactly one message each, the
// counters untouched.
TEST_F(KovaDataCompilerTest, RefusesBadArgumentsWithTheirMessages) {
  testing::WriteFile(sources_.Join("plain-file"), "x");
  const std::u16string sources = Wide(sources_.path());
  const std::u16string out = Wide(output_.path());
  const std::u16string missing = Wide(sources_.Join("no-such-dir"));
  const std::u16string file = Wide(sources_.Join("plain-file"));
  struct Case {
    const char16_t* input;
    const char16_t* outputDir;
    const char16_t* outputName;
    std::u16string message;
  };
  const Case cases[] = {
      {nullptr, out.c_str(), u"qtrw.dat", u"Missing or empty input directory"},
      {u"", out.c_str(), u"qtrw.dat", u"Missing or empty input directory"},
      {sources.c_str(), out.c_str(), nullptr, u"Missing or empty output directory"},
      {sources.c_str(), out.c_str(), u"", u"Missing or empty output directory"},
      {sources.c_str(), u"", u"qtrw.dat", u"Missing or empty output directory"},
      {sources.c_str(), nullptr, u"qtrw.dat", u"Missing or empty output directory"},
      {missing.c_str(), out.c_str(), u"qtrw.dat", u"Directory does not exist: " + missing},
      {file.c_str(), out.c_str(), u"qtrw.dat", u"Directory does not exist: " + file},
  };
  UrlRuleCount = 11;
  HostnameRuleCount = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.message));
    std::u16string error = u"earlier text";
    EXPECT_FALSE(compiler_.Compile(c.input, c.outputDir, c.outputName, &error, nullptr, 0, 20));
    EXPECT_EQ(error, c.message);
  }
  EXPECT_EQ(UrlRuleCount, 11u);
  EXPECT_EQ(HostnameRuleCount, 12u);
  EXPECT_TRUE(compiler_.configuration()->pendingIdentifiers.empty());
}

TEST_F(KovaDataCompilerTest, NamesTheFirstMissingSource) {
  for (const std::string& name : compile_test::RuleSourceNames()) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    CopyExamples(dir.path());
    fs::remove(dir.Join(name));
    testing::WriteFile(OutputPath(), "old database");
    EXPECT_FALSE(Compile(dir.path()));
    EXPECT_EQ(error_, Wide("Missing file " + name));
    EXPECT_EQ(testing::ReadFile(OutputPath()), "old database") << "a refusal deletes nothing";
  }
  fs::remove(sources_.Join("Identifiers.xml"));
  fs::remove(sources_.Join("Indicators.xml"));
  EXPECT_FALSE(Compile(sources_.path()));
  EXPECT_EQ(error_, u"Missing file Identifiers.xml");
}

// The old file goes before the sources are read, whatever happens then; a
// failed compile puts the counters of the last good compile back.
TEST_F(KovaDataCompilerTest, FailedCompileDeletesTheOldFileAndRestoresTheCounters) {
  ASSERT_TRUE(Compile(sources_.path())) << Narrow(error_);
  uint32_t urls = 0;
  uint32_t hostnames = 0;
  compiler_.GetRuleCounts(&urls, &hostnames);

  struct Case {
    const char* what;
    bool unreadableSource;
    bool stopped;
  };
  for (const Case& c : {Case{"unreadable source", true, false}, Case{"stopped", false, true}}) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    CopyExamples(dir.path());
    // TrustedDomains.xml is a file that exists but cannot be read.
    const std::string unreadable = dir.Join("TrustedDomains.xml");
    SetSourceReadFaultForTesting([&](const std::string& path) {
      return c.unreadableSource && path == unreadable ? EACCES : 0;
    });
    platform::Event stop;
    if (c.stopped) stop.Signal();
    testing::WriteFile(OutputPath("old.dat"), "old database");
    KovaDataCompiler failing;
    ASSERT_EQ(failing.CreateConfiguration(), kOk);
    const std::u16string in = Wide(dir.path());
    const std::u16string out = Wide(output_.path());
    std::u16string error = u"kept";
    EXPECT_FALSE(failing.Compile(in.c_str(), out.c_str(), u"old.dat", &error, &stop, 0, 20));
    SetSourceReadFaultForTesting(nullptr);
    if (c.unreadableSource) {
      EXPECT_EQ(error, Wide("The rule source " + unreadable + " could not be read: it cannot be opened (" +
                            platform::ErrorText(EACCES) + ")"));
    } else {
      EXPECT_EQ(error, Wide("The compile was stopped before " + dir.Join("Identifiers.xml") + " was read"));
    }
    EXPECT_FALSE(fs::exists(OutputPath("old.dat")));
    uint32_t afterUrls = 0;
    uint32_t afterHostnames = 0;
    EXPECT_TRUE(failing.GetRuleCounts(&afterUrls, &afterHostnames));
    EXPECT_EQ(afterUrls, urls);
    EXPECT_EQ(afterHostnames, hostnames);
  }
}

#ifndef _WIN32  // FIFOs, links and devices: kinds of POSIX file systems
// A rule source is a regular file or a link to one. Anything else is refused
// before the sources are read, saying what it is, and deletes nothing; a
// FIFO or a device is never opened, so the compile cannot hang on it.
TEST_F(KovaDataCompilerTest, SourcesThatAreNotFilesAreRefusedSayingWhatTheyAre) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string kind;  // completes "<path> is not a file: it is ..."
  };
  const Case cases[] = {
      {"Identifiers.xml", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "a symbolic link to /dev/zero, which is a character device"},
      {"Resources.xml", [](const std::string& p) { fs::create_symlink("/dev/urandom", p); },
       "a symbolic link to /dev/urandom, which is a character device"},
      {"Indicators.xml", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a FIFO (named pipe)"},
      {"SafeList.xml", [](const std::string& p) { fs::create_directory(p); }, "a directory"},
      {"PopularSites.xml", [](const std::string& p) { fs::create_symlink("gone.xml", p); },
       "a symbolic link to gone.xml, which does not exist"},
      {"URLAnalysis.xml", [](const std::string& p) { fs::create_symlink("URLAnalysis.xml", p); },
       "a symbolic link in a loop of links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    CopyExamples(dir.path());
    const std::string path = dir.Join(c.name);
    fs::remove(path);
    c.make(path);
    FifoWatchdog watchdog(path);
    testing::WriteFile(OutputPath(), "old database");
    KovaDataCompiler compiler;
    ASSERT_EQ(compiler.CreateConfiguration(), kOk);
    const std::u16string in = Wide(dir.path());
    const std::u16string out = Wide(output_.path());
    std::u16string error;
    EXPECT_FALSE(compiler.Compile(in.c_str(), out.c_str(), u"qtrw.dat", &error, nullptr, 0, 20));
    EXPECT_EQ(error, Wide("The rule source " + path + " is not a file: it is " + c.kind));
    EXPECT_EQ(testing::ReadFile(OutputPath()), "old database") << "a refusal deletes nothing";
  }

  // A link to a regular file is a rule source like any other.
  const std::string linked = output_.Join("Redirectors.xml");
  fs::rename(sources_.Join("Redirectors.xml"), linked);
  fs::create_symlink(linked, sources_.Join("Redirectors.xml"));
  EXPECT_TRUE(Compile(sources_.path())) << Narrow(error_);
}

#endif  // _WIN32

// A byte 0 followed by anything other than more zeros makes a source
// damaged: the compile fails naming the file, the offset and its line, and
// deletes the old output as any failed read does. Zeros that only pad the
// end are passed over, as every byte after the first 0 is.
TEST_F(KovaDataCompilerTest, AByteZeroInsideASourceFailsTheCompileNamingFileAndOffset) {
  const std::string identifiers = testing::ReadFile(sources_.Join("Identifiers.xml"));
  const std::string resources = testing::ReadFile(sources_.Join("Resources.xml"));
  const size_t url = identifiers.find("<url>");
  const size_t server = resources.find("<server>");
  ASSERT_NE(url, std::string::npos);
  ASSERT_NE(server, std::string::npos);
  auto lineOf = [](const std::string& text, size_t offset) {
    return std::to_string(1 + std::count(text.begin(), text.begin() + offset, '\n'));
  };
  struct Case {
    const char* what;
    const char* name;
    std::string text;
    size_t zero;
    std::string line;
  };
  const Case cases[] = {
      {"one byte 0 before the first <url>", "Identifiers.xml",
       identifiers.substr(0, url) + '\0' + identifiers.substr(url), url, lineOf(identifiers, url)},
      {"a byte 0 inside Resources.xml", "Resources.xml",
       resources.substr(0, server + 3) + '\0' + resources.substr(server + 3), server + 3,
       lineOf(resources, server)},
      {"a zero-filled stretch in the middle", "Identifiers.xml",
       identifiers.substr(0, url) + std::string(4096, '\0') + identifiers.substr(url),
       url, lineOf(identifiers, url)},
      {"zeros and then one more byte at the end", "Resources.xml",
       resources + std::string(100, '\0') + "x", resources.size(), lineOf(resources, resources.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    CopyExamples(dir.path());
    testing::WriteFile(dir.Join(c.name), c.text);
    testing::WriteFile(OutputPath(), "old database");
    KovaDataCompiler compiler;
    ASSERT_EQ(compiler.CreateConfiguration(), kOk);
    const std::u16string in = Wide(dir.path());
    const std::u16string out = Wide(output_.path());
    std::u16string error;
    EXPECT_FALSE(compiler.Compile(in.c_str(), out.c_str(), u"qtrw.dat", &error, nullptr, 0, 20));
    EXPECT_EQ(error, Wide("The rule source " + dir.Join(c.name) + " is damaged: the byte 0 at offset " +
                          std::to_string(c.zero) + " (line " + c.line +
                          ") is followed by other bytes than zeros"));
    EXPECT_FALSE(fs::exists(OutputPath()));
  }

  // Zero padding at the very end changes nothing.
  ASSERT_TRUE(Compile(sources_.path(), "plain.dat")) << Narrow(error_);
  testing::WriteFile(sources_.Join("Identifiers.xml"), identifiers + std::string(512, '\0'));
  testing::WriteFile(sources_.Join("Resources.xml"), resources + '\0');
  KovaDataCompiler padded;
  ASSERT_EQ(padded.CreateConfiguration(), kOk);
  const std::u16string in = Wide(sources_.path());
  const std::u16string out = Wide(output_.path());
  ASSERT_TRUE(padded.Compile(in.c_str(), out.c_str(), u"padded.dat", &error_, nullptr, 0, 20))
      << Narrow(error_);
  EXPECT_EQ(testing::ReadBytes(OutputPath("padded.dat")), testing::ReadBytes(OutputPath("plain.dat")));
}

// A stop fails the compile and writes nothing, with either kind of event:
// one signalled before the compile, and one signalled while the
// finalisations pause on it (2 s per pause; the readers never pause). The
// signal of an auto-reset event goes to a single wait; the compile must
// still fail after its later checks find the event no longer signalled.
TEST_F(KovaDataCompilerTest, AStopFailsTheCompileWithEitherKindOfEvent) {
  struct Case {
    const char* what;
    bool manualReset;
    bool signalledBefore;
  };
  for (const Case& c : {Case{"manual reset, signalled before", true, true},
                        Case{"auto reset, signalled before", false, true},
                        Case{"manual reset, signalled while finalising", true, false},
                        Case{"auto reset, signalled while finalising", false, false}}) {
    SCOPED_TRACE(c.what);
    KovaDataCompiler compiler;
    ASSERT_EQ(compiler.CreateConfiguration(), kOk);
    platform::Event stop(c.manualReset, c.signalledBefore);
    std::thread signaller;
    if (!c.signalledBefore) {
      signaller = std::thread([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        stop.Signal();
      });
    }
    const std::u16string in = Wide(sources_.path());
    const std::u16string out = Wide(output_.path());
    std::u16string error = u"kept";
    const auto start = std::chrono::steady_clock::now();
    const bool compiled =
        compiler.Compile(in.c_str(), out.c_str(), u"stopped.dat", &error, &stop, 2000, INT32_MAX);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (signaller.joinable()) signaller.join();
    EXPECT_FALSE(compiled);
    EXPECT_EQ(error.rfind(u"The compile was stopped", 0), 0u) << Narrow(error);
    EXPECT_FALSE(fs::exists(OutputPath("stopped.dat")));
    EXPECT_LT(elapsed, std::chrono::seconds(30)) << "a stop ends the pauses";
  }
}

// A source beyond the limits of the format: the compile fails naming the
// list and the limit, and no database is written.
TEST_F(KovaDataCompilerTest, CapacityOverflowWritesNoDatabase) {
  std::string identifiers;
  for (uint32_t i = 0; i < 0x10000; ++i) {
    identifiers += "<url>u" + std::to_string(i) + ".example/p</url>\n<td>target" +
                   std::to_string(i) + ".example</td>\n";
  }
  testing::WriteFile(sources_.Join("Identifiers.xml"), identifiers);
  UrlRuleCount = 3;
  HostnameRuleCount = 4;
  EXPECT_FALSE(Compile(sources_.path()));
  const std::string error = Narrow(error_);
  EXPECT_NE(error.find("blockList"), std::string::npos) << error;
  EXPECT_NE(error.find("65535"), std::string::npos) << error;
  // The source file and the line that met the limit (the td line of the
  // 65,536th entry).
  EXPECT_NE(error.find(sources_.Join("Identifiers.xml") + ", line 131072: "), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(OutputPath()));
  EXPECT_EQ(UrlRuleCount, 3u);
  EXPECT_EQ(HostnameRuleCount, 4u);

  // Save refuses the same objects on its own.
  std::u16string saveError;
  const std::u16string out = Wide(output_.path());
  EXPECT_FALSE(compiler_.Save(out.c_str(), u"direct.dat", &saveError));
  EXPECT_NE(Narrow(saveError).find("blockList"), std::string::npos);
  EXPECT_FALSE(fs::exists(OutputPath("direct.dat")));
}

// What an observer of a compile is told, call by call.
class RecordingProgress final : public CompileProgress {
 public:
  struct Call {
    std::string path;  // empty for Finalising
    uint64_t done = 0;
    uint64_t total = 0;
  };
  void Reading(const std::string& path, uint64_t done, uint64_t total) override {
    calls.push_back({path, done, total});
  }
  void Finalising() override { calls.push_back({}); }

  std::vector<Call> calls;
};

// The messages of a capture without their stamps of time and thread.
std::vector<std::string> Unstamped(const std::vector<trace::Message>& messages) {
  std::vector<std::string> texts;
  for (const trace::Message& m : messages) {
    texts.push_back(std::to_string(static_cast<int>(m.level)) + " " + std::to_string(m.number) + " " +
                    std::string(m.bytes.begin(), m.bytes.end()));
  }
  return texts;
}

// An observer is told each source as its reading begins and the bytes read
// as it goes; the compile writes the same bytes and the same traces as
// without one.
TEST_F(KovaDataCompilerTest, AnObserverFollowsTheReadingAndChangesNothing) {
  compile_test::WriteLargeSources(sources_.path(), 20000);  // some 3 MB
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  for (const std::string& path : compile_test::FileList(sources_.path())) {
    sizes.push_back(fs::file_size(path));
    total += sizes.back();
  }
  std::vector<std::string> traces[2];
  std::vector<uint8_t> bytes[2];
  RecordingProgress progress;
  for (int watched = 0; watched < 2; ++watched) {
    KovaDataCompiler compiler;
    ASSERT_EQ(compiler.CreateConfiguration(), kOk);
    if (watched == 1) compiler.SetProgress(&progress);
    const std::u16string in = Wide(sources_.path());
    const std::u16string out = Wide(output_.path());
    testing::TraceCapture capture;
    ASSERT_TRUE(compiler.Compile(in.c_str(), out.c_str(), u"qtrw.dat", &error_, nullptr, 0, 20))
        << Narrow(error_);
    traces[watched] = Unstamped(capture.messages);
    bytes[watched] = testing::ReadBytes(OutputPath());
    fs::remove(OutputPath());
  }
  EXPECT_EQ(bytes[1], bytes[0]);
  EXPECT_EQ(traces[1], traces[0]);

  // Each source in its order, from the bytes of those before it; the large
  // ones step by step; the count never going back; Finalising once, last.
  const std::vector<RecordingProgress::Call>& calls = progress.calls;
  ASSERT_GE(calls.size(), 12u);
  EXPECT_TRUE(calls.back().path.empty()) << "Finalising last";
  const std::vector<std::string> files = compile_test::FileList(sources_.path());
  size_t file = 0;
  uint64_t before = 0;
  uint64_t last = 0;
  size_t identifiersCalls = 0;
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    const RecordingProgress::Call& c = calls[i];
    SCOPED_TRACE(c.path + " " + std::to_string(c.done));
    ASSERT_FALSE(c.path.empty()) << "Finalising once";
    if (c.path != files[file]) {
      before += sizes[file];
      ASSERT_LT(++file, files.size());
      ASSERT_EQ(c.path, files[file]) << "the sources in their order";
    }
    if (i == 0 || c.path != calls[i - 1].path) {
      EXPECT_EQ(c.done, before) << "the start of a source";
    }
    EXPECT_GE(c.done, last);
    EXPECT_LE(c.done, before + sizes[file]);
    EXPECT_EQ(c.total, total);
    last = c.done;
    if (file == 0) ++identifiersCalls;
  }
  EXPECT_EQ(file, files.size() - 1) << "every source reported";
  EXPECT_GE(identifiersCalls, sizes[0] / kCompileProgressStep);
}

TEST_F(KovaDataCompilerTest, LoadReportsADamagedOrMissingFile) {
  testing::WriteFile(OutputPath("damaged.dat"), std::string("\xFD\xFF\xFF\xFF\x07", 5));
  for (const std::string& path : {OutputPath("damaged.dat"), OutputPath("missing.dat")}) {
    std::u16string error;
    const std::u16string wide = Wide(path);
    EXPECT_FALSE(compiler_.Load(wide.c_str(), &error));
    EXPECT_EQ(error, u"Could not load file.");
    EXPECT_FALSE(compiler_.configMgr().loaded);
  }
}

TEST_F(KovaDataCompilerTest, ConfigurationObjectIsCountedAndAnswersNoInterface) {
  const uint32_t before = LiveObjectCount();
  {
    KovaDataCompiler compiler;
    ASSERT_EQ(compiler.CreateConfiguration(), kOk);
    EXPECT_EQ(LiveObjectCount(), before + 1);
  }
  EXPECT_EQ(LiveObjectCount(), before);

  ConfigurationObject* object = new ConfigurationObject();
  EXPECT_EQ(object->referenceCount(), 0u);
  object->AddRef();
  void* out = &out;
  EXPECT_EQ(object->QueryInterface(kBaseInterfaceId, &out), kFwNoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object->QueryInterface(kBaseInterfaceId, nullptr), kFwInvalidArgument);
  EXPECT_EQ(object->Release(), 0u);
}

class LockConfigTest : public ::testing::Test {
 protected:
  testing::TempDir locks_;
  ScopedEnv lockEnv_{"VELA_LOCK_DIR", locks_.path()};
  KovaDataCompiler compiler_;
};

TEST_F(LockConfigTest, ReleaseReturnsTrueHeldOrNot) {
  EXPECT_TRUE(compiler_.LockConfig(nullptr, false));
  EXPECT_TRUE(compiler_.LockConfig(nullptr, true));
  EXPECT_TRUE(compiler_.LockConfig(nullptr, true)) << "taking it again while held";
  platform::NamedLock other(KovaDataCompiler::kLockName);
  EXPECT_FALSE(other.Acquire(0).ok());
  EXPECT_TRUE(compiler_.LockConfig(nullptr, false));
  EXPECT_TRUE(other.Acquire(0).ok());
  other.Release();
  EXPECT_TRUE(compiler_.LockConfig(nullptr, false));
}

#ifndef _WIN32  // the lock is a file with modes on POSIX alone
// A process of another user that may not open the lock file (one readable
// by its owner alone, as older versions made it) is told so at once, with
// an error trace naming the file, instead of waiting for a holder that does
// not exist. Root ignores file modes: the child drops to 'nobody'.
TEST_F(LockConfigTest, ALockFileThisUserMayNotOpenFailsAtOnceWithAnErrorTrace) {
  ASSERT_EQ(::chmod(locks_.path().c_str(), 0755), 0);  // only the file's mode stands in the way
  const std::string file = locks_.Join("LockKOVAConfig.lock");
  testing::WriteFile(file, "");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  testing::ChildProcess::Options asNobody;
  asNobody.user = testing::kNobody;
  testing::ChildProcess child(
      [&file] {
        testing::TraceCapture capture;
        KovaDataCompiler compiler;
        platform::Event stop;  // never signalled
        if (compiler.LockConfig(&stop, true)) return 2;
        if (platform::LastError() != EACCES) return 3;
        const auto traces =
            capture.Find(trace::ids::kCompiler, KovaDataCompiler::kLockDenied, trace::Level::kError);
        if (traces.size() != 1 || traces[0].arguments.size() != 3) return 4;
        if (traces[0].arguments[0] != trace::Argument(Wide(file))) return 5;
        if (traces[0].arguments[1] != trace::Argument(uint32_t{EACCES})) return 6;
        return 0;
      },
      asNobody);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child.Wait(15000), 0) << "-1: still trying after 15 s; 2 taken; 3 another error; 4-6 the trace";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

#endif  // _WIN32

// A child process holds the lock: LockConfig keeps trying until the stop
// event is signalled, and takes the lock once the holder is gone.
TEST_F(LockConfigTest, RetriesWhileAnotherProcessHoldsItUntilStopped) {
  testing::LockHolderProcess holder(KovaDataCompiler::kLockName);
  ASSERT_TRUE(holder.held());

  platform::Event stop;
  std::thread signaller([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    stop.Signal();
  });
  const auto start = std::chrono::steady_clock::now();
  const bool taken = compiler_.LockConfig(&stop, true);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  signaller.join();
  EXPECT_FALSE(taken);
  EXPECT_GE(elapsed, std::chrono::milliseconds(2200)) << "it kept trying until the signal";
  EXPECT_LT(elapsed, std::chrono::seconds(20));

  // Signalled from the start: one attempt, then false.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(compiler_.LockConfig(&stop, true));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(10));

  ASSERT_TRUE(holder.Kill());
  stop.Reset();
  EXPECT_TRUE(compiler_.LockConfig(&stop, true)) << "a dead holder lets it go";
  EXPECT_TRUE(compiler_.LockConfig(&stop, false));
}

TEST(AnnounceChangeTest, WritesOneJournalLine) {
  ASSERT_TRUE(BindFramework()) << "bkLib.so in " << testing::ModuleDir();
  testing::TempDir state;
  ScopedEnv stateEnv("VELA_STATE_DIR", state.path());
  KovaDataCompiler compiler;
  compiler.AnnounceChange();

  std::istringstream journal(testing::ReadFile(state.Join(kEventJournalName)));
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(journal, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["source"], "bkGEvt");
  EXPECT_EQ(lines[0]["type"], GuidToString(kConfigurationChangedEventId));
  EXPECT_EQ(lines[0]["numbers"], nlohmann::json::array({1, 0}));
}

}  // namespace
}  // namespace vela
