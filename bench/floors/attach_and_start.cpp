// Floor of the hand-over: attach, run the version procedure once, start the
// main program with the start token, exit.
//   bench-floor-attach-and-start DATABASE MAIN_PROGRAM TOKEN
#include <spawn.h>

#include "FloorDb.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATABASE MAIN_PROGRAM TOKEN\n", argv[0]);
    return 2;
  }
  return floordb::Guarded([&] {
    floordb::Session session;
    auto* status = session.status();
    auto* attachment = floordb::Attach(status, argv[1]);
    auto* transaction = floordb::StartReadOnly(status, attachment);
    floordb::ProcedureSelect versions(status, attachment, transaction, "SELECT * FROM NEW_VERSION_MANAGER_SEL(?)");
    auto* cursor = versions.Open(1);
    if (versions.Fetch(cursor)) {
      const std::string current = versions.Text(versions.Column("CURRENT_VERSION"));
      if (current.empty()) throw std::runtime_error("no published version");
    }
    char* const args[] = {argv[2], argv[3], nullptr};
    pid_t child = 0;
    if (const int error = posix_spawn(&child, argv[2], nullptr, nullptr, args, environ))
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(error));
    // Like the launcher's hand-over, end without closing anything.
    std::fflush(nullptr);
    _exit(0);
  });
}
