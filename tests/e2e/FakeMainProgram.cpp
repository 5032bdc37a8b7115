// Stands in for the main program in the tests: writes the arguments it was
// started with, one a line, to "<its own path>.args" (whole, by rename), then
// ends; with "--stay" as its first argument it then waits until it is killed.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 2;
  const std::string record = std::string(self, static_cast<std::size_t>(length)) + ".args";
  const std::string partial = record + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "wb");
  if (!out) return 3;
  for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
  if (std::fclose(out) != 0 || std::rename(partial.c_str(), record.c_str()) != 0) return 4;
  if (argc > 1 && std::strcmp(argv[1], "--stay") == 0) {
    for (;;) pause();
  }
  return 0;
}
