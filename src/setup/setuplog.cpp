// The setup log's tee and its opener.
#include "setup/setuplog.h"

#include <cstdio>
#include <ctime>

#include "base/fmt.h"
#include "base/winpath.h"
#include "securefolders/adminlog.h"
#include "setup/unattended.h"

namespace setup {

// Sends the log to standard error and a setup.log file, and formats the lines that open and close
// a run's log. SetupFileLog opens the file and makes a SafeTee the logger's output; on a failure
// it returns before touching the logger. Write passes each buffer on to both writers but reports
// only the file's result. HeaderLine takes its date from FormatRunDate, which works out the UTC
// offset through secondsOf and daysFromCivil.
base::Result<size_t> SafeTee::Write(std::string_view data) {
  if (errOut_) errOut_->Write(data).error().ignore();
  return f->Write(data);
}

void SetupFileLog(base::Logger& log, host::FileSystem& fs, const syspaths::PathSource& programFiles,
                  const securefolders::MkdirAdminFunc& mkdirAdmin, std::shared_ptr<base::Writer> errOut) {
  auto dir = syspaths::InstallDirFrom(false, "", programFiles);
  if (!dir) return;
  auto f = securefolders::OpenAdminLog(fs, mkdirAdmin, base::winpath::Clean(*dir) + ".logs", "setup.log");
  if (!f) return;
  log.SetOutput(std::make_shared<SafeTee>(std::move(errOut), std::move(*f)));
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm), so
// the offset from UTC comes from the two broken-down times without timegm, which the
// Windows C library lacks.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last, so
  // the day-of-year formula needs no leap-year case.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are numbered from March = 0. For 18 December, m becomes 9, (153 * 9 + 2) / 5 gives 275,
  // and the day brings it to 292.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t secondsOf(const std::tm& tm) {
  return daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                       static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

std::string FormatRunDate(base::WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  std::tm utc{};
#ifdef _WIN32
  localtime_s(&local, &tt);
  gmtime_s(&utc, &tt);
#else
  localtime_r(&tt, &local);
  gmtime_r(&tt, &utc);
#endif
  // Both times are counted as if they were UTC, so their difference is the zone's offset in
  // minutes, even across midnight: 10:49:05 local against 09:49:05 UTC gives 60.
  int64_t offset = (secondsOf(local) - secondsOf(utc)) / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is already taken, so the division and remainder work on a positive number: -210
  // prints as -03:30.
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
                static_cast<int>(offset / 60), static_cast<int>(offset % 60));
  return buf;
}

std::string HeaderLine(base::WallTime now, const RunFacts& facts) {
  return base::Sprintf("[setup] Kestrova Setup %s (%s) started %s on Windows %s; command line: %q",
                       facts.Version, facts.BuildKind, FormatRunDate(now),
                       facts.Windows.empty() ? "(unknown)" : facts.Windows, facts.CommandLine);
}

std::string ClosingLine(int code, bool unattended) {
  std::string meaning = unattended ? UnattendedMeaning(code) : "";
  if (meaning.empty()) return base::Sprintf("[setup] exit code %d", code);
  return base::Sprintf("[setup] exit code %d (%s)", code, meaning);
}

}  // namespace setup
