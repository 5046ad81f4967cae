// kovac run as a program over the sample rule sources and broken inputs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataobjects/configuration.h"
#include "platform/system.h"
#ifndef _WIN32
#include "testing/pseudo_terminal.h"
#endif
#include "testing/run_program.h"
#include "testing/test_util.h"

namespace vela {
namespace {

namespace fs = std::filesystem;

using testing::RunResult;

#ifndef _WIN32  // FIFOs: a kind of POSIX file systems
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

class KovacTest : public ::testing::Test {
 protected:
  RunResult Kovac(const std::string& arguments) {
    return testing::RunProgram("'" + testing::ToolDir() + "/kovac' " + arguments, dir_.path());
  }
  std::string Examples() const { return "'" + testing::SourceDir() + "/examples/defs'"; }
  std::string Compiled() {
    const std::string path = dir_.Join("qtrw.dat");
    const RunResult run = Kovac("compile " + Examples() + " -o '" + path + "'");
    EXPECT_EQ(run.status, 0) << run.err;
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(KovacTest, CompilesVerifiesAndDumpsTheSamples) {
  const std::string path = dir_.Join("qtrw.dat");
  const RunResult compile = Kovac("compile " + Examples() + " -o '" + path + "' --json");
  ASSERT_EQ(compile.status, 0) << compile.err;
  const auto counts = nlohmann::json::parse(compile.out);
  EXPECT_GT(counts["urlRules"].get<int>(), 0);
  EXPECT_GT(counts["hostnameRules"].get<int>(), 0);
  EXPECT_EQ(counts["bytes"].get<uint64_t>(), fs::file_size(path));
  EXPECT_TRUE(counts.contains("milliseconds"));

  const RunResult verify = Kovac("verify '" + path + "'");
  ASSERT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find("all consumed"), std::string::npos) << verify.out;

  const RunResult dump = Kovac("dump '" + path + "' --json");
  ASSERT_EQ(dump.status, 0) << dump.err;
  const auto db = nlohmann::json::parse(dump.out);
  ASSERT_EQ(db["lists"].size(), 8u);
  for (const auto& [name, list] : db["lists"].items()) {
    SCOPED_TRACE(name);
    const int records = list["urlRecords"].get<int>() + list["fullUrlRecords"].get<int>() +
                        list["hostnameRecords"].get<int>() + list["domainRecords"].get<int>();
    EXPECT_GT(records, 0) << "every list holds something";
  }
  EXPECT_FALSE(db["resources"]["server"].get<std::string>().empty());
  EXPECT_FALSE(db["proxyPatterns"]["keys"].empty());
  EXPECT_FALSE(db["proxyPatterns"]["words"].empty());
  EXPECT_FALSE(db["urlAnalysisData"]["keys"].empty());
  EXPECT_FALSE(db["urlAnalysisData"]["words"].empty());
  EXPECT_FALSE(db["trustedDomainInfoManager"]["records"].empty());
  EXPECT_FALSE(db["trustedDomainInfoManager"]["records"][0]["name"].get<std::string>().empty());
  EXPECT_GT(db["copyrightStr"]["searchWords"].get<int>(), 0);
  EXPECT_GT(db["indicators"]["count"].get<int>(), 0);

  const RunResult text = Kovac("dump '" + path + "'");
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* section : {"resources:", "proxyPatterns:", "blockList:", "trustedDomainSites:",
                              "urlAnalysisData:", "trustedDomainInfoManager:", "indicators:"}) {
    EXPECT_NE(text.out.find(section), std::string::npos) << section;
  }
}

TEST_F(KovacTest, ExplainsWhatIsWrong) {
  const std::string good = Compiled();
  const std::string bytes = testing::ReadFile(good);
  testing::WriteFile(dir_.Join("truncated.dat"), bytes.substr(0, bytes.size() / 2));
  testing::WriteFile(dir_.Join("text.dat"), "not a database at all");
  fs::create_directory(dir_.Join("nosources"));
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir_.Join("fifo.dat").c_str(), 0600), 0);
  FifoWatchdog watchdog(dir_.Join("fifo.dat"));
#endif

  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"compile '" + dir_.Join("missing") + "' -o '" + dir_.Join("x.dat") + "'",
       "compile failed: Directory does not exist: " + dir_.Join("missing")},
      {"compile '" + dir_.Join("nosources") + "' -o '" + dir_.Join("x.dat") + "'",
       "compile failed: Missing file Identifiers.xml"},
      {"compile " + Examples() + " -o '" + dir_.Join("no/such/x.dat") + "'", "no such output directory"},
      {"dump '" + dir_.Join("missing.dat") + "'", "no such file: " + dir_.Join("missing.dat")},
      {"dump '" + dir_.Join("text.dat") + "'", "not a valid rules database"},
      {"dump '" + dir_.Join("truncated.dat") + "'", "not a valid rules database"},
      {"verify '" + dir_.Join("truncated.dat") + "'", "not a valid rules database"},
      {"verify '" + dir_.path() + "'", dir_.path() + " is a directory, not a rules database"},
