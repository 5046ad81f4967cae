// Marks the functions a module exports; everything else stays hidden.
#ifndef VELA_EXPORT_H_
#define VELA_EXPORT_H_

#ifdef _WIN32
// A DLL exports what is marked so, and only that.
#define VELA_EXPORT extern "C" __declspec(dllexport)
#else
#define VELA_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#endif  // VELA_EXPORT_H_
