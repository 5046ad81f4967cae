// The tag reader of Redirectors.xml.
#ifndef VELA_COMPILER_PROXY_PATTERN_READER_H_
#define VELA_COMPILER_PROXY_PATTERN_READER_H_

#include <string_view>

#include "dataobjects/proxy_patterns.h"

namespace vela {

// `tag` is lower-cased with its brackets, as ParseTagLine gives it. Works on
// the process-wide current pattern (kept between lines, files and compiles;
// it belongs to the compiling thread):
//   "<proxypattern>"        empties the pattern, both switches false
//   "<startswith>"          startsWith = `value` decoded from UTF-8
//   "<urlisvalueofkey>"     urlIsValueOfKey = `value` decoded from UTF-8
//   "<skipnumericoptions>"  skipNumericOptions = true, whatever the value
//   "<completescheme>"      completeScheme = true, whatever the value
//   "</proxypattern>"       adds the current pattern to *manager
// Other tags are ignored; entity references are not decoded.
void ReadProxyPatternTag(std::string_view tag, std::string_view value, ProxyPatternMgr* manager);

}  // namespace vela

#endif  // VELA_COMPILER_PROXY_PATTERN_READER_H_
