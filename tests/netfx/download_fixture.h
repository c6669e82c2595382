// What the download tests share: the pinned file's bytes and digest, a download into
// a scratch folder with its partial file, and the gate that holds a stalling server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "hash/sha256.h"
#include "netfx/download.h"
#include "scratch_fs.h"

namespace netfxtest {

// size bytes of numbered records, each different from every other, so that a body
// resumed from the wrong offset or stitched in the wrong order fails its pin.
inline std::string PinnedBytes(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += base::Sprintf("%07d;", i * 7919);
  s.resize(size);
  return s;
}

inline std::string Sha256Hex(const std::string& data) {
  hash::Sha256 h;
  h.Update(data.data(), data.size());
  return hash::Hex(h.Final().value());
}

// A Downloader pinned to one file ("f.exe") whose partial file is dl\<partialName> in
// a scratch folder, and the lines it logged.
struct ScratchDownload {
  void prepare(std::shared_ptr<netfx::HTTPClient> client, const std::string& pinned,
               const std::string& partialName, base::Duration stall, base::Clock* clock) {
    ASSERT_FALSE(s.fs().Mkdir(s.Win("dl")));
    partialRel = "dl\\" + partialName;
    partial = s.Win(partialRel);
    d.client = std::move(client);
    d.pin = {"f.exe", static_cast<int64_t>(pinned.size()), Sha256Hex(pinned)};
    d.stall = stall;
    d.clock = clock;
    d.fs = &s.fs();
    d.log = [this](const std::string& l) { logs.push_back(l); };
  }
  void writePartial(const std::string& content) {
    auto f = s.fs().Create(partial, host::CreateMode::Truncate);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write(content).ok());
    ASSERT_FALSE((*f)->Close());
  }
  // The partial file's content, or nullopt when it is absent.
  std::optional<std::string> partialContent() {
    if (!s.fs().Lstat(partial).ok()) return std::nullopt;
    return testutil::ReadFile(s.Host(partialRel));
  }

  testutil::ScratchFS s;
  std::string partial;
  std::string partialRel;
  netfx::Downloader d;
  std::vector<std::string> logs;
};

// Lets a stalling handler go at the end of a test (or after 10 s).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

}  // namespace netfxtest
