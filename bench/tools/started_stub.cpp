// The main program of the hand-over benchmarks: records the wall-clock time of
// its start (ns) and its argument in quellix-started.log beside itself, and ends. It
// links nothing beyond libc, so its own start-up adds next to nothing.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  char* slash = std::strrchr(self, '/');
  std::snprintf(slash + 1, sizeof self - static_cast<std::size_t>(slash + 1 - self), "quellix-started.log");
  char line[256];
  const int size = std::snprintf(line, sizeof line, "%lld token %s\n",
                                 static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec,
                                 argc > 1 ? argv[1] : "");
  const int fd = open(self, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, static_cast<std::size_t>(size)) != size) return 1;
  close(fd);
  return 0;
}
