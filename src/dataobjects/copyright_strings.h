// The phrases by which a page's copyright line is recognised: five fixed
// phrases in one word-sequence search, stored as the last item of the
// configuration section.
//
//   1  U+00A9 (one token, the byte 0xA9)    2  "&copy;"  (&, copy, ;)
//   3  "(c)"  ((, c, ))                     4  U+00AE (one token, 0xAE)
//   5  "copyright"
//
// Section: one block holding version byte 2, then the word search's own
// section. One thread at a time.
#ifndef VELA_DATAOBJECTS_COPYRIGHT_STRINGS_H_
#define VELA_DATAOBJECTS_COPYRIGHT_STRINGS_H_

#include <cstdint>

#include "dataobjects/td_search.h"

namespace vela {

class MemoryFile;

class CopyrightStr {
 public:
  static constexpr uint8_t kVersion = 2;

  // Adds the five phrases with their identifiers, in order, and builds the
  // search without a stop event. True when the build succeeded.
  bool Fill();

  // Failures are reported under "CopyrightStr::Write" / "CopyrightStr::Read"
  // with "MemoryFile Read/Write error". Read returns false without a report
  // for another version byte.
  bool Write(MemoryFile* file) const;
  bool Read(MemoryFile* file);

  TDWordSearch& search() { return search_; }
  const TDWordSearch& search() const { return search_; }

 private:
  TDWordSearch search_;
};

}  // namespace vela

#endif  // VELA_DATAOBJECTS_COPYRIGHT_STRINGS_H_
