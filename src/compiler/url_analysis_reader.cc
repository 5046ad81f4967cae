#include "compiler/url_analysis_reader.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "text/string_utilities.h"

namespace vela {

namespace {

// The reader's current key and probability: process-wide, kept between
// lines, files and compiles. Only the compiling thread touches them.
struct CurrentKey {
  std::u16string key;
  double probability = 0;
};

CurrentKey& Current() {
  static CurrentKey current;
  return current;
}

// A double as the nearest single-precision value; beyond the single range it
// becomes an infinity (a plain conversion would be undefined there).
float ToFloat(double value) {
  if (value > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (value < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace

void ReadUrlAnalysisTag(std::string_view tag, std::string_view value, CURLAnalysisData* data) {
  CurrentKey& current = Current();
  if (tag == "<k>") {
    current.key = Utf8ToWide(value);
  } else if (tag == "<p>") {
    // atof: strtod without an end pointer.
    current.probability = std::strtod(std::string(value).c_str(), nullptr);
    data->pendingKeys.push_back({UrlAnalysisKeyHash(current.key), ToFloat(current.probability)});
  } else if (tag == "<w>") {
    data->wordList.push_back(Utf8ToWide(value));
  }
}

}  // namespace vela
