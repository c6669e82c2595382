// Inside the swap engine: the entry-by-entry transaction of the fallback swap. Every
// rename and directory creation it makes is recorded in a change journal, so a failure
// part-way takes back exactly those steps, newest first.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "journal/journal.h"
#include "upgrade/swap.h"

namespace upgrade {

// One recorded step: kind "rename" (from → to) or "mkdir" (from is the created
// directory, to is empty), with its exact undo.
class TxnStep : public journal::Change {
 public:
  TxnStep(FS& fs, std::string kind, std::string from, std::string to)
      : fs_(fs), kind(std::move(kind)), from(std::move(from)), to(std::move(to)) {}
  std::string Describe() const override;

 protected:
  base::Error Apply() override;
  // A "mkdir" is taken back with a non-recursive Remove (the directory is empty again by
  // then); a "rename" by renaming to back to from.
  base::Error Revert() override;

 private:
  FS& fs_;

 public:
  const std::string kind;
  const std::string from;
  const std::string to;
};

// The transaction of one fallback swap. Not reusable across swaps.
class Txn {
 public:
  explicit Txn(const Env& env) : env_(env) {}

  // Renames from to to, retrying as Env's LeafRetries and LeafDelay say; recorded only
  // when it worked. The error is the last attempt's.
  base::Error rename(const std::string& from, const std::string& to);
  // Creates one directory; recorded only when it worked.
  base::Error mkdir(const std::string& path);
  // Moves from to to; a directory that cannot be renamed as a whole is recreated at to
  // and its entries moved one by one, leaving the emptied directory where it is.
  base::Error moveAside(const std::string& from, const std::string& to);
  // Puts from at to; where to is already a directory (a shell left by moveAside) and from
  // is one too, from's entries are merged into it. Any other existing to is a clash.
  base::Error place(const std::string& from, const std::string& to);
  // Undoes every recorded step, newest first, logging each; returns "kind from" of every
  // step that could not be undone. Afterwards nothing is recorded.
  std::vector<std::string> rollback();

 private:
  const Env& env_;
  journal::Journal j_;
};

}  // namespace upgrade