#ifndef _WIN32
      // Refused at once: an open would wait for a writer.
      {"verify '" + dir_.Join("fifo.dat") + "'", "is a FIFO (named pipe), not a rules database"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Kovac(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(dir_.Join("x.dat")));
}

// A usage error exits 2 with one line naming what is wrong and nothing on
// stdout; the work is not started.
TEST_F(KovacTest, UsageErrorsExitTwoNamingTheArgument) {
  const std::string output = dir_.Join("x.dat");
  struct Case {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"", "kovac: a subcommand is required (compile, dump, verify, install"},
      {"lookupx " + Examples(), "kovac: unknown subcommand 'lookupx' (compile, dump, verify, install"},
      {"--frob", "kovac: unknown option '--frob'"},
      {"compile " + Examples() + " -o '" + output + "' --frob", "kovac compile: unknown option '--frob'"},
      {"compile " + Examples(), "kovac compile: --output is required"},
      {"compile " + Examples() + " -o '" + output + "' --pause-ms soon", "kovac compile: Could not convert"},
      {"compile " + Examples() + " -o '" + output + "' --pause-ms 4294967295",
       "kovac compile: --pause-ms 4294967295 is too long (at most 4294967294 ms)"},
      {"verify a b", "kovac verify: unexpected argument 'b'"},
      {"install " + Examples(), "kovac install: DATA_DIR is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const RunResult run = Kovac(c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("--help' for the usage.\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(output));
}

// The project's version as the build gives it, and the format of the
// databases this build writes; --help ends with the exit statuses.
TEST_F(KovacTest, VersionAndHelpGoToStandardOutput) {
  const std::string cmake = testing::ReadFile(testing::SourceDir() + "/CMakeLists.txt");
  const std::string marker = "project(VelaKupe VERSION ";
  const size_t at = cmake.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string version = cmake.substr(at + marker.size(), cmake.find_first_of(" )", at + marker.size()) -
                                                                  at - marker.size());
  const RunResult run = Kovac("--version");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "kovac (Vela Kupe) " + version + "\nrules database format " +
                         std::to_string(Configuration::kVersion) + "\n");
  EXPECT_EQ(run.err, "");

  for (const char* arguments : {"--help", "compile --help", "install --help"}) {
    SCOPED_TRACE(arguments);
    const RunResult help = Kovac(arguments);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:\n  0  success\n  1  the work failed"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("  2  a usage error"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
  }
}

#ifndef _WIN32  // pseudo-terminals: POSIX alone
// On a terminal, a compile that lasts draws the source being read and the
// share of bytes done on stderr, in place, and wipes the line at the end;
// stdout holds only the result. Without a terminal stderr stays empty.
TEST_F(KovacTest, ACompileThatLastsShowsItsProgressOnlyOnATerminal) {
  // A pause of 10 ms after every line: the samples take some seconds.
  const std::string path = dir_.Join("slow.dat");
  const std::string command = "'" + testing::ToolDir() + "/kovac' compile " + Examples() + " -o '" + path +
                              "' --json --pause-ms 10 --line-budget 0";
  const RunResult terminal = testing::RunWithTerminal(command, dir_.path());
  ASSERT_EQ(terminal.status, 0) << terminal.err;
  EXPECT_TRUE(nlohmann::json::parse(terminal.out, nullptr, false).is_object()) << terminal.out;
  const std::string& line = terminal.err;
  EXPECT_EQ(line.find('\n'), std::string::npos) << "only the line, redrawn in place: " << line;
  EXPECT_NE(line.find("\rcompiling: reading "), std::string::npos) << line;
  EXPECT_NE(line.find(".xml, "), std::string::npos) << line;
  EXPECT_NE(line.find("% of the rule sources read"), std::string::npos) << line;
  // Wiped: the last drawing is spaces between two carriage returns.
  ASSERT_FALSE(line.empty());
  const size_t lastText = line.find_last_not_of("\r ");
  const size_t wipe = line.rfind('\r', line.size() - 2);
  EXPECT_EQ(line.back(), '\r');
  EXPECT_LT(lastText, wipe);
  EXPECT_EQ(line.find_first_not_of(' ', wipe + 1), line.size() - 1) << line;

  const RunResult plain = Kovac("compile " + Examples() + " -o '" + path + "' --json --pause-ms 10 --line-budget 0");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_TRUE(nlohmann::json::parse(plain.out, nullptr, false).is_object()) << plain.out;

  // A failure: the reason on stderr, after the wiped line; nothing on stdout.
  const RunResult failed = testing::RunWithTerminal(
      "'" + testing::ToolDir() + "/kovac' compile '" + dir_.Join("missing") + "' -o '" + path + "'", dir_.path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "kovac: compile failed: Directory does not exist: " + dir_.Join("missing") + "\n");
}
#endif  // _WIN32

