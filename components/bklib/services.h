// The services of the framework library behind its table (vela/framework.h
// gives each one's contract). Every function takes null arguments as a
// failure and throws nothing.
#ifndef VELA_BKLIB_SERVICES_H_
#define VELA_BKLIB_SERVICES_H_

#include <cstdint>
#include <string>

#include "vela/framework.h"
#include "vela/value_bag.h"

namespace vela::bklib {

// Objects (value_bag.cc, text_object.cc), each with one reference.
IValueBag* CreateValueBag();
ITextObject* CreateTextObject(const char16_t* text);
// The same from a text already built; null when out of memory or longer
// than a text object can say.
ITextObject* NewTextObject(std::u16string text);

// Paths and files (paths.cc).
ITextObject* ExpandPathVariable(const char16_t* text);
ITextObject* JoinPath(const char16_t* dir, const char16_t* name);
ITextObject* DerivePath(const char16_t* path);
bool DeleteFile(const char16_t* path, uint32_t flags);

// Events (events.cc).
WaitableHandle CreateEventObject(const void* security, uint32_t manualReset, uint32_t initialState,
                                 const char16_t* name, uint32_t flags, uint32_t access);
bool SignalEventObject(WaitableHandle event);
bool ResetEventObject(WaitableHandle event);
bool WaitEventObject(WaitableHandle event, uint32_t timeoutMs);
void CloseEventObject(WaitableHandle event);

// The error report (error_report.cc): one JSON line in kErrorReportFile of
// the state directory.
inline constexpr char kErrorReportFile[] = "error_reports.jsonl";
bool SubmitErrorReport(Result code, const void* address, uint32_t value1, uint32_t value2);

// Module names (module_names.cc): the name registered for the module
// holding `address`, empty when none.
ModuleNameHandle RegisterModuleName(const char16_t* name, const void* address);
void UnregisterModuleName(ModuleNameHandle handle);
std::string RegisteredModuleName(const void* address);

// The silo of an isolated installation (silo.cc). Each value is empty
// until the library tells it. A framework with a silo keeps its state in
// the folder "silos/<siloId>" of the state directory.
bool SetSilo(const char16_t* siloId);
bool SetRegistryHive(const char16_t* registryHive);
bool SetRegistryView(uint32_t registryView);
std::string SiloId();
std::string RegistryHive();
std::string RegistryViewText();  // the view in decimal
// The framework's own state directory, created 0700 when missing; empty
// when it cannot be had.
std::string FrameworkStateDirectory();

// The framework's trace points: its own message identifier, information
// messages naming what the library told it.
inline constexpr Guid kFrameworkTrace = MakeGuid("5B0C8E61-3D2A-4F7B-9E14-6A1D2C3B4E30");
inline constexpr uint16_t kTraceSilo = 1;          // (siloId)
inline constexpr uint16_t kTraceRegistryHive = 2;  // (registryHive)
inline constexpr uint16_t kTraceRegistryView = 3;  // (registryView)

}  // namespace vela::bklib

#endif  // VELA_BKLIB_SERVICES_H_
