// Parts of the file-system seam shared by both bindings: its sentinels and the
// mapping of Windows paths onto a directory.
#include "host/fs.h"

#include <random>

#include "base/fmt.h"
#include "base/winpath.h"

namespace host {

const base::Error ErrClosed = base::New("file already closed");
const base::Error ErrUnsupportedPath = base::New("UNC, device and drive-relative paths are not supported");

base::Result<std::string> MapWindowsPath(std::string_view root, std::string_view path) {
  std::string vol = base::winpath::VolumeName(path);
  if (vol.empty()) return base::winpath::ToSlash(path);
  // A drive-relative path names the drive's current directory, which a mapped
  // drive does not have; UNC and device paths name no drive at all.
  bool drive = vol.size() == 2 && vol[1] == ':';
  if (!drive || path.size() == 2 || !base::winpath::IsSeparator(path[2])) return ErrUnsupportedPath;

  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  char letter = vol[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // Cleaning a rooted path resolves ".." lexically and stops at the root, as
  // Windows does, so "C:\..\x" stays on the drive instead of leaving the root.
  std::string rest = base::winpath::Clean(path.substr(2));
  std::string out(root);
  out += '/';
  out += letter;
  if (rest != "\\") out += base::winpath::ToSlash(rest);
  return out;
}

namespace {

std::string randomHex() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return base::Sprintf("%016x", rng());
}

}  // namespace

base::Error WriteFileAtomic(FileSystem& fs, const std::string& path, const std::string& tmpPattern,
                            std::string_view content) {
  std::string tmp = tmpPattern;
  size_t star = tmp.rfind('*');
  if (star == std::string::npos) return base::Errorf("temporary file pattern %q has no \"*\"", tmpPattern);
  tmp.replace(star, 1, randomHex());
  auto f = fs.Create(tmp, CreateMode::Exclusive);
  if (!f) return f.error();
  base::Error err;
  if (auto w = (*f)->Write(content); !w) err = w.error();
  if (!err) err = (*f)->Sync();
  base::Error closeErr = (*f)->Close();
  if (!err) err = closeErr;
  if (!err) err = fs.Rename(tmp, path);
  if (err) fs.Remove(tmp).ignore();
  return err;
}

}  // namespace host