// dump and verify read a database the same way: both refuse the same files
// with the same message, naming the file and the section.
TEST_F(KovacTest, DumpAndVerifyRefuseTheSameFilesWithTheSameMessage) {
  const std::string good = Compiled();
  const std::string bytes = testing::ReadFile(good);
  struct Case {
    const char* name;
    std::string contents;
    std::string reason;
  };
  const Case cases[] = {
      {"trailing.dat", bytes + "extra", "5 bytes follow the last section (indicators)"},
      {"truncated.dat", bytes.substr(0, bytes.size() / 2), "section "},
      {"header.dat", bytes.substr(0, 5), "section 2 (resources) does not parse"},
      {"code.dat", "\x01\x02\x03\x04 payload", "unknown file code or unreadable payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join(c.name);
    testing::WriteFile(path, c.contents);
    const RunResult verify = Kovac("verify '" + path + "'");
    const RunResult dump = Kovac("dump '" + path + "'");
    const RunResult json = Kovac("dump --json '" + path + "'");
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(dump.status, 1);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(dump.err, verify.err);
    EXPECT_EQ(json.err, verify.err);
    EXPECT_TRUE(dump.out.empty()) << dump.out;
    EXPECT_EQ(verify.err.rfind("kovac: " + path + " is not a valid rules database: " + c.reason, 0), 0u)
        << verify.err;
  }
}

// A pattern byte that is not UTF-8 (the compiler never writes one; a damaged
// or foreign database may hold it) is printed escaped by every form of dump.
TEST_F(KovacTest, BytesThatAreNotUtf8AreDumpedEscaped) {
  testing::TempDir sources;
  for (const auto& entry : fs::directory_iterator(testing::SourceDir() + "/examples/defs")) {
    fs::copy_file(entry.path(), fs::path(sources.path()) / entry.path().filename());
  }
  testing::WriteFile(sources.Join("PopularSites.xml"), "<hostname>www.zq*x.example</hostname>\n");
  const std::string path = dir_.Join("pattern.dat");
  const RunResult compile = Kovac("compile '" + sources.path() + "' -o '" + path + "'");
  ASSERT_EQ(compile.status, 0) << compile.err;
  // The pattern "zq*x": its length, then its bytes XOR-ed with the string
  // mask 0xA5. Its "q" becomes the byte 0xFF.
  std::string bytes = testing::ReadFile(path);
  std::string stored("\x04\0\0\0", 4);
  for (char c : std::string("zq*x")) stored += static_cast<char>(c ^ 0xA5);
  const size_t at = bytes.find(stored);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(bytes.find(stored, at + 1), std::string::npos);
  bytes[at + 5] = static_cast<char>(0xFF ^ 0xA5);
  testing::WriteFile(path, bytes);
  ASSERT_EQ(Kovac("verify '" + path + "'").status, 0);

  const RunResult json = Kovac("dump --json '" + path + "'");
  ASSERT_EQ(json.status, 0) << json.err;
  const auto db = nlohmann::json::parse(json.out);
  EXPECT_EQ(db["lists"]["popularSites"]["patterns"], nlohmann::json::array({"z\\xFF*x"}));
  const RunResult text = Kovac("dump '" + path + "'");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("z\\xFF*x"), std::string::npos);
  EXPECT_EQ(text.out.find('\xFF'), std::string::npos);
}

