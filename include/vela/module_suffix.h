// The file suffix of a loadable module (the library itself and each
// component): ".so" on POSIX systems, ".dll" on Windows. Module file names
// are written as their stem followed by VELA_MODULE_SUFFIX, a string literal
// that joins narrow and wide literals alike ("bkSet" VELA_MODULE_SUFFIX,
// u"bkSet" VELA_MODULE_SUFFIX).
#ifndef VELA_MODULE_SUFFIX_H_
#define VELA_MODULE_SUFFIX_H_

#ifdef _WIN32
#define VELA_MODULE_SUFFIX ".dll"
#else
#define VELA_MODULE_SUFFIX ".so"
#endif

namespace vela {

inline constexpr char kModuleSuffix[] = VELA_MODULE_SUFFIX;

}  // namespace vela

#endif  // VELA_MODULE_SUFFIX_H_
