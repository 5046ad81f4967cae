// Conversion of the framework's own result codes into standard HRESULTs.
#ifndef VELA_COMPONENT_RESULT_MAP_H_
#define VELA_COMPONENT_RESULT_MAP_H_

#include <cstddef>

#include "vela/result.h"

namespace vela {

struct FrameworkResultRow {
  Result framework;
  Result standard;
};

// The rows, searched from the first; the first equal framework code wins.
extern const FrameworkResultRow kFrameworkResultRows[26];

// The HRESULT of `frameworkCode`; a code in no row gives 0x80004005 when it
// is negative and 0 otherwise.
Result FrameworkResultMap(Result frameworkCode);

}  // namespace vela

#endif  // VELA_COMPONENT_RESULT_MAP_H_
