// What the compile does with each list of the Configuration (the lists
// themselves, their names and their order in the database are the table of
// dataobjects/configuration_lists.h): the rule source whose lines fill it,
// where in the finalisation it is finalised and with which pause, and
// whether the duplicate check looks at it. LoadAllRuleSources walks this
// table; a new list gets its line here as well as there.
//
// Order: the order of the finalisation. The lists finalised in the first
// step come first; a list that belongs to another object is finalised among
// that object's parts (dtLocations among those of trustedDomainInfoManager,
// after ctSearch and before ttSearch). The duplicate check runs over the
// lists it marks, in the same order. Constant; safe from any thread.
#ifndef VELA_COMPILER_COMPILED_LISTS_H_
#define VELA_COMPILER_COMPILED_LISTS_H_

#include <cstdint>
#include <span>

#include "compiler/rule_source.h"
#include "dataobjects/configuration_lists.h"

namespace vela {

// The step of the finalisation that finalises a list.
enum class FinaliseStep : uint8_t {
  kLists,               // the first step, before urlAnalysisData
  kTrustedDomainParts,  // with the parts of trustedDomainInfoManager
};

struct CompiledList {
  ListId list;
  SourceKind source;  // the rule source whose lines fill it
  FinaliseStep step;
  // Finalised with the compile's pauseMs; otherwise with kNeverPause
  // (compiler/load_all_rule_sources.h).
  bool pauses;
  // Whether the duplicate check, which only traces, looks at the list.
  bool checkDuplicates;

  const ConfigurationList& entry() const { return ListEntry(list); }
};

// Every list of the Configuration once, in the order of the finalisation.
std::span<const CompiledList> CompiledLists();

}  // namespace vela

#endif  // VELA_COMPILER_COMPILED_LISTS_H_