// compile -o writes a temporary file beside the output and renames it into
// place only when the compile succeeded: what stood there before stays as it
// was after any failure, and no partial or temporary file is left. An output
// that is not a regular file is refused and left alone.
class KovacCompileOutputTest : public KovacTest {
 protected:
  void SetUp() override { fs::create_directory(out_); }
  std::string Output() const { return out_ + "/qtrw.dat"; }
  // The names in the output directory.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string out_ = dir_.Join("out");
};

#ifndef _WIN32  // FIFOs and symbolic links: kinds of POSIX file systems
TEST_F(KovacCompileOutputTest, AnOutputThatIsNotARegularFileIsRefusedAndLeftAlone) {
  const std::string target = dir_.Join("target.dat");
  testing::WriteFile(target, "someone else's file");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string kind;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a FIFO (named pipe)"},
      {"a symbolic link to a file", [&](const std::string& p) { fs::create_symlink(target, p); },
       "a symbolic link to " + target},
      {"a dangling symbolic link", [&](const std::string& p) { fs::create_symlink("nowhere.dat", p); },
       "a symbolic link to nowhere.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Output());
    c.make(Output());
    const auto before = fs::symlink_status(Output()).type();
    const RunResult run = Kovac("compile " + Examples() + " -o '" + Output() + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("the output " + Output() + " is " + c.kind + ", not a regular file"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(fs::symlink_status(Output()).type(), before);
    EXPECT_EQ(Names(), std::vector<std::string>{"qtrw.dat"}) << "no temporary file left";
  }
  EXPECT_EQ(testing::ReadFile(target), "someone else's file");
}
#endif  // _WIN32

TEST_F(KovacCompileOutputTest, AFailedCompileLeavesThePreviousOutputAndNoOtherFile) {
  testing::TempDir broken;
  for (const auto& entry : fs::directory_iterator(testing::SourceDir() + "/examples/defs")) {
    fs::copy_file(entry.path(), fs::path(broken.path()) / entry.path().filename());
  }
  fs::remove(broken.Join("URLAnalysis.xml"));
  // A source that cannot be read: a directory stands in its place.
  testing::TempDir unreadable;
  fs::copy(testing::SourceDir() + "/examples/defs", unreadable.path());
  fs::remove(unreadable.Join("Redirectors.xml"));
  fs::create_directory(unreadable.Join("Redirectors.xml"));
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> messages;  // each one in the error output
  };
  const std::string kovac = "'" + testing::ToolDir() + "/kovac'";
  const Case cases[] = {
      {"a missing source", kovac + " compile '" + broken.path() + "' -o '" + Output() + "'",
       {"compile failed: Missing file URLAnalysis.xml"}},
      {"an unreadable source", kovac + " compile '" + unreadable.path() + "' -o '" + Output() + "'",
       {"compile failed: The rule source " + unreadable.Join("Redirectors.xml") +
        " is not a file: it is a directory"}},
#ifndef _WIN32  // a file-size limit of the shell: POSIX alone
      // The database (8 KB) does not fit in the limit of 4 KB (8 blocks of
      // 512 bytes): the write fails and the tool cleans up.
      {"a file-size limit", "sh -c 'ulimit -f 8; exec \"$0\" compile \"$1\" -o \"$2\"' " + kovac + " " +
                                Examples() + " '" + Output() + "'",
       {"compile failed: Could not write file " + out_ + "/.qtrw.dat.",
        ": write failed: " + platform::ErrorText(EFBIG)}},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(Output(), "previous database");
    const RunResult run = testing::RunProgram(c.command, dir_.path());
    EXPECT_EQ(run.status, 1) << run.err;
    for (const std::string& message : c.messages) {
      EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
    EXPECT_EQ(testing::ReadFile(Output()), "previous database");
    EXPECT_EQ(Names(), std::vector<std::string>{"qtrw.dat"}) << "no partial or temporary file";
  }

  // A good compile replaces it, leaving nothing else.
  const RunResult run = Kovac("compile " + Examples() + " -o '" + Output() + "'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Names(), std::vector<std::string>{"qtrw.dat"});
  EXPECT_EQ(Kovac("verify '" + Output() + "'").status, 0);
}

}  // namespace
}  // namespace vela
