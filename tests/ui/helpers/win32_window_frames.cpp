// kv-window-frames SECONDS: shows Setup's window with the demo phases, as -preview does,
// and counts the frames it draws. After a warm-up second it counts for SECONDS more,
// closes the window and prints what it saw as "name: value" lines:
//
//   frames: 598
//   seconds: 10.004
//   cpu_ms: 9120          (this process, user + kernel, over the same span)
//
// kv-window-frames --first-frame: shows the window, closes it after its first frame and
// prints how long that took, as the plain GDI window of tools/gdifirstpaint does:
//
//   first_frame_ms: 41.2              (window created to the first whole frame shown)
//   first_frame_since_start_ms: 180.4 (process start to the same moment)
//
// The window benchmark divides Setup's own CPU time by this frame count, so that the
// product itself carries no counter.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "progress/progress.h"
#include "setup/ui/window.h"

namespace {

double cpuMs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ms = [](FILETIME t) { return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4; };
  return ms(kernel) + ms(user);
}

// Milliseconds since this process started.
double sinceStartMs() {
  FILETIME created, exited, kernel, user, now;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  GetSystemTimeAsFileTime(&now);
  auto v = [](FILETIME t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return double(v(now) - v(created)) / 1e4;
}

int firstFrame() {
  progress::ProgressController pc;
  using Clock = std::chrono::steady_clock;
  Clock::time_point created, framed;
  double sinceStart = 0;
  ui::RunOptions opt;
  opt.OnCreated = [&](HWND) { created = Clock::now(); };
  // The window shows: it was painted from its picture, which holds the whole first
  // frame, in the WM_PAINT that showing it sent.
  opt.OnShown = [&](HWND w) {
    GdiFlush();
    framed = Clock::now();
    sinceStart = sinceStartMs();
    PostMessageW(w, WM_CLOSE, 0, 0);
  };
  if (base::Error err = ui::Run(pc, base::SystemClock(), opt)) {
    std::fprintf(stderr, "kv-window-frames: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("first_frame_ms: %.1f\nfirst_frame_since_start_ms: %.1f\n",
              std::chrono::duration<double, std::milli>(framed - created).count(), sinceStart);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--first-frame") return firstFrame();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: kv-window-frames SECONDS\n");
    return 2;
  }
  progress::ProgressController pc;
  std::atomic<bool> done{false};
  std::thread driver([&] { progress::RunDemoDriver(pc, base::SystemClock(), [&] { return done.load(); }); });

  using Clock = std::chrono::steady_clock;
  const auto warmUp = std::chrono::seconds(1);
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point first, start, end;
  int startIndex = -1, endIndex = -1;
  double startCpu = 0, endCpu = 0;
  ui::RunOptions opt;
  opt.OnFrame = [&](const ui::FrameInfo& f) {
    const auto now = Clock::now();
    if (f.Index == 0) first = now;
    if (startIndex < 0 && now - first >= warmUp) {
      start = now, startIndex = f.Index, startCpu = cpuMs();
    } else if (startIndex >= 0 && endIndex < 0 && now - start >= span) {
      end = now, endIndex = f.Index, endCpu = cpuMs();
      PostMessageW(f.Window, WM_CLOSE, 0, 0);
    }
  };
  base::Error err = ui::Run(pc, base::SystemClock(), opt);
  done = true;
  driver.join();  // within one demo step (1.5 s)
  if (err) {
    std::fprintf(stderr, "kv-window-frames: %s\n", err.message().c_str());
    return 1;
  }
  if (endIndex < 0) {
    std::fprintf(stderr, "kv-window-frames: the window closed before the count ended\n");
    return 1;
  }
  std::printf("frames: %d\nseconds: %.3f\ncpu_ms: %.0f\n", endIndex - startIndex,
              std::chrono::duration<double>(end - start).count(), endCpu - startCpu);
  return 0;
}
