// Byte sinks: the Writer interface, standard error and a discarding writer.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails; returns the bytes written.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// The process's standard error stream (unbuffered).
std::shared_ptr<Writer> Stderr();
// The process's standard output stream (flushed after each write).
std::shared_ptr<Writer> Stdout();
// Accepts and drops everything.
std::shared_ptr<Writer> Discard();

}  // namespace base
