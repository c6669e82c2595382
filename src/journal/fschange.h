// File-system changes for a journal: a rename and a directory creation, each with its
// exact undo, over the file-system seam.
//
// Each Do and each Undo is exactly one call on the file system (no checks before or
// after), so a component built on them performs the same operations, in the same order, as
// if it called the file system itself; the journal only adds the record of what to take
// back.
#pragma once

#include <functional>
#include <string>

#include "host/fs.h"
#include "journal/journal.h"

namespace journal {

// Renames from to to; the undo renames to back to from.
//
// Exact when nothing exists at to: the file system replaces an existing file at to, and
// the replaced file cannot come back. Callers that might meet one check first (the swap
// places an entry only where nothing is). Failures are the file system's own
// (host::LinkError "rename FROM TO: ..."), unchanged.
//
//   journal::Journal j;
//   if (auto err = j.Do(std::make_unique<journal::RenameChange>(fs, "C:\\K\\a.dll", "C:\\K.old\\a.dll")))
//     return err;
//   ...
//   for (const journal::Step& s : j.Undo().Failed()) log("could not move back: %v", s.err);
class RenameChange : public Change {
 public:
  RenameChange(host::FileSystem& fs, std::string from, std::string to, Kind kind = Kind::Required)
      : Change(kind), fs_(fs), from_(std::move(from)), to_(std::move(to)) {}
  // "rename FROM → TO"
  std::string Describe() const override { return "rename " + from_ + " → " + to_; }
  const std::string& from() const { return from_; }
  const std::string& to() const { return to_; }

 protected:
  base::Error Apply() override { return fs_.Rename(from_, to_); }
  base::Error Revert() override { return fs_.Rename(to_, from_); }

 private:
  host::FileSystem& fs_;
  std::string from_;
  std::string to_;
};

// Creates one directory (the parent must exist); the undo removes it, and only it: the
// removal is not recursive, so it fails (and deletes nothing) when something is still
// inside. A directory that already exists is not taken over: Do fails with the file
// system's error (base::ErrExist in its chain), the change is not recorded, and the
// directory is never removed by it.
//
//   if (auto err = j.Do(std::make_unique<journal::MkdirChange>(fs, "C:\\K.old"))) return err;
class MkdirChange : public Change {
 public:
  MkdirChange(host::FileSystem& fs, std::string path, Kind kind = Kind::Required)
      : Change(kind), fs_(fs), path_(std::move(path)) {}
  // "mkdir PATH"
  std::string Describe() const override { return "mkdir " + path_; }
  const std::string& path() const { return path_; }

 protected:
  base::Error Apply() override { return fs_.Mkdir(path_); }
  base::Error Revert() override { return fs_.Remove(path_); }

 private:
  host::FileSystem& fs_;
  std::string path_;
};

// A tree this run creates (the staging tree, a scratch copy): fill makes it and leaves
// nothing behind when it fails (the change is then not recorded); the undo removes the
// tree whole. With removeOnCommit the commit also removes whatever is still there (a
// staging tree that was promoted has gone by then, and removing nothing succeeds).
//
//   j.Do(std::make_unique<journal::TreeChange>(fs, staging, "staging tree",
//                                              [&] { return extract(staging); }, true));
class TreeChange : public Change {
 public:
  TreeChange(host::FileSystem& fs, std::string path, std::string what, std::function<base::Error()> fill,
             bool removeOnCommit)
      : fs_(fs),
        path_(std::move(path)),
        what_(std::move(what)),
        fill_(std::move(fill)),
        removeOnCommit_(removeOnCommit) {}
  // "WHAT PATH"
  std::string Describe() const override { return what_ + " " + path_; }
  void Finalize() override {
    if (removeOnCommit_) fs_.RemoveAll(path_).ignore();
  }

 protected:
  base::Error Apply() override {
    base::Error err;
    try {
      err = fill_ ? fill_() : base::Error::success();
    } catch (...) {
      fs_.RemoveAll(path_).ignore();  // an unexpected failure leaves no partial tree either
      throw;
    }
    if (err) fs_.RemoveAll(path_).ignore();
    return err;
  }
  base::Error Revert() override { return fs_.RemoveAll(path_); }

 private:
  host::FileSystem& fs_;
  std::string path_;
  std::string what_;
  std::function<base::Error()> fill_;
  bool removeOnCommit_;
};

}  // namespace journal
