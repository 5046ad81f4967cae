/*
 * Pins the exact characters a ProgressLine writes, by giving it a string stream in place of the
 * terminal. The delay and the interval are either zero or an hour, so the outcome does not hang on
 * the machine's speed. The last test reads the compile messages through the same stream.
 */
#include "progress_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vela::tools {
namespace {

TEST(ProgressLineTest, DrawsRedrawsInPlaceAndWipesTheLine) {
  std::ostringstream out;
  {
    // The inner scope ends the line's life before the stream is compared, so the destructor's wipe
    // is in the text.
    ProgressLine line(out, true, 0, 0);
    line.Show("reading abc");
    line.Show("reading abc");  // unchanged: not drawn again
    line.Show("x");
    line.Clear();
    line.Clear();
    line.Show("again");
  }  // the destructor wipes it
  // "reading abc" has 11 characters and "x" has 1, hence 10 spaces. The second Clear adds nothing.
  EXPECT_EQ(out.str(), "\rreading abc" + ("\rx" + std::string(10, ' ') + "\rx") +  // spaces over "eading abc"
                           "\r \r" + "\ragain" + "\r" + std::string(5, ' ') + "\r");
}

TEST(ProgressLineTest, NothingWithoutATerminalOrBeforeTheDelay) {
  std::ostringstream notTerminal;
  std::ostringstream early;
  {
    ProgressLine none(notTerminal, false, 0, 0);
    none.Show("reading");
    // An hour's delay cannot pass within the test.
    ProgressLine later(early, true, 60 * 60 * 1000, 0);
    later.Show("reading");
  }
  EXPECT_EQ(notTerminal.str(), "");
  EXPECT_EQ(early.str(), "");
}

TEST(ProgressLineTest, ALongTextIsCutToOneLineAndChangesComeAtMostEveryInterval) {
  std::ostringstream out;
  {
    ProgressLine line(out, true, 0, 60 * 60 * 1000);
    line.Show(std::string(200, 'a'));
    line.Show("b");  // within the interval: left for later
  }
  const std::string cut(79, 'a');
  // 79 columns drawn and 79 wiped; "b" was dropped, not queued.
  EXPECT_EQ(out.str(), "\r" + cut + "\r" + std::string(79, ' ') + "\r");
}

TEST(CompileProgressLineTest, NamesTheSourceAndTheShareOfBytesRead) {
  std::ostringstream out;
  ProgressLine line(out, true, 0, 0);
  CompileProgressLine progress(&line);
  progress.Reading("/defs/Identifiers.xml", 0, 200);
  EXPECT_NE(out.str().find("compiling: reading Identifiers.xml, 0% of the rule sources read"), std::string::npos)
      << out.str();
  progress.Reading("/defs/SafeList.xml", 150, 200);
  EXPECT_NE(out.str().find("reading SafeList.xml, 75%"), std::string::npos) << out.str();
  // No bytes at all counts as 100%, which avoids a division by zero.
  progress.Reading("/defs/Empty.xml", 0, 0);
  EXPECT_NE(out.str().find("reading Empty.xml, 100%"), std::string::npos) << out.str();
  progress.Finalising();
  EXPECT_NE(out.str().find("every rule source read"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace vela::tools
