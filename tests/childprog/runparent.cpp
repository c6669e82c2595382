// The parent the runner's job tests kill: starts one program through the system runner,
// waits for it, and ends with its exit code.
//   kv_runparent [--outlive] PROGRAM ARGS...
#include <string>
#include <vector>

#include "base/process.h"
#include "base/utf8.h"

int wmain(int argc, wchar_t** argv) {
  base::ProgramSpec spec;
  int i = 1;
  if (i < argc && std::wstring(argv[i]) == L"--outlive") {
    spec.outlive = true;
    ++i;
  }
  if (i >= argc) return 100;
  spec.program = base::utf8::Narrow(argv[i++]);
  for (; i < argc; ++i) spec.args.push_back(base::utf8::Narrow(argv[i]));
  auto r = base::SystemRunner()->Run(base::Context::Background(), spec);
  return r ? r->exitCode : 101;
}
