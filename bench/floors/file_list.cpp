// Floor of the file list: on an open attachment, run the file-list procedure
// and keep every row's ID and name. Only the fetch is timed, as the window's
// list is loaded over a connection it already holds.
//   bench-floor-file-list DATABASE VERSION_ID
// With --ids instead of timing, prints the version record's ID of version set
// SET and then one file ID a line, for bench/run:
//   bench-floor-file-list --ids DATABASE SET
// With --hold, stays attached until its standard input ends, so that the
// server keeps the database open between runs, as a busy server would:
//   bench-floor-file-list --hold DATABASE
#include <unistd.h>

#include <utility>

#include "FloorDb.h"

namespace {

std::vector<std::pair<std::int32_t, std::string>> FetchRows(floordb::Status* status, Firebird::IAttachment* attachment,
                                                            Firebird::ITransaction* transaction,
                                                            std::int32_t versionId) {
  floordb::ProcedureSelect files(status, attachment, transaction, "SELECT * FROM NEW_UPDATE_FILE_SEL(?)");
  const unsigned idColumn = files.Column("ID");
  const unsigned nameColumn = files.Column("FILE_NAME");
  std::vector<std::pair<std::int32_t, std::string>> rows;
  auto* cursor = files.Open(versionId);
  while (files.Fetch(cursor)) rows.emplace_back(files.Integer(idColumn), files.Text(nameColumn));
  cursor->close(status);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--hold") {
    return floordb::Guarded([&] {
      floordb::Session session;
      auto* attachment = floordb::Attach(session.status(), argv[2]);
      char ignored[64];
      while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
      }
      attachment->detach(session.status());
    });
  }
  const bool printIds = argc == 4 && std::string_view(argv[1]) == "--ids";
  if (argc != 3 && !printIds) {
    std::fprintf(stderr, "usage: %s DATABASE VERSION_ID\n       %s --ids DATABASE SET\n", argv[0], argv[0]);
    return 2;
  }
  return floordb::Guarded([&] {
    floordb::Session session;
    auto* status = session.status();
    auto* attachment = floordb::Attach(status, argv[printIds ? 2 : 1]);
    auto* transaction = floordb::StartReadOnly(status, attachment);
    if (printIds) {
      floordb::ProcedureSelect versions(status, attachment, transaction, "SELECT * FROM NEW_VERSION_MANAGER_SEL(?)");
      auto* cursor = versions.Open(floordb::ToId(argv[3]));
      if (!versions.Fetch(cursor)) throw std::runtime_error("nothing published in that set");
      const std::int32_t versionId = versions.Integer(versions.Column("ID"));
      cursor->close(status);
      std::printf("%d\n", versionId);
      for (const auto& row : FetchRows(status, attachment, transaction, versionId)) std::printf("%d\n", row.first);
    } else {
      const std::int32_t versionId = floordb::ToId(argv[2]);
      const std::int64_t start = floordb::MonotonicNs();
      const auto rows = FetchRows(status, attachment, transaction, versionId);
      const std::int64_t elapsed = floordb::MonotonicNs() - start;
      if (rows.empty()) throw std::runtime_error("the version has no files");
      floordb::Report(elapsed);
    }
    transaction->rollback(status);
    attachment->detach(status);
  });
}
