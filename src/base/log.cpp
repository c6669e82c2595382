// The process logger and its prefixes.
#include "base/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#endif

namespace base {

Logger::Logger() : Logger(Stderr()) {}

Logger::Logger(std::shared_ptr<Writer> out, LogPrefix prefix) : out_(std::move(out)), prefix_(prefix) {}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard<std::mutex> lk(mu_);
  out_ = std::move(out);
}

void Logger::SetPrefix(LogPrefix p) {
  std::lock_guard<std::mutex> lk(mu_);
  prefix_ = p;
}

void Logger::SetClock(Clock* clock) {
  std::lock_guard<std::mutex> lk(mu_);
  clock_ = clock;
}

std::string FormatLocalTime(WallTime t, LogPrefix p) {
  if (p == LogPrefix::None) return "";
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  if (secs > t) secs -= std::chrono::seconds(1);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  char buf[64];
  if (p == LogPrefix::DateTime) {
    std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%06lld ", tm.tm_hour, tm.tm_min, tm.tm_sec, us);
  }
  return buf;
}

std::string Logger::prefix() {
  Clock& c = clock_ ? *clock_ : SystemClock();
  return FormatLocalTime(c.Now(), prefix_);
}

void Logger::Print(std::string_view text) {
  std::lock_guard<std::mutex> lk(mu_);
  std::string line = prefix();
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (out_) out_->Write(line).error().ignore();
}

void Logger::Fatal(std::string_view text) {
  Print(text);
  Exit(1);
}

Logger& ProcessLog() {
  static Logger* logger = new Logger();  // never destroyed: other tasks may log at exit
  return *logger;
}

LogFunc LogTo(Logger& logger) {
  return [&logger](const std::string& line) { logger.Print(line); };
}

LogFunc OrDiscard(const LogFunc& log) {
  if (log) return log;
  return [](const std::string&) {};
}

void LogLines(const LogFunc& log, std::string_view text) {
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    size_t end = line.find_last_not_of(" \t\r");
    if (end != std::string_view::npos) log(std::string(line.substr(0, end + 1)));
  }
}

void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  // The other tasks may be inside the graphics stack (the window draws every frame).
  // An ordinary process exit runs every library's detach code while they are stopped
  // wherever they were, and the graphics libraries can crash there, replacing the exit
  // code with a crash. Ending the process outright keeps the code; the log file is
  // written without a buffer, so nothing is lost.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
#endif
  std::_Exit(code);
}

}  // namespace base
