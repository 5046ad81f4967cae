// trace-docs: writes the generated part of docs/tracing.md, the modules and
// their trace points, from the source tree's numbering constants and the
// trace catalogue.
//
//   trace-docs SOURCE_DIR           rewrite SOURCE_DIR/docs/tracing.md
//   trace-docs --check SOURCE_DIR   compare it, change nothing
//
// Exit status: 0 when the file is (now) current and no problem was found;
// 1 when --check found it out of date, or on a problem (each on stderr);
// 2 for a bad command line.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "trace_points.h"

namespace {

int Usage() {
  std::cerr << "usage: trace-docs [--check] SOURCE_DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vela::tracedocs;
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) return Usage();
  const std::string sourceDir = argv[argc - 1];
  const std::string path = sourceDir + "/docs/tracing.md";

  const Scan scan = ScanSourceTree(sourceDir);
  for (const std::string& p : scan.problems) std::cerr << "trace-docs: " << p << "\n";

  std::ifstream in(path, std::ios::binary);
  const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t marker = old.find(kGeneratedMarker);
  const std::string written = old.substr(0, marker == std::string::npos ? old.size() : marker);
  const std::string wanted = written + RenderMarkdown(scan);
  if (check) {
    if (wanted != old) {
      std::cerr << "trace-docs: " << path << " is out of date: run trace-docs " << sourceDir
                << " (build/dev/bin/trace-docs)\n";
      return 1;
    }
  } else if (wanted != old) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << wanted;
    if (!out.flush()) {
      std::cerr << "trace-docs: cannot write " << path << "\n";
      return 1;
    }
  }
  return scan.problems.empty() ? 0 : 1;
}
