// The process logger: one line per call, serialised, with the entry's prefix modes,
// writing to one Writer (standard error, the setup-log tee, or a discarding sink).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/fmt.h"
#include "base/io.h"

namespace base {

enum class LogPrefix {
  None,
  DateTime,    // "2026/12/17 19:23:32 " (the default, and the preview mode)
  TimeMicros,  // "19:23:32.123456 " (install and uninstall modes)
};

// A serialised line logger. Components take a LogFunc rather than the logger, so
// that tests can collect lines.
//
//   base::Logger& log = base::ProcessLog();
//   log.Printf("[install] target: %s", dir);
class Logger {
 public:
  Logger();
  explicit Logger(std::shared_ptr<Writer> out, LogPrefix prefix = LogPrefix::DateTime);

  void SetOutput(std::shared_ptr<Writer> out);
  void SetPrefix(LogPrefix p);
  // Local time source for the prefix; the system clock unless a test sets one.
  void SetClock(Clock* clock);

  // Writes one line; a line feed is added when missing.
  void Print(std::string_view text);
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Print(Sprintf(fmt, args...));
  }
  // Logs and ends the process with exit code 1.
  [[noreturn]] void Fatal(std::string_view text);

 private:
  std::string prefix();
  std::mutex mu_;
  std::shared_ptr<Writer> out_;
  LogPrefix prefix_;
  Clock* clock_ = nullptr;
};

// The one process-wide logger (standard error, date and time prefix at start).
Logger& ProcessLog();

// What components take to log one line: already formatted.
using LogFunc = std::function<void(const std::string&)>;

// A LogFunc over a logger.
LogFunc LogTo(Logger& logger);

// log, or one that says nothing when log is empty: for steps that may be given no log.
LogFunc OrDiscard(const LogFunc& log);

// A program's output into log, one line per line that is not blank, each without its
// trailing blanks and carriage return.
void LogLines(const LogFunc& log, std::string_view text);

// The local time of t as "YYYY/MM/DD HH:MM:SS" or "HH:MM:SS.micros".
std::string FormatLocalTime(WallTime t, LogPrefix p);

// Exits the process now with code (flushing stdio), on every target.
[[noreturn]] void Exit(int code);

}  // namespace base
