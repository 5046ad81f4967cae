// The element reader of TrustedDomains.xml. Records look like
//
//   <trusted.domain>
//     <domain>example.com</domain>     the record's domain; also a domain
//                                      entry of trustedDomainSites
//     <cn>Example Ltd</cn>             the record's name (decoded)
//     <ct>phrase^phrase</ct>           phrases of ctSearch (decoded, "^" list)
//     <tt>phrase^phrase</tt>           phrases of ttSearch
//     <ut>string^string</ut>           strings of utSearch
//     <dt>a.example^b.example</dt>     domains of dtLocations targeting the
//                                      record's domain; every dt domain of
//                                      the record so far is also added to
//                                      trustedDomainSites
//     <nt>no</nt>                      clears the record's flag (any case)
//   </trusted.domain>                  commits the record
//
// A tag other than the two trusted.domain tags is acted on only when its
// value is not empty; other lines are ignored. A record without <domain>
// keeps the domain of the record before it.
//
// A line that a list cannot take (a text too long for the format, a list at
// its kMaxListEntries, which the repeated dt domains of one record reach
// soonest) ends the reading at that line; the room for all of a <dt> line's
// entries is checked before the first is added.
#ifndef VELA_COMPILER_TRUSTED_DOMAIN_READER_H_
#define VELA_COMPILER_TRUSTED_DOMAIN_READER_H_

#include <cstddef>
#include <cstdint>

#include "compiler/rule_source.h"
#include "dataobjects/configuration.h"
#include "dataobjects/netlocations.h"
#include "dataobjects/trusted_domains.h"

namespace vela {

// The reader as the rule-source load calls it: fills the Configuration's
// trustedDomainSites and trustedDomainInfoManager. False when the buffer or
// the Configuration is missing, and when a line is refused (context->error
// and context->errorLine then say why and where); else true.
bool ReadTrustedDomains(ReaderContext* context, const char* buffer, size_t size,
                        Configuration* configuration, int32_t pauseMs, int32_t lineBudget);

// Reads buffer[0, size) line by line into the two targets, pausing by the
// rule of LinePause. False when the buffer or either target is missing, or
// when a line is refused, as above.
bool ReadTrustedDomains(ReaderContext* context, const char* buffer, size_t size,
                        NetLocations* trustedDomainSites, TrustedDomainInfoManager* manager,
                        int32_t pauseMs, int32_t lineBudget);

}  // namespace vela

#endif  // VELA_COMPILER_TRUSTED_DOMAIN_READER_H_
