#include "compiler/compiled_lists.h"

namespace vela {

namespace {

constexpr FinaliseStep kFirst = FinaliseStep::kLists;

// As the product has always compiled: the duplicate check passes over the
// search services and dtLocations, and dtLocations, the one list finalised
// among its owner's parts, never pauses.
constexpr CompiledList kCompiled[] = {
    {ListId::kSafeList, SourceKind::kSafeList, kFirst, true, true},
    {ListId::kExceptionDomains, SourceKind::kSafeList, kFirst, true, true},
    {ListId::kFullURLDomains, SourceKind::kSafeList, kFirst, true, true},
    {ListId::kSearchServices, SourceKind::kSearchServices, kFirst, true, false},
    {ListId::kBlockList, SourceKind::kIdentifiers, kFirst, true, true},
    {ListId::kPopularSites, SourceKind::kPopularSites, kFirst, true, true},
    {ListId::kWebHostingSites, SourceKind::kWebHostingSites, kFirst, true, true},
    {ListId::kTrustedDomainSites, SourceKind::kTrustedDomains, kFirst, true, true},
    {ListId::kDtLocations, SourceKind::kTrustedDomains, FinaliseStep::kTrustedDomainParts, false,
     false},
};

}  // namespace

std::span<const CompiledList> CompiledLists() { return kCompiled; }

}  // namespace vela
