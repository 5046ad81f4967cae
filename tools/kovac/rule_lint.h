// The rule author's lint: mistakes in the rule sources that the compile
// accepts without a word. The sources are read line by line as the element
// readers read them (the same lines, ParseTagLine, the entry parser, the
// readers' own tag tests), and each finding names its file and line:
//
//   network-mask       a <network> whose mask is not a dotted address (a
//                      prefix length such as "/24" reads as the mask 0, which
//                      covers almost every address), or without "/"
//   td-before-entry    a td line with no entry before it, in the file (it is
//                      ignored) or in its record (it confirms the entry of the
//                      record before)
//   unconfirmed-entry  an entry of an identifier record that the record's td
//                      line does not confirm: it never reaches the block list
//                      (a record without any td line is taken as deliberately
//                      unconfirmed, an entry under review)
//   duplicate-entry    the same entry twice in one list
//   unknown-tag        a tag that the file's reader does not know; a lone
//                      start or end tag that the file both opens and closes
//                      (a record or document element), comments and
//                      declarations are structure, not mistakes
//   long-text          an entry whose stored text has kMaxTextLength bytes or
//                      more: it fails the whole compile
//   wildcard-node      a wildcard label other than "*" on an inner node of a
//                      list's tree whose child block stands at half the limit
//                      of such nodes or beyond: the list is close to failing
//                      the compile
//   zero-byte          a byte 0 (nothing after it is read; with other bytes
//                      after it the compile fails)
//   invalid-utf8       a line that is not UTF-8 (its bytes become U+FFFD)
//
// A missing rule source, one that is not a regular file, or one that cannot
// be read is an error, not a finding. One thread.
#ifndef VELA_TOOLS_KOVAC_RULE_LINT_H_
#define VELA_TOOLS_KOVAC_RULE_LINT_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vela::kovac {

struct LintWarning {
  std::string file;     // the path of the rule source
  size_t line = 0;      // from 1, as the compile counts lines
  std::string check;    // one of the names above
  std::string message;  // one line, printable (bytes that are not UTF-8 escaped)
};

// Lints the ten rule sources of `directory` in the order of the compile and
// appends the findings to *warnings, by file in that order, then by line.
// False with *error set (the directory or a source named) when the
// directory or a source cannot be read; *warnings then holds nothing new.
bool LintRuleSources(const std::string& directory, std::vector<LintWarning>* warnings,
                     std::string* error);

}  // namespace vela::kovac

#endif  // VELA_TOOLS_KOVAC_RULE_LINT_H_
