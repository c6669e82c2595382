// The commit record's format and its atomic write.
#include "upgrade/record.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "base/syserr.h"

namespace upgrade {

namespace {

// Turns a Record into five newline-ended lines of text and back, and keeps that text in a file
// beside the install directory. WriteRecord formats the record and replaces the file; ReadRecord
// loads it with a size bound and hands it to ParseRecord, which takes the fields only in the order
// FormatRecord writes them. A missing file is an ordinary result for reading and removing, while a
// malformed one is an error. Both directions depend on the same magic line and key order, so a
// format change must touch both.
constexpr std::string_view kMagic = "kestrova-upgrade-record 1";
// A record is a handful of short lines; anything larger is not one.
constexpr size_t kMaxRecordBytes = 4096;

base::Result<bool> parseBool(std::string_view key, std::string_view v) {
  if (v == "1") return true;
  if (v == "0") return false;
  return base::Errorf("upgrade record: %s: want 0 or 1, got %q", key, v);
}

}  // namespace

std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::Begun:
      return "begun";
    case Phase::Swapped:
      return "swapped";
    case Phase::Committed:
      return "committed";
  }
  return "?";
}

// Plain concatenation: "C:\X" gives the sibling "C:\X.transaction", so installDir must come
// without a trailing separator, which would put the record inside the directory.
std::string RecordPath(const std::string& installDir) { return installDir + ".transaction"; }

std::string FormatRecord(const Record& r) {
  return base::Sprintf("%s\nphase=%s\nparked=%s\nservice=%d\nrecovery=%d\n", kMagic, PhaseName(r.phase),
                       r.parked, r.hadService ? 1 : 0, r.recoveryActions ? 1 : 0);
}

base::Result<Record> ParseRecord(std::string_view text) {
  if (text.size() > kMaxRecordBytes)
    return base::Errorf("upgrade record: larger than %d bytes", kMaxRecordBytes);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    // A text cut off in its last line is refused here, so a shortened parked path is not taken for
    // the whole one.
    if (nl == std::string_view::npos) return base::New("upgrade record: the last line is not complete");
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() != 5 || lines[0] != kMagic)
    return base::New("upgrade record: not a record of this version");
  Record r;
  const char* keys[] = {"phase", "parked", "service", "recovery"};
  for (size_t i = 0; i < 4; ++i) {
    std::string_view line = lines[i + 1];
    std::string_view key = keys[i];
    // The length test comes first so that line[key.size()] exists. "parked=" has 7 characters
    // against the key's 6, so it passes and yields an empty value.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
      return base::Errorf("upgrade record: line %d: want %s=", i + 2, key);
    std::string_view v = line.substr(key.size() + 1);
    // Lines are split at '\n' alone, so CRLF endings would leave a '\r' in the value; such a text
    // is refused.
    if (v.find('\r') != std::string_view::npos || v.find('\0') != std::string_view::npos)
      return base::Errorf("upgrade record: %s: control character", key);
    switch (i) {
      case 0:
        if (v == "begun") {
          r.phase = Phase::Begun;
        } else if (v == "swapped") {
          r.phase = Phase::Swapped;
        } else if (v == "committed") {
          r.phase = Phase::Committed;
        } else {
          return base::Errorf("upgrade record: unknown phase %q", v);
        }
        break;
      case 1:
        r.parked = std::string(v);
        break;
      case 2: {
        auto b = parseBool(key, v);
        if (!b) return b.error();
        r.hadService = *b;
        break;
      }
      case 3: {
        auto b = parseBool(key, v);
        if (!b) return b.error();
        r.recoveryActions = *b;
        break;
      }
    }
  }
  return r;
}

base::Error WriteRecord(host::FileSystem& fs, const std::string& installDir, const Record& r) {
  const std::string path = RecordPath(installDir);
  if (base::Error err = host::WriteFileAtomic(fs, path, path + ".tmp-*", FormatRecord(r)))
    return base::Errorf("write upgrade record %s: %w", path, err);
  return base::Error::success();
}

base::Result<std::optional<Record>> ReadRecord(host::FileSystem& fs, const std::string& installDir) {
  const std::string path = RecordPath(installDir);
  auto st = fs.Lstat(path);
  if (!st) {
    if (base::Is(st.error(), base::ErrNotExist)) return std::optional<Record>();
    return base::Errorf("read upgrade record %s: %w", path, st.error());
  }
  // Lstat describes the entry itself, so a link or a directory at this path is refused before it
  // is opened.
  if (!st->IsRegular()) return base::Errorf("read upgrade record %s: not a plain file", path);
  auto f = fs.Open(path);
  if (!f) return base::Errorf("read upgrade record %s: %w", path, f.error());
  std::string text;
  char buf[1024];
  for (;;) {
    auto n = (*f)->Read(buf, sizeof buf);
    if (!n) return base::Errorf("read upgrade record %s: %w", path, n.error());
    if (*n == 0) break;
    text.append(buf, *n);
    // At most 5120 bytes are gathered (4096 plus one buffer); ParseRecord then rejects the text by
    // its size.
    if (text.size() > kMaxRecordBytes) break;
  }
  auto r = ParseRecord(text);
  if (!r) return base::Errorf("read upgrade record %s: %w", path, r.error());
  return std::optional<Record>(*r);
}

base::Error RemoveRecord(host::FileSystem& fs, const std::string& installDir) {
  base::Error err = fs.Remove(RecordPath(installDir));
  if (err && !base::Is(err, base::ErrNotExist)) return err;
  return base::Error::success();
}

}  // namespace upgrade
