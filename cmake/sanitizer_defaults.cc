// Default options of the address sanitizer's runtime for every program of a
// sanitizer or fuzz build (the tools, the tests, the fuzz targets). An
// ASAN_OPTIONS in the environment still adds to or overrides them.
//
// intercept_tls_get_addr=0: the runtimes of GCC 12 and clang 16 take a
// thread-local block that a module loaded with dlopen gets from malloc for a
// block of an old C library's layout whenever its address lies 16 bytes into
// a page, read a size from the allocator's own header in front of it, and the
// leak check at exit then scans that made-up range and dies ("Tracer caught
// signal 11"). The product's components each keep a thread-local error and
// are loaded and unloaded many times, so the coincidence comes up now and
// then. Without the interception the leak check still finds those blocks
// through the thread's own static block, where the C library keeps its
// pointers to them.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0";
}
