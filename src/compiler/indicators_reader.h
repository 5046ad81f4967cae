// The reader of Indicators.xml. Each line is one tag and value; the reader
// keeps a current indicator and a current expression:
//
//   <indicator>    a new indicator with the defaults (any unfinished one is
//                  dropped)
//   <onweight> <offweight>                   decimal number (as atof)
//   <tdpriority> <category> <operatorid>     decimal integer (as atoi)
//   <expression>   a new expression with the defaults (any unfinished one is
//                  dropped)
//   <fieldid> <methodid> <valuetype>         decimal integer; <valuetype>
//                                            also marks the type as given
//   <value>        decoded, folded, ExpressionValue::SetValue (its words
//                  are added at once, the searches built once for all the
//                  values of the expression, at its end)
//   </expression>  hands the expression to the current indicator
//   </indicator>   hands the indicator to IndicatorsData (under its lock)
//
// Field tags act only with a current object and a non-empty value; tags are
// compared in full, every other line is ignored. What is unfinished at the
// end of the file is dropped. A <value> whose words take a search of the
// expression past what the format can address can never be stored: the
// reading stops at its line.
#ifndef VELA_COMPILER_INDICATORS_READER_H_
#define VELA_COMPILER_INDICATORS_READER_H_

#include <cstddef>

#include "compiler/rule_source.h"
#include "dataobjects/indicators.h"

namespace vela {

// Reads buffer[0, size) (the file buffer with its terminating 0) into *data.
// Returns false without a buffer or a data object, and when a value can never
// be stored (context->error and context->errorLine then say why and where);
// true once the lines have been handled.
bool ReadIndicatorsSource(ReaderContext* context, const char* buffer, size_t size,
                          IndicatorsData* data);

}  // namespace vela

#endif  // VELA_COMPILER_INDICATORS_READER_H_
