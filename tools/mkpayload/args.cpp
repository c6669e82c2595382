// The packing tool's command line.
#include <cstdint>
#include <limits>

#include "base/fmt.h"
#include "mkpayload/mkpayload.h"

namespace mkpayload {
namespace {

// Decimal digits only, at most max: a value that would not fit its setting is refused
// rather than wrapped.
bool parseNumber(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d <= max without computing it, so nothing wraps. With max 2147483647 and v
    // 214748364, a 7 passes because (max - 7) / 10 is 214748364, while an 8 gives 214748363 and is
    // refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

// Goes through the words once, and a repeated option keeps its last value. On false, a may already
// hold the words read before the bad one.
bool ParseArgs(const std::string& cmd, const std::vector<std::string>& in, Args* a, std::string* why) {
  constexpr uint64_t kInt = std::numeric_limits<int>::max();
  constexpr uint64_t kInt64 = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kUint64 = std::numeric_limits<uint64_t>::max();
  bool packCmd = cmd == "pack";
  bool limitsCmd = cmd == "list" || cmd == "extract";
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s == "--") {
      a->positional.insert(a->positional.end(), in.begin() + static_cast<long>(i) + 1, in.end());
      break;
    }
    // A lone "-" or a word such as "-x" has no double dash and counts as positional.
    if (s.size() < 2 || s.compare(0, 2, "--") != 0) {
      a->positional.push_back(s);
      continue;
    }
    if (packCmd && s == "--manifests") {
      a->pack.manifests = true;
      continue;
    }
    uint64_t max = 0;
    if (packCmd && (s == "--level" || s == "--threads")) max = kInt;
    if (limitsCmd && (s == "--max-total" || s == "--max-entry" || s == "--max-entries")) max = kInt64;
    if (limitsCmd && s == "--max-window") max = kUint64;
    // Each known number option sets a nonzero max above, so 0 can stand for an option this command
    // does not take.
    if (max == 0) {
      *why = "unknown option " + s + " for " + cmd;
      return false;
    }
    uint64_t v = 0;
    // The bounds test comes first, so in[i + 1] is not read when the option is the last word.
    if (i + 1 >= in.size() || !parseNumber(in[i + 1], max, &v)) {
      *why = base::Sprintf("%s needs a number from 0 to %d", s, max);
      return false;
    }
    // Steps over the value, which would otherwise be read again as a positional.
    ++i;
    if (s == "--level") a->pack.level = static_cast<int>(v);
    if (s == "--threads") a->pack.threads = static_cast<int>(v);
    if (s == "--max-total") a->limits.MaxTotal = static_cast<int64_t>(v);
    if (s == "--max-entry") a->limits.MaxEntry = static_cast<int64_t>(v);
    if (s == "--max-entries") a->limits.MaxEntries = static_cast<int64_t>(v);
    if (s == "--max-window") a->limits.MaxWindow = v;
  }
  return true;
}

}  // namespace mkpayload
