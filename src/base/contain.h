// Containment of unexpected failures: an exception that escapes a task (the install
// pipeline, the window, the uninstall, the preview's demo driver) becomes an ordinary
// error naming what failed, so the task ends through its normal failure path (a log
// line, what it holds given back, an exit code) instead of ending the process silently.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace base {

// The error of the exception now being handled; call only inside a catch block.
// "<what>: unexpected exception: <its what()>", or "<what>: unexpected exception of
// an unknown type" for anything that is not a std::exception.
Error CurrentException(std::string_view what);

// The bare text of the exception now being handled, for a log line that names its own
// context; call only inside a catch block. Its what(), or "an exception of an unknown
// type".
std::string CurrentExceptionText();

// Runs fn and returns its error; an exception that escapes fn is returned as
// CurrentException(what). fn returns base::Error or nothing.
//
//   base::Error err = base::Contain("installer window", [&] { return ui::Run(pc, clock); });
template <class Fn>
Error Contain(std::string_view what, Fn&& fn) {
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      std::forward<Fn>(fn)();
      return Error::success();
    } else {
      return std::forward<Fn>(fn)();
    }
  } catch (...) {
    return CurrentException(what);
  }
}

}  // namespace base
