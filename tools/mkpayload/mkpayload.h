// The packing tool's operations: pack a tree into a container (optionally writing both
// manifests into it first), list a container, and map a container file for extraction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/fs.h"
#include "payload/payload.h"

namespace mkpayload {

struct PackOptions {
  bool manifests = false;  // write payload.sha256.json and engines/engines.sha256.json first
  int level = 19;          // zstd level; the window stays within DefaultLimits.MaxWindow
  int threads = 0;         // compression workers; 0: one per processor
};

// The command line after the command name: options may come anywhere, "--" ends them.
struct Args {
  std::vector<std::string> positional;
  PackOptions pack;
  payload::Limits limits = payload::DefaultLimits;
};
// Reads the options cmd takes (pack: --manifests --level --threads; list and extract:
// --max-total --max-entry --max-entries --max-window). False with why set for a wrong
// command line: an unknown option, or a number option whose value is missing, not
// decimal digits, or too large for the setting it goes to.
bool ParseArgs(const std::string& cmd, const std::vector<std::string>& in, Args* a, std::string* why);

// Writes the manifests into dir: payload.sha256.json over every file outside engines\,
// engines\engines.sha256.json over every file below it (neither names itself).
base::Error WriteManifests(host::FileSystem& fs, const std::string& dir);

// Packs the tree at dir into a container at out: every directory and plain file, in
// byte order of their '/'-separated names, files 0o666 and directories 0o777, one zstd
// frame with a content checksum. Names that extraction would refuse, links and devices
// fail the pack. out is written through a temporary file beside it.
base::Error Pack(host::FileSystem& fs, const std::string& dir, const std::string& out, const PackOptions& o);

struct ListedEntry {
  bool isDir = false;
  std::string name;
  uint32_t mode = 0;
  uint64_t size = 0;
};
// Decodes the whole container with the checks Extract makes (names, twins, limits,
// sizes, checksum) without writing anything, handing each entry to fn.
base::Error List(std::string_view data, const payload::Limits& limits,
                 const std::function<void(const ListedEntry&)>& fn);

// A container file mapped read-only. Release lets the system drop pages that will not be
// read again soon, so extracting a large container keeps a small working set. ReadAt,
// when the platform has one, reads the file without touching the mapping (the frame
// walk's block headers).
class MappedFile {
 public:
  static base::Result<std::unique_ptr<MappedFile>> Open(const std::string& path);
  virtual ~MappedFile() = default;
  virtual std::string_view data() const = 0;
  virtual void Release(size_t begin, size_t end) = 0;
  virtual payload::ReadAtFunc ReadAt() { return {}; }
};

}  // namespace mkpayload
