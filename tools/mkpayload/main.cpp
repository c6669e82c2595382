// mkpayload: builds payload containers and lets a release engineer look into them.
//
//   mkpayload pack [--manifests] [--level N] [--threads N] DIR OUT
//   mkpayload list [LIMITS] CONTAINER
//   mkpayload extract [LIMITS] CONTAINER DIR
//   mkpayload verify DIR
//
// LIMITS: --max-total N --max-entry N --max-entries N --max-window N (default: the
// limits Setup extracts with). Errors print their exact text on standard error and exit
// with code 1; a wrong command line exits with code 2.
#include <cstdio>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "base/io.h"
#include "manifest/manifests.h"
#include "mkpayload/mkpayload.h"
#include "payload/internal.h"

#ifdef _WIN32
#include "base/utf8.h"
#endif

namespace {

// Turns the command line into one call to the library. Both entry points drop the program name and
// pass the rest to run, which parses the options, checks the number of positionals for the command
// and then does the work. Errors come back as values and end in fail (code 1) or usage (code 2),
// whose result becomes the exit code. Listings and verification lines go to standard output
// through print.
constexpr const char* kUsage =
    "usage:\n"
    "  mkpayload pack [--manifests] [--level N] [--threads N] DIR OUT\n"
    "  mkpayload list [LIMITS] CONTAINER\n"
    "  mkpayload extract [LIMITS] CONTAINER DIR\n"
    "  mkpayload verify DIR\n"
    "LIMITS: --max-total N --max-entry N --max-entries N --max-window N\n";

void print(const std::string& s) { base::Stdout()->Write(s).error().ignore(); }

int usage(const std::string& why) {
  base::Stderr()->Write("mkpayload: " + why + "\n" + kUsage).error().ignore();
  return 2;
}

int fail(const base::Error& err) {
  base::Stderr()->Write(err.message() + "\n").error().ignore();
  return 1;
}

// Takes the lowest three bits each round and puts the digit in front, then adds a leading 0: 438
// gives 6, 6, 6 and so "0666". The do-while yields one digit even for mode 0, which prints as
// "00".
std::string octal(uint32_t mode) {
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('0' + (mode & 7)));
    mode >>= 3;
  } while (mode != 0);
  return "0" + s;
}

int run(const std::vector<std::string>& argv) {
  if (argv.empty()) return usage("no command");
  const std::string cmd = argv[0];
  mkpayload::Args a;
  std::string why;
  // Options are parsed before the command name is checked, so an unknown command followed by an
  // option is reported as an unknown option.
  if (!mkpayload::ParseArgs(cmd, std::vector<std::string>(argv.begin() + 1, argv.end()), &a, &why)) {
    return usage(why);
  }
  auto fs = host::NativeFileSystem();
  const auto& p = a.positional;

  if (cmd == "pack") {
    if (p.size() != 2) return usage("pack takes DIR OUT");
    if (base::Error err = mkpayload::Pack(*fs, p[0], p[1], a.pack)) return fail(err);
    return 0;
  }
  if (cmd == "list" || cmd == "extract") {
    if (p.size() != (cmd == "list" ? 1u : 2u))
      return usage(cmd == "list" ? "list takes CONTAINER" : "extract takes CONTAINER DIR");
    base::Result<std::unique_ptr<mkpayload::MappedFile>> m = mkpayload::MappedFile::Open(p[0]);
    if (!m) return fail(m.error());
    mkpayload::MappedFile& file = **m;
    if (cmd == "extract") {
      // The callback borrows file, which m owns. That holds because m lives until run returns,
      // after Extract is done.
      auto release = [&file](size_t b, size_t e) { file.Release(b, e); };
      if (base::Error err = payload::Extract(*fs, file.data(), p[1], a.limits, release, file.ReadAt()))
        return fail(err);
      return 0;
    }
    uint64_t n = 0, bytes = 0;
    // Lines are printed while the container is being decoded, so a damaged one can list some
    // entries before the error. The totals line appears only when List has succeeded, its end
    // check included.
    base::Error err = mkpayload::List(file.data(), a.limits, [&](const mkpayload::ListedEntry& e) {
      print(base::Sprintf("%s %s %12d %s\n", e.isDir ? "d" : "f", octal(e.mode), e.size, e.name));
      ++n;
      bytes += e.size;
    });
    if (err) return fail(err);
    print(base::Sprintf("%d entries, %d bytes in files, %d bytes in the container\n", n, bytes,
                        file.data().size()));
    return 0;
  }
  if (cmd == "verify") {
    if (p.size() != 1) return usage("verify takes DIR");
    base::Result<std::string> dir = payload::AbsPath(p[0]);
    if (!dir) return fail(dir.error());
    // The callback gets its lines without a line end, so the newline is added here.
    if (base::Error err =
            manifest::VerifyPayloadManifest(*fs, *dir, [](const std::string& l) { print(l + "\n"); })) {
      return fail(err);
    }
    return 0;
  }
  return usage("unknown command " + cmd);
}

}  // namespace

#ifdef _WIN32
// Wide arguments keep file names that the process's ANSI code page could not represent.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::utf8::Narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
