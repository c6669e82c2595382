// A writer that keeps everything written to it, for tests that check output text.
#pragma once

#include <string>
#include <string_view>

#include "base/io.h"

namespace testutil {

class StringWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view d) override {
    text += d;
    return d.size();
  }
  std::string text;
};

}  // namespace testutil
