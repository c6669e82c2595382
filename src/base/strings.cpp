// ASCII white-space helpers and joining.
#include "base/strings.h"

namespace base {

// The result is a view into the caller's characters, so it must not outlive them. An all-blank s
// is already used up by the first loop.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsASCIISpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsASCIISpace(s[i])) ++i;
    // Trailing white space leaves i equal to start, so it adds no empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace base
