// Times a program from its exec until a sign that it has done its part, and
// reports its peak memory:
//   bench-exec-timer started LOG -- PROGRAM ARGS...
//       until a new line appears in LOG, written by the started main program
//       (its first field: the wall-clock time of its start in ns); the
//       program itself must have ended by then.
//   bench-exec-timer window TITLE -- PROGRAM ARGS...   (needs X11)
//       until a top-level window titled TITLE is mapped on $DISPLAY; then
//       the program is killed.
// Prints "elapsed_ns=N peak_rss_kib=K", K being the program's own peak
// resident set (not its children's).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#ifdef BENCH_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern char** environ;

namespace {

std::int64_t NowNs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

pid_t Spawn(char** argv) {
  pid_t child = 0;
  if (const int error = posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ))
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(error));
  return child;
}

// Waits for the program to end (killing it after `timeoutMs`) and returns its
// peak RSS. Sleeps in poll() on a pidfd, so the wait takes no CPU from it.
long WaitRss(pid_t child, int timeoutMs = 120'000) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
  pollfd ended{pidfd, POLLIN, 0};
  int ready = 0;
  while ((ready = poll(&ended, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  close(pidfd);
  if (ready == 0) kill(child, SIGKILL);
  rusage usage{};
  int status = 0;
  while (wait4(child, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
  if (ready == 0) throw std::runtime_error("the program did not end in time and was killed");
  return usage.ru_maxrss;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Report(std::int64_t elapsedNs, long rssKiB) {
  std::printf("elapsed_ns=%lld peak_rss_kib=%ld\n", static_cast<long long>(elapsedNs), rssKiB);
}

int UntilStarted(const std::string& log, char** program) {
  const std::size_t before = ReadAll(log).size();
  const std::int64_t start = NowNs(CLOCK_REALTIME);
  const pid_t child = Spawn(program);
  const long rss = WaitRss(child);
  // The main program may still be on its way when the launcher has ended.
  const std::int64_t deadline = NowNs(CLOCK_MONOTONIC) + 20'000'000'000;
  for (;;) {
    const std::string text = ReadAll(log);
    const std::size_t lineEnd = text.find('\n', before);
    if (text.size() > before && lineEnd != std::string::npos) {
      const long long startedNs = std::stoll(text.substr(before, lineEnd - before));
      Report(startedNs - start, rss);
      return 0;
    }
    if (NowNs(CLOCK_MONOTONIC) > deadline) throw std::runtime_error("the main program did not start: nothing in " + log);
    usleep(500);
  }
}

#ifdef BENCH_HAVE_X11
std::string WindowTitle(Display* display, Window window) {
  const Atom netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, netWmName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return title;
}

int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }  // a window may vanish while we look at it

int UntilWindow(const std::string& title, char** program) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) throw std::runtime_error("cannot open the X display (DISPLAY unset?)");
  XSetErrorHandler(IgnoreXErrors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  const std::int64_t start = NowNs(CLOCK_MONOTONIC);
  const pid_t child = Spawn(program);
  const std::int64_t deadline = start + 60'000'000'000;
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify || event.xmap.event != DefaultRootWindow(display)) continue;
      const std::int64_t mapped = NowNs(CLOCK_MONOTONIC);
      // The launcher's message boxes carry the application's name, not the window's title.
      if (WindowTitle(display, event.xmap.window) != title) continue;
      kill(child, SIGKILL);  // the Firebird client catches SIGTERM to shut down, and lingers
      const long rss = WaitRss(child);
      XCloseDisplay(display);
      Report(mapped - start, rss);
      return 0;
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) throw std::runtime_error("the program ended before its window was shown");
    if (NowNs(CLOCK_MONOTONIC) > deadline) {
      kill(child, SIGKILL);
      WaitRss(child);
      throw std::runtime_error("no window titled \"" + title + "\" within 60 s");
    }
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, 5);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[3]) != "--") {
    std::fprintf(stderr, "usage: %s started LOG -- PROGRAM ARGS...\n       %s window TITLE -- PROGRAM ARGS...\n",
                 argv[0], argv[0]);
    return 2;
  }
  try {
    const std::string_view mode = argv[1];
    if (mode == "started") return UntilStarted(argv[2], argv + 4);
#ifdef BENCH_HAVE_X11
    if (mode == "window") return UntilWindow(argv[2], argv + 4);
#endif
    throw std::runtime_error("unknown or unavailable mode: " + std::string(mode));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-exec-timer: %s\n", error.what());
    return 1;
  }
}
