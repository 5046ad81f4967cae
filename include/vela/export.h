// Marks the functions a module exports; everything else stays hidden.
#ifndef VELA_EXPORT_H_
#define VELA_EXPORT_H_

#define VELA_EXPORT extern "C" __attribute__((visibility("default")))

#endif  // VELA_EXPORT_H_
