// Floor of the large-file download: attach, read one file's blob by the by-ID
// procedure in 64 KiB segments into a file.
//   bench-floor-blob-to-file DATABASE FILE_ID OUTPUT [--sync]
// --sync flushes the file to the disk before closing it: the floor with the
// durability the launcher gives every staged file.
#include <fcntl.h>

#include "FloorDb.h"

int main(int argc, char** argv) {
  const bool sync = argc == 5 && std::string_view(argv[4]) == "--sync";
  if (argc != 4 && !sync) {
    std::fprintf(stderr, "usage: %s DATABASE FILE_ID OUTPUT [--sync]\n", argv[0]);
    return 2;
  }
  return floordb::Guarded([&] {
    const std::int32_t fileId = floordb::ToId(argv[2]);
    const std::int64_t start = floordb::MonotonicNs();
    floordb::Session session;
    auto* status = session.status();
    auto* attachment = floordb::Attach(status, argv[1]);
    auto* transaction = floordb::StartReadOnly(status, attachment);
    floordb::ProcedureSelect byId(status, attachment, transaction, "SELECT * FROM NEW_UPDATE_FILE_SELBYID(?)");
    auto* cursor = byId.Open(fileId);
    if (!byId.Fetch(cursor)) throw std::runtime_error("no such file");
    const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(std::string("open: ") + std::strerror(errno));
    const unsigned content = byId.Column("UPDATE_FILE");
    if (!byId.IsNull(content)) floordb::CopyBlob(status, attachment, transaction, byId.Blob(content), fd);
    if (sync && ::fsync(fd) != 0) throw std::runtime_error(std::string("fsync: ") + std::strerror(errno));
    if (::close(fd) != 0) throw std::runtime_error(std::string("close: ") + std::strerror(errno));
    const std::int64_t elapsed = floordb::MonotonicNs() - start;
    cursor->close(status);
    transaction->rollback(status);
    attachment->detach(status);
    floordb::Report(elapsed);
  });
}
