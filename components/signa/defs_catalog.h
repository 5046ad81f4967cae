// The catalog of a definitions directory, "defs.ccs": which version of the
// definitions the directory holds (format in vela/signa.h).
#ifndef VELA_COMPONENTS_SIGNA_DEFS_CATALOG_H_
#define VELA_COMPONENTS_SIGNA_DEFS_CATALOG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "vela/signa.h"

namespace vela::signa {

// A version of the definitions: later is the later date, then the higher
// revision.
struct DefsVersion {
  uint32_t date = 0;  // YYYYMMDD
  uint32_t revision = 0;

  uint16_t Year() const { return static_cast<uint16_t>(date / 10000); }
  uint16_t Month() const { return static_cast<uint16_t>(date / 100 % 100); }
  uint16_t Day() const { return static_cast<uint16_t>(date % 100); }
};

inline bool IsLater(const DefsVersion& a, const DefsVersion& b) {
  return a.date != b.date ? a.date > b.date : a.revision > b.revision;
}

// The largest catalog read; anything longer is no catalog.
inline constexpr uint64_t kMaxCatalogBytes = 64 * 1024;

// Whether `date` (YYYYMMDD) names a day of the calendar, years 1 to 9999.
bool IsCalendarDate(uint32_t date);

// The version the text of a catalog names; false when it is malformed.
bool ParseCatalog(std::string_view text, DefsVersion* version);

// Reads the catalog of `directory` (UTF-8): kSignaOk, or
//   kSignaCatalogNotAuthentic  with `authenticate`: the catalog is no regular
//                              file owned by root or the running user and
//                              writable by nobody else (on Windows: no
//                              regular file, or a link to one)
//   kSignaCatalogMissing       no catalog, no regular file, or unreadable
//   kSignaCatalogMalformed     see ParseCatalog, or beyond kMaxCatalogBytes
SignaResult ReadCatalog(const std::string& directory, bool authenticate, DefsVersion* version);

}  // namespace vela::signa

#endif  // VELA_COMPONENTS_SIGNA_DEFS_CATALOG_H_
