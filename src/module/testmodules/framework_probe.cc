// A host process for the tests of the framework binding: loads the library
// named on the command line as the update engine does and prints, one
// "name=value" a line, which framework the library bound and what that
// framework was told:
//
//   bound=<file of the bkLib.so loaded in the process, found by its name>
//   copies=<number of distinct bkLib.so files mapped into the process>
//   installation=<the framework's installation directory>
//   silo=, hive=, view=, state=<the framework's path variables VelaSiloId,
//                  VelaRegistryHive, VelaRegistryView, VelaStateDir>
//
// A value the framework cannot give is "<none>". Exit status 0 when the
// library loaded and a framework is bound, 1 otherwise (the reason on
// standard error), 2 for a wrong command line.
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <tlhelp32.h>
#endif

#include "platform/file.h"
#include "platform/module.h"
#include "platform/unicode.h"
#include "vela/framework.h"

namespace {

using vela::FrameworkServices;

std::string Expanded(const FrameworkServices* services, const char16_t* text) {
  vela::ITextObject* object = services->ExpandPathVariable(text);
  if (object == nullptr) return "<none>";
  std::string value = vela::platform::Utf16ToUtf8(std::u16string(object->GetText(), object->GetLength()));
  object->Release();
  return value;
}

std::string InstallationDirectory(const FrameworkServices* services) {
  char16_t buffer[4096];
  uint32_t size = sizeof(buffer);
  if (!services->GetInstallationDirectory(buffer, &size)) return "<none>";
  return vela::platform::Utf16ToUtf8(buffer);
}

#ifdef _WIN32
// The distinct files named bkLib.dll among the process's modules.
size_t MappedCopies() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::set<std::wstring> files;
  MODULEENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Module32FirstW(snapshot, &entry); more; more = ::Module32NextW(snapshot, &entry)) {
    if (::lstrcmpiW(entry.szModule, L"bkLib.dll") == 0) files.insert(entry.szExePath);
  }
  ::CloseHandle(snapshot);
  return files.size();
}
#else
// The distinct files named bkLib.so among the process's mappings.
size_t MappedCopies() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> files;
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash);
    if (vela::platform::BaseName(file) == vela::kFrameworkLibraryName) files.insert(file);
  }
  return files.size();
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // "\n" ends a line, as elsewhere
#endif
  if (argc != 2) {
    std::fprintf(stderr, "usage: vela_framework_probe LIBRARY\n");
    return 2;
  }
  vela::platform::DynamicModule library;
  if (!library.Load(argv[1])) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], library.loadErrorText().c_str());
    return 1;
  }
  // A load by name finds the copy the library bound, wherever it lies.
  vela::platform::DynamicModule framework;
  if (!framework.Attach(vela::kFrameworkLibraryName)) {
    std::fprintf(stderr, "no framework bound: %s\n", framework.loadErrorText().c_str());
    return 1;
  }
  void* entry = framework.Resolve(vela::kGetFrameworkServicesExport);
  if (entry == nullptr) {
    std::fprintf(stderr, "the bound framework has no table\n");
    return 1;
  }
  const FrameworkServices* services = reinterpret_cast<vela::GetFrameworkServicesFunction>(entry)();
  std::printf("bound=%s\n", vela::platform::ModulePathOf(entry).c_str());
  std::printf("copies=%zu\n", MappedCopies());
  std::printf("installation=%s\n", InstallationDirectory(services).c_str());
  std::printf("silo=%s\n", Expanded(services, u"%VelaSiloId%").c_str());
  std::printf("hive=%s\n", Expanded(services, u"%VelaRegistryHive%").c_str());
  std::printf("view=%s\n", Expanded(services, u"%VelaRegistryView%").c_str());
  std::printf("state=%s\n", Expanded(services, u"%VelaStateDir%").c_str());
  return 0;
}
