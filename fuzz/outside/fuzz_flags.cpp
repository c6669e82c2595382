// Fuzzes the command line: Setup's flags parsed from arguments split at zero bytes.
// Parsing never throws, and an Ok parse leaves only what follows the flags.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/io.h"

namespace {

class Discard : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start < in.size();) {
    size_t cut = in.find('\0', start);
    if (cut == std::string_view::npos) cut = in.size();
    args.emplace_back(in.substr(start, cut - start));
    start = cut + 1;
  }
  base::flag::FlagSet set("kestrova-setup.exe");
  set.Bool("uninstall", false, "uninstall");
  set.Bool("quiet", false, "quiet");
  set.Bool("preview", false, "preview");
  set.String("fresh", "", "freshness document");
  set.Bool("check-floor-gate", false, "floor gate");
  Discard out;
  base::flag::ParseStatus st = set.Parse(args, out);
  if (st == base::flag::ParseStatus::Ok && set.Args().size() > args.size()) abort();
  return 0;
}
