// ASCII white-space helpers for reading the output of system tools and version texts,
// with the meaning of Go's strings.TrimSpace and strings.Fields on ASCII input, and
// the joining of texts into one line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without leading and trailing ASCII white space.
//   TrimSpace("  STATE : 4\r\n") == "STATE : 4"
std::string_view TrimSpace(std::string_view s);

// The runs of s separated by ASCII white space (none for a blank s).
//   Fields(" 4  RUNNING ") == {"4", "RUNNING"}
std::vector<std::string_view> Fields(std::string_view s);

// parts with sep between each two ("" for none).
//   Join({"a", "b"}, "; ") == "a; b"
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace base
