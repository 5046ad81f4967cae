/*
 * Defines the storage of both counters, which start at 0.
 */
#include "compiler/rule_counters.h"

namespace vela {

uint32_t UrlRuleCount = 0;
uint32_t HostnameRuleCount = 0;

}  // namespace vela
