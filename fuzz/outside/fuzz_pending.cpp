// Fuzzes the system's pending-delete list as the purge reads it: entries split at
// zero bytes, filtered for an install dir with and without alias resolution. Nothing
// is invented: the kept entries are a subsequence of the input, and what resolution
// removes includes what the text alone removes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "deferdel/pending.h"
#include "deferdel/resolve.h"

namespace {

bool subsequence(const std::vector<std::string>& sub, const std::vector<std::string>& all) {
  size_t i = 0;
  for (const std::string& e : all) {
    if (i < sub.size() && sub[i] == e) ++i;
  }
  return i == sub.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> entries;
  for (size_t start = 0; start <= in.size();) {
    size_t cut = in.find('\0', start);
    if (cut == std::string_view::npos) cut = in.size();
    entries.emplace_back(in.substr(start, cut - start));
    start = cut + 1;
  }
  const std::string dir = "C:\\Program Files\\Kestrova";
  deferdel::ResolverOps ops;
  ops.volumeDrive = [](const std::string& v) -> std::optional<std::string> {
    if (v.size() % 2) return "C:";
    return std::nullopt;
  };
  ops.deviceDrive = [](const std::string& d) -> std::optional<std::string> {
    if (d.size() % 3 == 0) return "C:";
    return std::nullopt;
  };
  ops.longName = [](const std::string& p) -> std::optional<std::string> {
    if (p.find('~') != std::string::npos) return "C:\\Program Files";
    if (p.size() % 2) return p;
    return std::nullopt;
  };
  deferdel::Filtered text = deferdel::FilterPending(entries, dir, nullptr);
  deferdel::Filtered resolved = deferdel::FilterPending(entries, dir, deferdel::MakeResolver(ops));
  if (text.err || resolved.err) abort();
  if (!subsequence(text.kept, entries) || !subsequence(resolved.kept, entries)) abort();
  if (resolved.removed < text.removed) abort();
  if (!subsequence(resolved.kept, text.kept)) abort();
  for (const std::string& e : entries) {
    (void)deferdel::parsePath(e);
    (void)deferdel::resolvePendingPath(deferdel::pendingPath(e), ops);
  }
  return 0;
}
