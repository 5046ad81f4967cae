#include "compiler/proxy_pattern_reader.h"

#include "text/string_utilities.h"

namespace vela {

namespace {

// The pattern being read: process-wide, kept between lines, files and
// compiles. Only the compiling thread touches it.
ProxyPattern& Current() {
  static ProxyPattern current;
  return current;
}

}  // namespace

void ReadProxyPatternTag(std::string_view tag, std::string_view value, ProxyPatternMgr* manager) {
  ProxyPattern& current = Current();
  if (tag == "<proxypattern>") {
    current = ProxyPattern();
  } else if (tag == "<startswith>") {
    current.startsWith = Utf8ToWide(value);
  } else if (tag == "<urlisvalueofkey>") {
    current.urlIsValueOfKey = Utf8ToWide(value);
  } else if (tag == "<skipnumericoptions>") {
    current.skipNumericOptions = true;
  } else if (tag == "<completescheme>") {
    current.completeScheme = true;
  } else if (tag == "</proxypattern>") {
    manager->AddPattern(current);
  }
}

}  // namespace vela
