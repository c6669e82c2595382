// Test fixtures of the payload suites: hand-made containers (raw zstd blocks, so the
// same tests run where only the decoder is linked) and a sandbox directory reached
// through the file-system seam.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/test_tempdir.h"
#include "host/fs.h"

namespace payloadtest {

uint64_t xxh64(std::string_view data, uint64_t seed = 0);

// One entry of the decompressed stream. size defaults to data's length.
struct Entry {
  uint8_t kind = 0;
  std::string name;
  std::string data;
  uint32_t mode = 0666;
  int64_t size = -1;
};
Entry File(std::string name, std::string data);
Entry Dir(std::string name);

// The entries back to back.
std::string Stream(const std::vector<Entry>& entries);

struct FrameOpts {
  bool checksum = true;
  bool corruptChecksum = false;
  uint8_t windowDescriptor = 0x50;  // 1 MiB
  size_t blockSize = 128 * 1024;
  int64_t declaredSize = -1;  // the content size the frame header declares; none when negative
};
// One zstd frame of raw blocks holding content.
std::string RawFrame(std::string_view content, const FrameOpts& o = {});

// The 24-byte header followed by frame.
std::string Header(uint32_t count, uint64_t total, uint32_t version = 1, std::string_view magic = "KEPAYLD1");
// A whole container of the entries, with a header that matches them.
std::string Container(const std::vector<Entry>& entries, const FrameOpts& o = {});
uint64_t TotalOf(const std::vector<Entry>& entries);

// A fresh directory on a real file system, reached through the seam: on Linux a mapped
// drive C: inside a temporary directory, on Windows the temporary directory itself.
class Sandbox {
 public:
  Sandbox();
  host::FileSystem& fs() { return *fs_; }
  std::shared_ptr<host::FileSystem> shared() { return fs_; }
  // The Windows path of rel ('/'-separated) inside the sandbox; "" is the sandbox.
  std::string path(std::string_view rel = "") const;
  void mkdir(std::string_view rel);
  void write(std::string_view rel, std::string_view content);
  std::string read(std::string_view rel);
  // Every path below rel, '/'-separated and sorted, directories ending in '/'.
  std::vector<std::string> list(std::string_view rel = "");
#ifndef _WIN32
  // The POSIX path the mapped drive gives rel.
  std::string hostPath(std::string_view rel) const { return tmp_.path() + "/C/sandbox/" + std::string(rel); }
#endif

 private:
  testutil::TempDir tmp_;
  std::shared_ptr<host::FileSystem> fs_;
  std::string base_;
};

}  // namespace payloadtest
