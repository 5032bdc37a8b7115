// Floor of the many-files download: attach, prepare the by-ID procedure once,
// fetch N files into N files named as the database names them.
//   bench-floor-files-to-disk DATABASE FOLDER ID_LIST_FILE [--sync]
// ID_LIST_FILE holds one file ID a line (read before the clock starts).
// --sync flushes each file to the disk before closing it: the floor with the
// durability the launcher gives every staged file (it makes them durable
// together, with one sync of the file system).
#include <fcntl.h>

#include <fstream>

#include "FloorDb.h"

int main(int argc, char** argv) {
  const bool sync = argc == 5 && std::string_view(argv[4]) == "--sync";
  if (argc != 4 && !sync) {
    std::fprintf(stderr, "usage: %s DATABASE FOLDER ID_LIST_FILE [--sync]\n", argv[0]);
    return 2;
  }
  return floordb::Guarded([&] {
    std::vector<std::int32_t> ids;
    std::ifstream list(argv[3]);
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) ids.push_back(floordb::ToId(line.c_str()));
    const std::string folder = std::string(argv[2]) + "/";

    const std::int64_t start = floordb::MonotonicNs();
    floordb::Session session;
    auto* status = session.status();
    auto* attachment = floordb::Attach(status, argv[1]);
    auto* transaction = floordb::StartReadOnly(status, attachment);
    floordb::ProcedureSelect byId(status, attachment, transaction, "SELECT * FROM NEW_UPDATE_FILE_SELBYID(?)");
    const unsigned nameColumn = byId.Column("FILE_NAME");
    const unsigned contentColumn = byId.Column("UPDATE_FILE");
    for (const std::int32_t id : ids) {
      auto* cursor = byId.Open(id);
      if (!byId.Fetch(cursor)) throw std::runtime_error("no file with ID " + std::to_string(id));
      const std::string path = folder + byId.Text(nameColumn);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
      if (!byId.IsNull(contentColumn))
        floordb::CopyBlob(status, attachment, transaction, byId.Blob(contentColumn), fd);
      if (sync && ::fsync(fd) != 0) throw std::runtime_error(std::string("fsync: ") + std::strerror(errno));
      if (::close(fd) != 0) throw std::runtime_error(std::string("close: ") + std::strerror(errno));
      cursor->close(status);
    }
    const std::int64_t elapsed = floordb::MonotonicNs() - start;
    transaction->rollback(status);
    attachment->detach(status);
    floordb::Report(elapsed);
  });
}
