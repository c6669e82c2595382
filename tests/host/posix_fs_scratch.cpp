// The Linux scratch folder: a MappedFileSystem over a new temporary directory, and
// links made with symlink(2) on the mapped paths.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fs_scratch.h"

namespace hosttest {

struct Scratch::Impl {
  std::string root;  // the POSIX directory the drives are mapped onto
};

Scratch::Scratch() : impl_(std::make_unique<Impl>()) {
  std::string tmpl = "/tmp/kv-hostfs-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  impl_->root = tmpl;
  fs_ = host::MappedFileSystem(impl_->root);
  dir_ = "C:\\scratch";
  if (::mkdir((impl_->root + "/C").c_str(), 0755) != 0) ADD_FAILURE() << "mkdir C: " << std::strerror(errno);
  if (auto err = fs_->Mkdir(dir_)) ADD_FAILURE() << err.message();
}

Scratch::~Scratch() {
  if (impl_->root.empty()) return;
  if (auto err = host::NativeFileSystem()->RemoveAll(impl_->root)) ADD_FAILURE() << err.message();
}

std::string Scratch::Symlink(const std::string& target, const std::string& link) {
  auto t = host::MapWindowsPath(impl_->root, target);
  auto l = host::MapWindowsPath(impl_->root, link);
  if (!t || !l) return "unmappable path";
  if (::symlink(t->c_str(), l->c_str()) != 0)
    ADD_FAILURE() << "symlink " << *l << ": " << std::strerror(errno);
  return "";
}

void Scratch::SetReadOnly(const std::string& path) {
  auto p = host::MapWindowsPath(impl_->root, path);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(::chmod(p->c_str(), 0444), 0) << std::strerror(errno);
}

bool UnderWine() { return false; }

}  // namespace hosttest
