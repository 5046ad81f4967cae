// The process-wide rule counters of a compile: how many "<url>" and how many
// "<hostname>" entries Identifiers.xml held. The list-source reader advances
// them, the load of the rule sources sets them to 0 first, the compiler
// reports them for the rule statistics. Plain values without a lock: they
// belong to the compiling thread, and one compile runs at a time.
#ifndef VELA_COMPILER_RULE_COUNTERS_H_
#define VELA_COMPILER_RULE_COUNTERS_H_

#include <cstdint>

namespace vela {

extern uint32_t UrlRuleCount;
extern uint32_t HostnameRuleCount;

}  // namespace vela

#endif  // VELA_COMPILER_RULE_COUNTERS_H_
