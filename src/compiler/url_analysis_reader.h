// The tag reader of URLAnalysis.xml.
#ifndef VELA_COMPILER_URL_ANALYSIS_READER_H_
#define VELA_COMPILER_URL_ANALYSIS_READER_H_

#include <string_view>

#include "dataobjects/url_analysis.h"

namespace vela {

// `tag` is lower-cased with its brackets, as ParseTagLine gives it:
//   "<k>"  the current key = `value` decoded from UTF-8
//   "<p>"  the current probability = atof(`value`); appends the pending key
//          {hash of the current key, the probability as a 32-bit float}
//   "<w>"  appends `value` decoded from UTF-8 to wordList
// Other tags are ignored. The current key and probability are process-wide
// (kept between lines, files and compiles) and belong to the compiling
// thread.
void ReadUrlAnalysisTag(std::string_view tag, std::string_view value, CURLAnalysisData* data);

}  // namespace vela

#endif  // VELA_COMPILER_URL_ANALYSIS_READER_H_
