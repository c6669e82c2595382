// The update sequence file: trust judgement, rendering and the atomic commit.
#include "freshness/seqfile.h"

#include <map>

#include "base/fmt.h"
#include "base/json.h"
#include "base/winpath.h"
#include "securefolders/owners.h"

namespace freshness {

// Keeps the last applied sequence number for each channel and OS in one small JSON file.
// CommitFromFreshFile reads and verifies a document, CommitSeq observes the stored file,
// RenderSeqFile merges the new number into its entries, and the result replaces the file
// atomically. ParseSeqFile is the judge of a stored file: its numbers count only if it is plain,
// owned by SYSTEM or Administrators, within the size limit and well formed. Entries are keyed by
// channel, a slash and the OS.
const base::Error ErrSeqUntrusted =
    base::New("updatesig: the stored update sequence file is not trustworthy");
const base::Error ErrSeqRollback = base::New("updatesig: freshness sequence is below the last applied one");
const base::Error ErrSeqFileFull = base::New("updatesig: the update sequence file would exceed 4096 bytes");

namespace {

namespace json = base::json;

// HasSeq separates a missing or null "seq", which ParseSeqFile refuses, from an empty object,
// which is a valid file without entries.
struct SeqFile {
  int64_t V = 0;
  bool HasSeq = false;
  std::vector<std::pair<std::string, int64_t>> Seq;
};

// Keys matched without regard to case and unknown keys refused, as for the document.
base::Error unmarshalSeqFile(std::string_view data, SeqFile& out) {
  auto v = json::Parse(data, 1 << 20);
  if (!v) return base::Is(v.error(), json::ErrTrailingData) ? base::New("trailing data") : v.error();
  auto o = json::Object::From(*v, {"v", "seq"}, json::KeyMatch::IgnoreCase, true);
  if (!o) return o.error();
  if (const json::Value* ver = o->Find("v"); ver && !ver->IsNull()) {
    auto n = o->Int("v", INT64_MIN, INT64_MAX);
    if (!n) return n.error();
    out.V = *n;
  }
  const json::Value* seq = o->Find("seq");
  if (!seq || seq->IsNull()) return base::Error();
  if (!seq->IsObject()) return base::New("json: field \"seq\" is not an object");
  out.HasSeq = true;
  // Entry names are data, not a fixed set: they are matched exactly and none is refused as
  // unknown, so channels that differ only in case stay separate.
  auto entries = json::Object::From(*seq, {}, json::KeyMatch::Exact, false);
  if (!entries) return entries.error();
  for (const auto& [key, val] : seq->Members()) {
    auto n = entries->Int(key, INT64_MIN, INT64_MAX);
    if (!n) return n.error();
    out.Seq.emplace_back(key, *n);
  }
  return base::Error();
}

}  // namespace

base::Result<std::string> ReadBounded(host::FileSystem& fs, const std::string& path, size_t limit) {
  auto f = fs.Open(path);
  if (!f) return f.error();
  std::string data;
  char buf[4096];
  while (data.size() <= limit) {
    // Asks for up to one byte beyond limit, to tell a file that just fits from one too large. With
    // limit 4096 and a full first read, the second read wants 1 byte: getting 0 means the file
    // fits, getting 1 means it does not.
    size_t want = std::min(sizeof(buf), limit + 1 - data.size());
    auto n = (*f)->Read(buf, want);
    if (!n) {
      (*f)->Close().ignore();
      return n.error();
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }
  (*f)->Close().ignore();
  if (data.size() > limit) return base::Errorf("%s is larger than %d bytes", path, limit);
  return data;
}

base::Result<int64_t> ParseSeqFile(const FileObservation& obs, const std::string& channel,
                                   const std::string& os) {
  // 0 means nothing is recorded, for a missing file as for a channel without an entry. It cannot
  // be mistaken for a stored number, since those must be positive.
  if (!obs.Exists) return int64_t{0};
  // Tested before the owner because ObserveSeqFile reads neither owner nor data for such a file.
  if (obs.NotPlain) return base::Errorf("%w: it is, or lies behind, a reparse point", ErrSeqUntrusted);
  if (!securefolders::AdminOwner(obs.Owner)) {
    return base::Errorf("%w: owned by %q, not SYSTEM/Administrators", ErrSeqUntrusted, obs.Owner);
  }
  if (obs.Data.empty() || obs.Data.size() > kMaxSeqFileBytes) {
    return base::Errorf("%w: %d bytes", ErrSeqUntrusted, obs.Data.size());
  }
  SeqFile sf;
  if (auto e = unmarshalSeqFile(obs.Data, sf)) return base::Errorf("%w: %v", ErrSeqUntrusted, e);
  if (sf.V != 1 || !sf.HasSeq) return base::Errorf("%w: unsupported schema", ErrSeqUntrusted);
  int64_t found = 0;
  for (const auto& [key, value] : sf.Seq) {
    // Entries of other channels are checked too, so one bad number discredits the whole file.
    if (key.empty() || value <= 0)
      return base::Errorf("%w: entry %q is not a positive number", ErrSeqUntrusted, key);
    if (key == channel + "/" + os) found = value;
  }
  return found;
}

base::Result<std::string> RenderSeqFile(const FileObservation& obs, const std::string& channel,
                                        const std::string& os, int64_t seq) {
  if (seq <= 0) return base::Errorf("sequence %d is not positive", seq);
  if (channel.empty() || os.empty()) return base::New("channel and os are required");
  std::map<std::string, int64_t> entries;  // sorted keys in the output
  auto stored = ParseSeqFile(obs, channel, os);
  // A stored file that fails the judgement does not stop the commit: entries stays empty and the
  // new file holds this one entry alone.
  if (stored) {
    // An equal number is allowed, so the same document can be committed again: with 500 stored,
    // 500 passes and 499 is a rollback.
    if (seq < *stored) {
      return base::Errorf("%w: committing %d below the stored %d for %s/%s", ErrSeqRollback, seq, *stored,
                          channel, os);
    }
    if (obs.Exists) {
      SeqFile sf;
      unmarshalSeqFile(obs.Data, sf).ignore();  // already judged trustworthy above
      // Carries the other channels' entries over, since the file is rewritten as a whole.
      for (const auto& [k, v] : sf.Seq) entries[k] = v;
    }
  }
  entries[channel + "/" + os] = seq;
  // "v" first, then "seq" with its keys sorted: the layout the product's updater writes.
  json::Value seqObj = json::Value::MakeObject();
  for (const auto& [k, v] : entries) seqObj[k] = v;
  json::Value doc = json::Value::MakeObject();
  doc["v"] = 1;
  doc["seq"] = std::move(seqObj);
  // A caller's channel that is not valid UTF-8 is written with U+FFFD in place of the
  // bad bytes instead of throwing out of the commit.
  std::string out = doc.Dump();
  if (out.size() > kMaxSeqFileBytes) {
    return base::Errorf("%w: %d bytes with %s/%s", ErrSeqFileFull, out.size(), channel, os);
  }
  return out;
}

base::Error CommitSeq(host::FileSystem& fs, const std::string& stateDir, const Observer& observe,
                      const std::string& channel, const std::string& os, int64_t seq) {
  if (!observe || stateDir.empty())
    return base::New("update sequence: no state directory or observer configured");
  if (seq <= 0) return base::Errorf("update sequence: %d is not positive", seq);
  // Lstat judges the name itself, so a link standing in for the folder shows up as a link and not
  // as its target.
  auto st = fs.Lstat(stateDir);
  if (!st) return base::Errorf("update sequence: state directory: %w", st.error());
  if (st->IsReparse() || !st->IsDir()) {
    return base::Errorf("update sequence: %s is not a plain directory (link or reparse point)", stateDir);
  }
  std::string target = base::winpath::Join(stateDir, kSeqFileName);
  auto obs = observe(target);
  if (!obs) return base::Errorf("update sequence: cannot judge the existing file: %w", obs.error());
  auto content = RenderSeqFile(*obs, channel, os, seq);
  if (!content) return content.error();

  // The temporary file sits beside the target, so putting it in place stays within one folder.
  if (base::Error err =
          host::WriteFileAtomic(fs, target, base::winpath::Join(stateDir, ".update-seq-*.tmp"), *content))
    return base::Errorf("update sequence: %w", err);
  return base::Error();
}

base::Result<std::string> CommitFromFreshFile(const Verifier& v, host::FileSystem& fs,
                                              const std::string& stateDir, const Observer& observe,
                                              const std::string& docPath,
                                              const std::string& installerVersion) {
  auto doc = ReadBounded(fs, docPath, kMaxFreshnessBytes);
  if (!doc) return base::Errorf("read freshness document: %w", doc.error());
  auto f = v.OpenFreshness(*doc);
  if (!f) return base::Errorf("freshness document: %w", f.error());
  // Compared as plain text, so "1.2" and "1.2.0" differ. The test comes before CommitSeq, so a
  // document for another version leaves the stored number alone.
  if (f->Version != installerVersion) {
    return base::Errorf(
        "freshness document names version %q, this installer is %q: not committing its sequence", f->Version,
        installerVersion);
  }
  if (auto e = CommitSeq(fs, stateDir, observe, f->Channel, f->OS, f->Seq)) return e;
  return f->Channel;
}

}  // namespace freshness
