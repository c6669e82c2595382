// Windows path arithmetic, independent of the host OS.
#include "base/winpath.h"

namespace base::winpath {

// Takes Windows paths apart and puts them together purely as text, without asking the file system.
// volumeNameLen decides where the volume ends, and cleaning, splitting and the test for absolute
// paths start from that length, so that ".." cannot climb into a share or drive name. Join, Dir,
// Extended and SamePath pass their text through Clean, which holds the rules for "." and ".." and
// for results that could be mistaken for another kind of path.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

namespace {

// Splits off the first element: (before, after, found).
bool cutPath(std::string_view path, std::string_view* before, std::string_view* after) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (IsSeparator(path[i])) {
      *before = path.substr(0, i);
      *after = path.substr(i + 1);
      return true;
    }
  }
  *before = path;
  *after = {};
  return false;
}

char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

size_t volumeNameLen(std::string_view path) {
  if (path.size() < 2) return 0;
  char c = path[0];
  if (path[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  // UNC and device paths start with two separators.
  if (!IsSeparator(path[0]) || !IsSeparator(path[1])) return 0;
  // cutPath takes its input by value, so rest can be both input and output. For "\\host\share\dir"
  // (16 characters) rest ends as "dir", and 16 - 3 - 1 = 12 is the length of "\\host\share".
  std::string_view rest = path.substr(2), p1, p2;
  cutPath(rest, &p1, &rest);
  // Nothing follows the second element, so "\\host\share", and even "\\host", is volume to its
  // end.
  if (!cutPath(rest, &p2, &rest)) return path.size();
  if (p1 != "." && p1 != "?") return path.size() - rest.size() - 1;  // \\host\share\ .
  // A device path; \\.\UNC\host\share\ names a share through the device namespace.
  if (p2.size() == 3 && upperASCII(p2[0]) == 'U' && upperASCII(p2[1]) == 'N' && upperASCII(p2[2]) == 'C') {
    std::string_view skip;
    cutPath(rest, &skip, &rest);
    if (!cutPath(rest, &skip, &rest)) return path.size();
  }
  return path.size() - rest.size() - 1;
}

}  // namespace

std::string FromSlash(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

std::string ToSlash(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string VolumeName(std::string_view path) { return FromSlash(path.substr(0, volumeNameLen(path))); }

std::string Clean(std::string_view original) {
  size_t volLen = volumeNameLen(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // A UNC volume stands by itself, while "C:" means the current directory of the drive and
    // becomes "C:.".
    if (volLen > 1 && IsSeparator(original[0]) && IsSeparator(original[1])) return FromSlash(original);
    return std::string(original) + ".";
  }
  bool rooted = IsSeparator(path[0]);
  size_t n = path.size();
  std::string out;
  // r is the read position in path; dotdot is the length of out that ".." must not cut into,
  // namely the root separator or the ".." elements already kept.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += kSeparator;
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2]))) {
      // Reading path[r + 1] stayed in range because the branch before took a "." that ends the
      // path.
      r += 2;
      // Drops the last element with its separator: at the ".." of "a\b\..\c" out is "a\b" and
      // shrinks to "a", and "c" then makes it "a\c".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        // With nothing left to drop, a relative path keeps the ".." and protects it from later
        // ones, so "..\.." stays whole. Under a root it is discarded.
        if (!out.empty()) out += kSeparator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kSeparator;
      // A colon in the first element of a relative path must not turn it into a
      // drive ("a/../c:" cleans to ".\c:", not "c:").
      if (out.empty() && volLen == 0 && r != 0) {
        for (size_t i = r; i < n && !IsSeparator(path[i]); ++i) {
          if (path[i] == ':') {
            out += ".\\";
            break;
          }
        }
      }
      for (; r < n && !IsSeparator(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  if (volLen == 0) {
    for (char c : out) {
      if (IsSeparator(c)) break;
      if (c == ':') {
        out = ".\\" + out;
        break;
      }
    }
    if (out.size() >= 3 && IsSeparator(out[0]) && out[1] == '?' && out[2] == '?') out = "\\." + out;
  }
  return FromSlash(std::string(original.substr(0, volLen)) + out);
}

std::string Join(const std::vector<std::string_view>& elems) {
  std::string b;
  char last = 0;
  for (std::string_view e : elems) {
    if (b.empty()) {
      // the first non-empty element goes in unchanged
    } else if (IsSeparator(last)) {
      // Leading separators of the next element would otherwise make a UNC path.
      while (!e.empty() && IsSeparator(e[0])) e.remove_prefix(1);
      if (b.size() == 1 && e.substr(0, 2) == "??" && (e.size() == 2 || IsSeparator(e[2]))) b += ".\\";
    } else if (last == ':') {
      // "C:" + "f" stays relative to the drive's current directory: "C:f".
    } else {
      // An empty element adds this separator too, but the next one then finds last set to it and
      // adds none: "a", "", "b" gives "a\b".
      b += kSeparator;
      last = kSeparator;
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  // Clean would turn an empty result into ".".
  if (b.empty()) return "";
  return Clean(b);
}

std::string Dir(std::string_view path) {
  std::string vol = VolumeName(path);
  size_t volLen = vol.size();
  size_t i = path.size();
  while (i > volLen && !IsSeparator(path[i - 1])) --i;
  // "C:\a\b" leaves "\a\" behind the volume, which cleans to "\a"; "C:f" leaves nothing, which
  // cleans to "." and gives "C:.".
  std::string dir = Clean(path.substr(volLen, i - volLen));
  if (dir == "." && volLen > 2) return vol;  // a UNC volume
  return vol + dir;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  path = path.substr(volumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  path = path.substr(i);
  // A root has lost its separator by now and then its volume, so "C:\" arrives here empty.
  if (path.empty()) return std::string(1, kSeparator);
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && !IsSeparator(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t volLen = volumeNameLen(path);
  size_t i = path.size();
  while (i > volLen && !IsSeparator(path[i - 1])) --i;
  // The volume stays in the first part even without a separator: "C:f" splits into "C:" and "f".
  // The two parts joined give path again.
  return {std::string(path.substr(0, i)), std::string(path.substr(i))};
}

bool IsAbs(std::string_view path) {
  size_t l = volumeNameLen(path);
  // "\a" has no volume and depends on the current drive, so it is not absolute.
  if (l == 0) return false;
  if (IsSeparator(path[0]) && IsSeparator(path[1])) return true;
  path = path.substr(l);
  return !path.empty() && IsSeparator(path[0]);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

std::string Extended(std::string_view path) {
  std::string p = FromSlash(path);
  // Must come before the UNC test, which "\\?\C:\x" would also pass and so receive a second
  // prefix.
  if (p.rfind("\\\\?\\", 0) == 0 || p.rfind("\\\\.\\", 0) == 0) return p;
  bool drive = p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) &&
               p[1] == ':' && p[2] == '\\';
  // Behind the prefix Windows no longer resolves "." and "..", so they have to be gone before it
  // is added.
  if (drive) return "\\\\?\\" + Clean(p);
  if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\')
    return "\\\\?\\UNC\\" + Clean(p).substr(2);
  return p;
}

bool SamePath(std::string_view a, std::string_view b) { return EqualFoldASCII(Clean(a), Clean(b)); }

}  // namespace base::winpath
