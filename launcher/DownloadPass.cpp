#include "DownloadPass.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FlushWorkers.h"
#include "HashWorker.h"
#include "LauncherSystem.h"
#include "ReleaseVerifier.h"
#include "StagedUpdate.h"
#include "system.h"

namespace tavrion::launcher {
namespace fs = std::filesystem;

DownloadPass::DownloadPass(updatedb::UpdateDatabase& database, fs::path folder, const ReleaseVerifier* releases)
    : database_(database), folder_(std::move(folder)), releases_(releases) {}

namespace {

// Files of at least two such parts, stored as stream blobs, are read in parts
// over several attachments: one attachment moves one segment per round trip,
// which across a real network is far below what the link carries.
constexpr std::uint64_t kSmallestPart = 4u << 20;
// Up to this many parts per attachment: parts are taken in order and so end
// roughly in order, which lets a signed file be hashed while the rest moves.
constexpr std::uint64_t kPartsPerConnection = 4;
// Packed files are flushed to disk by this many threads at once.
constexpr std::size_t kFlushThreads = 4;
// The server seeks with a signed 32-bit offset.
constexpr std::uint64_t kLargestSeekableLength = 0x7fffffff;

std::uint64_t PartCount(std::uint64_t totalLength, int connections, std::uint64_t smallestPart = kSmallestPart) {
  if (totalLength > kLargestSeekableLength) return 1;
  return std::clamp<std::uint64_t>(totalLength / smallestPart, 1,
                                   kPartsPerConnection * static_cast<std::uint64_t>(std::max(connections, 1)));
}

// Pieces stream without a round trip per segment, which pays where round
// trips are long; on a fast link the server serves a blob with less work.
constexpr std::chrono::microseconds kPiecesRoundTrip{1000};
// Pieces stream without a round trip per segment, so their parts may be
// smaller: the last ones then end closer together.
constexpr std::uint64_t kSmallestPiecesPart = 512u << 10;

// Failures name the user's file, not the staging file behind it.
sys::SystemError InUserTerms(const fs::path& target, const sys::SystemError& error, const char* verb) {
  return sys::SystemError(std::string("Cannot ") + verb + " file \"" + target.string() + "\".", error.Reason());
}

}  // namespace

// One file on its way into its staging file. Its parts may be written from
// several threads at once; the one that completes the file finishes it.
struct DownloadPass::FileInFlight {
  FileInFlight(const updatedb::UpdateFileEntry& row, int rowIndex, fs::path target, sys::OutputFile file)
      : row(row), rowIndex(rowIndex), target(std::move(target)), file(std::move(file)) {}

  // Writes a segment at `offset`, telling `observer`.
  void Write(std::uint64_t offset, std::span<const std::byte> segment, DownloadObserver& observer) {
    try {
      file.WriteAt(offset, segment);
    } catch (const sys::SystemError& error) {
      throw InUserTerms(target, error, "write");
    }
    if (signedCheck && offset < partLength) signedCheck->Update(segment);  // the first part, as it comes
    observer.FileProgress(rowIndex, written += segment.size(), totalLength);
  }

  // Writes the segments of the part that starts at `offset`, one after another.
  updatedb::ContentSink PartWriter(std::uint64_t offset, DownloadObserver& observer) {
    return [this, at = offset, &observer](std::span<const std::byte> segment) mutable {
      Write(at, segment, observer);
      at += segment.size();
    };
  }

  // Part `part` has arrived whole. The signed hash goes on in order: over
  // every part that has arrived after the ones already hashed, read back
  // from the staging file (the first part was hashed as it came).
  void PartArrived(std::uint64_t part) {
    if (!signedCheck) return;
    std::lock_guard lock(hashing);
    arrived.at(part) = true;
    for (; hashedParts < arrived.size() && arrived[hashedParts]; ++hashedParts) {
      if (hashedParts == 0) continue;
      const std::uint64_t begin = hashedParts * partLength;
      HashFromStagingFile(begin, std::min(begin + partLength, totalLength));
    }
  }

  void HashFromStagingFile(std::uint64_t begin, std::uint64_t end) {
    std::ifstream staged(file.Path(), std::ios::binary);
    staged.seekg(static_cast<std::streamoff>(begin));
    std::vector<char> buffer(1u << 20);
    while (begin < end && staged) {
      staged.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), end - begin)));
      const auto got = static_cast<std::size_t>(staged.gcount());
      signedCheck->UpdateHere(std::as_bytes(std::span(buffer.data(), got)));
      begin += got;
    }
    if (begin < end) throw sys::SystemError("Cannot read file \"" + target.string() + "\" back.", "It is shorter than written.");
  }

  const updatedb::UpdateFileEntry& row;
  const int rowIndex;
  const fs::path target;
  sys::OutputFile file;
  std::unique_ptr<SignedFileCheck> signedCheck;
  std::uint64_t totalLength = 0;
  std::uint64_t partLength = UINT64_MAX;  // all but the last part's
  updatedb::BlobIdentity copy = 0;  // the stored copy every part must read
  std::atomic<std::uint64_t> written{0};
  std::uint64_t fromLocalFile = 0;  // of `written`: copied from the file it replaces
  sys::Sha256Digest assembled{};    // put together beside the transfer: its hash
  std::atomic<std::uint64_t> partsMoving{1};
  std::mutex hashing;          // PartArrived() from the transfer threads
  std::vector<bool> arrived = std::vector<bool>(1);  // per part
  std::uint64_t hashedParts = 0;
};

void DownloadPass::Run(const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer,
                       PassHeadStart* headStart) {
  const auto started = std::chrono::steady_clock::now();
  summary_ = PassSummary{};
  summary_.files = rows.size();
  bytesReceived_ = 0;
  filesTransferred_ = 0;
  const auto summarize = [&] {
    summary_.bytesReceived = bytesReceived_;
    summary_.filesTransferred = filesTransferred_;
    summary_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  if (releases_) releases_->CheckFileList(rows);
  std::size_t rowsTouched = 0;
  std::vector<std::unique_ptr<updatedb::PendingAttachment>> early;
  try {
    // Logins take several round trips and much of both sides' CPU: where
    // files are missing there is work for further attachments, which then
    // log in while the version is pinned and the folder read, unless they
    // did so before the button was pressed.
    std::optional<PassPlan> ahead;
    if (headStart) {
      early = headStart->TakeLogins();
      ahead = headStart->TakePlan(rows);
    }
    if (early.empty() && database_.Connections() > 1 && AnyFileMissing(folder_, rows))
      for (int i = 1; i < database_.Connections(); ++i)
        early.push_back(std::make_unique<updatedb::PendingAttachment>(database_.Settings()));
    plan_ = ahead ? std::move(*ahead) : MakePassPlan(database_, folder_, rows, releases_);
    if (plan_.pinned.Manifest()) summary_.manifestBytes = plan_.pinned.Manifest()->size();
    for (std::size_t i = 0; i < plan_.plans.size(); ++i)
      if (plan_.plans[i].kind == LocalPlan::Kind::UpToDate) observer.RowUpToDate(static_cast<int>(i));
    StagedUpdate update(folder_);
    observer.RowFocused(0);
    if (database_.Connections() > 1 && !rows.empty() && MovesMuch(WorkOf(plan_, rows))) {
      rowsTouched = rows.size();
      // Small files come packed together over the first attachment while
      // the others move the rest. A file already here is a row like any
      // other: it turns done as the pass reaches it, in load order.
      const std::vector<bool> packed = PackedRows(rows);
      const bool anyPacked = std::find(packed.begin(), packed.end(), true) != packed.end();
      summary_.connections = FetchInParallel(
          database_, rows, observer,
          [&](updatedb::UpdateDatabase& database, std::size_t i, DownloadObserver& progress, const AddPart& addPart) {
            FetchRow(database, update, rows[i], static_cast<int>(i), progress, &addPart);
          },
          packed,
          anyPacked ? FirstWork([&](updatedb::UpdateDatabase& database, DownloadObserver& progress) {
            FetchPackedRows(database, update, rows, packed, progress);
          })
                    : FirstWork(),
          std::move(early));
    } else {
      // What little changed comes in one cursor, unless files are to come
      // one after another.
      std::vector<std::shared_ptr<FileInFlight>> stretched(rows.size());
      if (database_.Connections() > 1) stretched = FetchStretches(update, rows, observer, rowsTouched, early);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        rowsTouched = std::max(rowsTouched, i + 1);
        if (stretched[i])
          FinishStretchedRow(update, stretched[i], observer);
        else
          FetchRow(database_, update, rows[i], static_cast<int>(i), observer, nullptr);
        observer.RowFocused(std::min(static_cast<int>(i) + 1, static_cast<int>(rows.size()) - 1));
      }
    }
    // Logins no transfer took, and the end of the snapshot, are round trips
    // that neither the apply nor the user need wait for.
    updatedb::EndLogins(early, &database_);
    database_.EndViewBeside(std::move(plan_.pinned));
    plan_.pinned = {};
    update.Apply();
    summarize();
  } catch (...) {
    summarize();
    updatedb::EndLogins(early);
    plan_ = {};
    // Everything was rolled back: no row is done any more.
    for (std::size_t i = 0; i < rowsTouched; ++i) observer.RowStateChanged(static_cast<int>(i), UpdateFileState::Waiting);
    throw;
  }
}

std::vector<bool> DownloadPass::PackedRows(const std::vector<updatedb::UpdateFileEntry>& rows) const {
  std::vector<bool> packed(rows.size(), false);
  if (!plan_.pinned.Packs()) return packed;
  std::uint64_t smallBytes = 0;
  std::uint64_t packedBytes = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto length = plan_.pinned.Length(rows[i].id);
    if (!length || *length > updatedb::kPackedFileLength) continue;
    smallBytes += *length;
    // A file already here is not fetched at all.
    // A name given twice keeps the load order's rule (the later file wins)
    // only when both take the ordinary way.
    if (plan_.plans[i].kind != LocalPlan::Kind::Fetch || !plan_.nameGivenOnce[i]) continue;
    packed[i] = true;
    packedBytes += *length;
  }
  // The packs hold every small file: where most of them are here already,
  // the few that changed come one by one.
  if (packedBytes * 2 < smallBytes) packed.assign(rows.size(), false);
  return packed;
}

void DownloadPass::FetchPackedRows(updatedb::UpdateDatabase& database, StagedUpdate& update,
                                   const std::vector<updatedb::UpdateFileEntry>& rows, const std::vector<bool>& packed,
                                   DownloadObserver& observer) {
  std::unordered_map<std::int32_t, std::size_t> rowOf;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (packed[i]) rowOf.emplace(rows[i].id, i);
  // Each file is written here and flushed to disk on a worker, several at once.
  FlushWorkers flushers(kFlushThreads);
  database.ReadPackedFiles(plan_.pinned, rows.front().versionId, [&](std::int32_t fileId, std::span<const std::byte> content) {
    const auto found = rowOf.find(fileId);
    if (found == rowOf.end()) return;  // not one of the rows packed here
    const std::size_t i = found->second;
    rowOf.erase(found);
    auto file = BeginFile(update, rows[i], static_cast<int>(i), observer);
    file->totalLength = content.size();
    file->Write(0, content, observer);
    file->PartArrived(0);
    flushers.Submit([this, file, &update, &observer] { FinishFile(*file, update, observer); });
  });
  flushers.Finish();
  // The pinned view listed them as small: the packs of the same view hold them.
  if (!rowOf.empty()) throw updatedb::VersionChanged();
}

std::shared_ptr<DownloadPass::FileInFlight> DownloadPass::BeginFile(StagedUpdate& update,
                                                                    const updatedb::UpdateFileEntry& row, int rowIndex,
                                                                    DownloadObserver& observer) {
  observer.RowStateChanged(rowIndex, UpdateFileState::Downloading);

  if (const auto why = WhyFileNameRefused(row.fileName))
    throw sys::SystemError("The update holds a file name that cannot be written into the program folder: \"" +
                           row.fileName + "\" (" + *why + ").");

  const fs::path target = TargetOf(folder_, row);
  auto file = std::make_shared<FileInFlight>(row, rowIndex, target, update.Stage(row.fileName));
  if (releases_) file->signedCheck = releases_->CheckFile(static_cast<std::size_t>(rowIndex));
  return file;
}

void DownloadPass::FetchRow(updatedb::UpdateDatabase& database, StagedUpdate& update,
                            const updatedb::UpdateFileEntry& row, int rowIndex, DownloadObserver& observer,
                            const AddPart* addPart) {
  const LocalPlan& plan = plan_.plans.at(static_cast<std::size_t>(rowIndex));
  if (plan.kind == LocalPlan::Kind::UpToDate) {
    observer.RowStateChanged(rowIndex, UpdateFileState::Done);
    return;
  }
  if (plan.kind == LocalPlan::Kind::Assemble) {
    if (AssembleRow(database, update, row, rowIndex, observer)) return;
    // Otherwise the manifest did not describe the stored file: it comes
    // from its blob alone, as without a manifest.
  } else if (plan_.content && plan_.content->files[static_cast<std::size_t>(rowIndex)].size > updatedb::kPackedFileLength &&
             PiecesFirst(row)) {
    if (FetchPieces(database, update, row, rowIndex, observer, addPart)) return;
    // A version signed after it was published without pieces has none.
  }
  FetchFromBlob(database, update, row, rowIndex, observer, addPart);
}

void DownloadPass::FetchFromBlob(updatedb::UpdateDatabase& database, StagedUpdate& update,
                                 const updatedb::UpdateFileEntry& row, int rowIndex, DownloadObserver& observer,
                                 const AddPart* addPart) {
  auto file = BeginFile(update, row, rowIndex, observer);

  // Once the length and the stored copy are known: the rest of a large
  // stream blob goes to the other attachments, part by part, while this one
  // reads the first part.
  auto firstPart = [&](const updatedb::FileContentInfo& info, const std::function<bool()>& isStream) {
    CheckCopy(row, info);
    const std::uint64_t totalLength = info.totalLength;
    file->totalLength = totalLength;
    file->copy = info.blob;
    const std::uint64_t parts = addPart ? PartCount(totalLength, database.Connections()) : 1;
    if (parts < 2 || !isStream()) return totalLength;
    const std::uint64_t partLength = (totalLength + parts - 1) / parts;
    const std::uint64_t count = (totalLength + partLength - 1) / partLength;  // rounding may leave fewer
    file->partLength = partLength;
    file->partsMoving = count;
    file->arrived.assign(count, false);
    for (std::uint64_t part = 1; part < count; ++part) {
      const std::uint64_t offset = part * partLength;
      const std::uint64_t length = std::min(partLength, totalLength - offset);
      (*addPart)([this, file, &update, part, offset, length](updatedb::UpdateDatabase& other,
                                                              DownloadObserver& progress) {
        other.ReadFilePart(file->row.id, file->copy, offset, length, file->PartWriter(offset, progress));
        PartDone(*file, part, update, progress);
      });
    }
    return partLength;
  };
  const updatedb::FileContentInfo content =
      database.ReadFileContent(row.id, file->PartWriter(0, observer), firstPart);
  if (!content.found && plan_.pinned.Known() && plan_.pinned.Copy(row.id)) throw updatedb::VersionChanged();
  if (!content.found)
    throw sys::SystemError("The file \"" + row.fileName + "\" (ID " + std::to_string(row.id) +
                           ") is missing from the update database.");
  PartDone(*file, 0, update, observer);
}

bool DownloadPass::PiecesFirst(const updatedb::UpdateFileEntry& row) const {
  return plan_.pinned.RoundTrip() >= kPiecesRoundTrip && plan_.pinned.Pieces(row.id).value_or(1) > 0;
}

bool DownloadPass::FetchPieces(updatedb::UpdateDatabase& database, StagedUpdate& update,
                               const updatedb::UpdateFileEntry& row, int rowIndex, DownloadObserver& observer,
                               const AddPart* addPart) {
  auto file = BeginFile(update, row, rowIndex, observer);
  const release::ManifestFile& expected = plan_.content->files[static_cast<std::size_t>(rowIndex)];
  if (!file->signedCheck) file->signedCheck = std::make_unique<SignedFileCheck>(expected);
  file->totalLength = expected.size;
  const std::uint64_t pieces = (expected.size + updatedb::kPieceLength - 1) / updatedb::kPieceLength;
  const std::uint64_t parts = addPart ? PartCount(expected.size, 4 * database.Connections(), kSmallestPiecesPart) : 1;
  const std::uint64_t piecesPerPart = (pieces + parts - 1) / parts;
  const std::uint64_t count = (pieces + piecesPerPart - 1) / piecesPerPart;
  const auto readPart = [file, pieces, piecesPerPart](updatedb::UpdateDatabase& from, std::uint64_t part,
                                                      DownloadObserver& progress) {
    const std::uint64_t first = part * piecesPerPart;
    const std::uint64_t wanted = std::min(piecesPerPart, pieces - first);
    return from.ReadPieces(file->row.id, first, wanted, file->PartWriter(first * updatedb::kPieceLength, progress)) ==
           wanted;
  };
  if (count > 1) {
    file->partLength = piecesPerPart * updatedb::kPieceLength;
    file->partsMoving = count;
    file->arrived.assign(count, false);
  }
  // Where the pinned view does not say whether the file has pieces, the
  // first piece tells; then the other parts go to the other attachments,
  // while this one reads the rest of the first.
  const auto handOutTheRest = [&] {
    for (std::uint64_t part = 1; part < count; ++part)
      (*addPart)([this, file, &update, part, readPart](updatedb::UpdateDatabase& other, DownloadObserver& progress) {
        if (!readPart(other, part, progress)) throw updatedb::VersionChanged();
        PartDone(*file, part, update, progress);
      });
  };
  const std::uint64_t firstPieces = std::min(piecesPerPart, pieces);
  const bool piecesPinned = plan_.pinned.Pieces(row.id) == pieces;
  bool handedOut = count < 2 || piecesPinned;
  if (count >= 2 && piecesPinned) handOutTheRest();
  auto firstPartWriter = file->PartWriter(0, observer);
  const std::uint64_t got =
      database.ReadPieces(row.id, 0, firstPieces, [&](std::span<const std::byte> piece) {
        firstPartWriter(piece);
        if (!std::exchange(handedOut, true)) handOutTheRest();
      });
  if (got == 0 && !piecesPinned) return false;
  if (got != firstPieces) throw updatedb::VersionChanged();  // dropped since the view was pinned
  PartDone(*file, 0, update, observer);
  return true;
}

bool DownloadPass::AssembleRow(updatedb::UpdateDatabase& database, StagedUpdate& update,
                               const updatedb::UpdateFileEntry& row, int rowIndex, DownloadObserver& observer) {
  const LocalPlan& plan = plan_.plans.at(static_cast<std::size_t>(rowIndex));
  const release::ManifestFile& expected = plan_.content->files[static_cast<std::size_t>(rowIndex)];
  auto file = BeginFile(update, row, rowIndex, observer);
  file->signedCheck.reset();  // hashed below, in the file's order
  file->totalLength = expected.size;
  const auto copy = plan_.pinned.Copy(row.id);
  if (!copy) throw updatedb::VersionChanged();

  // First what only the server has, each stretch where it goes: from the
  // pieces, which stream, where round trips are long or the blob is a
  // segmented one (read only from its start); else from the blob.
  const auto fromPieces = [&](const AssemblySegment& segment) {
    if (plan_.pinned.Pieces(row.id) == 0) return false;
    const std::uint64_t first = segment.offset / updatedb::kPieceLength;
    const std::uint64_t last = (segment.offset + segment.length - 1) / updatedb::kPieceLength;
    std::uint64_t at = first * updatedb::kPieceLength;
    const std::uint64_t end = segment.offset + segment.length;
    const auto keep = [&](std::span<const std::byte> piece) {
      const std::uint64_t from = std::max(at, segment.offset);
      const std::uint64_t to = std::min(at + piece.size(), end);
      if (from < to) file->Write(from, piece.subspan(from - at, to - from), observer);
      at += piece.size();
    };
    const std::uint64_t got = database.ReadPieces(row.id, first, last - first + 1, keep);
    if (got == last - first + 1) return true;
    if (got == 0) return false;  // the file has no pieces
    throw updatedb::VersionChanged();
  };
  bool piecesFirst = PiecesFirst(row);
  bool blobWorks = true;
  for (const AssemblySegment& segment : plan.segments) {
    if (segment.localOffset) continue;
    if (piecesFirst && fromPieces(segment)) continue;
    piecesFirst = false;
    try {
      if (blobWorks) {
        database.ReadFilePart(row.id, *copy, segment.offset, segment.length,
                              file->PartWriter(segment.offset, observer));
        continue;
      }
    } catch (const updatedb::NotAStreamBlob&) {
      blobWorks = false;
    }
    // A segmented blob without pieces is read only whole.
    if (!fromPieces(segment)) return false;
  }

  return CompleteAssembly(*file, update, observer);
}

namespace {

// Reads each segment of `plan` in turn from where it lies: the local file
// `target`, or the staging file `staged` for the server's bytes (only the
// local ones with `localOnly`), to use(segment, done, bytes). Before a
// segment of the server's it waits for `whenIn(segment)`, if given. Stops
// early once `stop` is requested, or `whenIn` says no.
template <class Use>
void ReadSegments(const LocalPlan& plan, const fs::path& target, const fs::path& staged, bool localOnly,
                  const Use& use, std::stop_token stop = {},
                  const std::function<bool(const AssemblySegment&)>& whenIn = {}) {
  std::ifstream local(target, std::ios::binary);
  std::ifstream server(staged, std::ios::binary);
  std::vector<char> buffer(1u << 20);
  for (const AssemblySegment& segment : plan.segments) {
    if (localOnly && !segment.localOffset) continue;
    if (!segment.localOffset && whenIn && !whenIn(segment)) return;
    std::ifstream& from = segment.localOffset ? local : server;
    from.clear();
    from.seekg(static_cast<std::streamoff>(segment.localOffset.value_or(segment.offset)));
    for (std::uint64_t done = 0; done < segment.length;) {
      if (stop.stop_requested()) return;
      from.read(buffer.data(),
                static_cast<std::streamsize>(std::min<std::uint64_t>(buffer.size(), segment.length - done)));
      const auto got = static_cast<std::size_t>(from.gcount());
      if (got == 0)
        throw sys::SystemError("Cannot read file \"" + target.string() + "\".", "It is shorter than it was.");
      use(segment, done, std::as_bytes(std::span(buffer.data(), got)));
      done += got;
    }
  }
}

}  // namespace

void DownloadPass::CopyLocalChunks(FileInFlight& file, std::stop_token stop) {
  const LocalPlan& plan = plan_.plans.at(static_cast<std::size_t>(file.rowIndex));
  std::uint64_t copied = 0;
  ReadSegments(
      plan, file.target, file.file.Path(), true,
      [&](const AssemblySegment& segment, std::uint64_t done, std::span<const std::byte> bytes) {
        try {
          file.file.WriteAt(segment.offset + done, bytes);
        } catch (const sys::SystemError& error) {
          throw InUserTerms(file.target, error, "write");
        }
        copied += bytes.size();
      },
      stop);
  file.fromLocalFile = copied;
  file.written += copied;
}

sys::Sha256Digest DownloadPass::HashAssembled(const FileInFlight& file, std::stop_token stop,
                                              const std::function<bool(const AssemblySegment&)>& whenIn) const {
  // Read from where each stretch lies, not from the staging file as a whole:
  // the local chunks may still be on their way into it.
  sys::Sha256 hash;
  ReadSegments(
      plan_.plans.at(static_cast<std::size_t>(file.rowIndex)), file.target, file.file.Path(), false,
      [&](const AssemblySegment&, std::uint64_t, std::span<const std::byte> bytes) { hash.Update(bytes); }, stop,
      whenIn);
  return hash.Finish();
}

bool DownloadPass::CompleteAssembly(FileInFlight& file, StagedUpdate& update, DownloadObserver& observer) {
  // The whole file is hashed on a thread of its own while the local chunks
  // are copied in: writing a new file costs about twice what hashing it
  // does, and the two need not wait for each other. The hasher's result and
  // failure are read only after it is joined.
  sys::Sha256Digest digest{};
  std::exception_ptr hashFailure;
  {
    std::jthread hasher([&] {
      try {
        digest = HashAssembled(file);
      } catch (...) {
        hashFailure = std::current_exception();
      }
    });
    CopyLocalChunks(file);
  }
  if (hashFailure) std::rethrow_exception(hashFailure);
  return FinishAssembled(file, update, observer, digest);
}

bool DownloadPass::FinishAssembled(FileInFlight& file, StagedUpdate& update, DownloadObserver& observer,
                                   const sys::Sha256Digest& digest) {
  observer.FileProgress(file.rowIndex, file.written, file.totalLength);
  if (digest == plan_.content->files[static_cast<std::size_t>(file.rowIndex)].sha256) {
    FinishFile(file, update, observer);
    return true;
  }
  // Not the file the manifest lists: with release keys that is a refusal.
  if (releases_)
    throw updatedb::Error("The file \"" + file.row.fileName +
                          "\" differs from the signed release (its SHA-256 does not match): it was changed after "
                          "signing.");
  return false;
}

namespace {

// Splits `stretches` into `groups` runs of about equal bytes, in order, a
// stretch cut where a run ends. The first run begins with `firstOwn`, whole,
// and counts them in its share.
std::vector<std::vector<updatedb::FileStretch>> SplitStretches(const std::vector<updatedb::FileStretch>& firstOwn,
                                                               const std::vector<updatedb::FileStretch>& stretches,
                                                               std::size_t groups) {
  const auto bytesOf = [](const std::vector<updatedb::FileStretch>& some) {
    std::uint64_t bytes = 0;
    for (const auto& stretch : some) bytes += stretch.length;
    return bytes;
  };
  const std::uint64_t share = (bytesOf(firstOwn) + bytesOf(stretches) + groups - 1) / groups;
  std::vector<std::vector<updatedb::FileStretch>> split(groups);
  split.front() = firstOwn;
  std::size_t group = 0;
  std::uint64_t filled = bytesOf(firstOwn);
  for (updatedb::FileStretch rest : stretches) {
    while (rest.length > 0) {
      if (filled >= share && group + 1 < groups) {
        ++group;
        filled = 0;
      }
      const std::uint64_t taken =
          group + 1 < groups ? std::min(rest.length, share - filled) : rest.length;  // the last takes what is left
      split[group].push_back({rest.fileId, rest.offset, taken});
      rest.offset += taken;
      rest.length -= taken;
      filled += taken;
    }
  }
  return split;
}

// Which of the server's stretches of the files put together have come, so
// that each file is hashed in its order while the rest still comes. The
// readers tell it, the hasher waits on it; all under `mutex_`.
class Arrivals {
 public:
  // Before any reader starts: row `row`'s file waits for its plan's segments
  // of the server's.
  void Expect(std::size_t row, const LocalPlan& plan) {
    Missing& missing = rows_[row];
    for (const AssemblySegment& segment : plan.segments)
      if (!segment.localOffset) missing.emplace(segment.offset, segment.length);
  }

  // Bytes at `offset` of row `row`'s file are in its staging file (the
  // stretches asked for lie each within one segment).
  void Arrived(std::size_t row, std::uint64_t offset, std::uint64_t length) {
    std::lock_guard lock(mutex_);
    const auto file = rows_.find(row);
    if (file == rows_.end()) return;
    auto segment = file->second.upper_bound(offset);
    if (segment == file->second.begin()) return;
    --segment;
    segment->second -= std::min(segment->second, length);
    changed_.notify_all();
  }

  // Every read has ended: whatever has not come will not.
  void ReadsEnded() {
    std::lock_guard lock(mutex_);
    readsEnded_ = true;
    changed_.notify_all();
  }

  // Waits until the segment at `offset` of row `row`'s file is in, or the
  // reads have ended; false once `stop` is requested.
  bool WaitFor(std::size_t row, std::uint64_t offset, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const std::uint64_t& missing = rows_.at(row).at(offset);
    return changed_.wait(lock, stop, [&] { return missing == 0 || readsEnded_; });
  }

 private:
  using Missing = std::map<std::uint64_t, std::uint64_t>;  // per segment's offset: bytes still to come
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::unordered_map<std::size_t, Missing> rows_;
  bool readsEnded_ = false;
};

// Progress of reads beside the observer's thread: the observer hears of
// their bytes with the next ones read on its own thread.
struct Unobserved : DownloadObserver {
  void RowStateChanged(int, UpdateFileState) override {}
  void RowFocused(int) override {}
};

}  // namespace

std::vector<std::shared_ptr<DownloadPass::FileInFlight>> DownloadPass::FetchStretches(
    StagedUpdate& update, const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer,
    std::size_t& rowsTouched, std::vector<std::unique_ptr<updatedb::PendingAttachment>>& logins) {
  std::vector<std::shared_ptr<FileInFlight>> files(rows.size());
  if (!plan_.content || rows.empty()) return files;
  // Every file still to move whose bytes the server can give at any offset:
  // a small one from its blob, a larger one from its pieces (a blob without
  // them may be segmented, read only from its start).
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (plan_.plans[i].kind == LocalPlan::Kind::UpToDate || !plan_.nameGivenOnce[i] || WhyFileNameRefused(rows[i].fileName))
      continue;
    const bool small = plan_.pinned.Length(rows[i].id).value_or(UINT64_MAX) <= updatedb::kPackedFileLength;
    if (small || plan_.pinned.Pieces(rows[i].id).value_or(0) > 0) chosen.push_back(i);
  }
  if (chosen.empty() || !database_.PrepareStretches(plan_.pinned)) return files;

  rowsTouched = rows.size();
  std::vector<updatedb::FileStretch> whole;    // small files, hashed as they come: in order, in the pinned view
  std::vector<updatedb::FileStretch> changed;  // the changed files' stretches, hashed once put together
  std::unordered_map<std::int32_t, FileInFlight*> byId;
  for (const std::size_t i : chosen) {
    auto file = BeginFile(update, rows[i], static_cast<int>(i), observer);
    const release::ManifestFile& expected = plan_.content->files[i];
    file->totalLength = expected.size;
    if (plan_.plans[i].kind == LocalPlan::Kind::Assemble) {
      file->signedCheck.reset();  // hashed once put together, in the file's order
      for (const AssemblySegment& segment : plan_.plans[i].segments)
        if (!segment.localOffset) changed.push_back({rows[i].id, segment.offset, segment.length});
    } else {
      // Each stretch comes in order, so the whole file is hashed as it arrives.
      if (!file->signedCheck) file->signedCheck = std::make_unique<SignedFileCheck>(expected);
      if (expected.size > 0) whole.push_back({rows[i].id, 0, expected.size});
    }
    byId.emplace(rows[i].id, file.get());
    files[i] = std::move(file);
  }

  // Further attachments logged in ahead take a share of the changed
  // stretches each (see kStretchesPerAttachment). They read outside the
  // pinned view: a file stored anew since then is not the manifest's, which
  // the hash of every file put together tells (FinishStretchedRow).
  std::vector<std::unique_ptr<updatedb::UpdateDatabase>> beside;
  const auto wanted = static_cast<std::size_t>(FurtherAttachmentsFor(WorkOf(plan_, rows), database_.Connections()));
  for (auto login = logins.begin(); login != logins.end() && beside.size() < wanted;) {
    if (!(*login)->Ended()) {
      ++login;
      continue;
    }
    try {
      if (auto attachment = (*login)->Take(std::chrono::steady_clock::now())) beside.push_back(std::move(attachment));
    } catch (const std::exception&) {
      // A login that failed means fewer attachments.
    }
    login = logins.erase(login);
  }
  summary_.connections = 1 + beside.size();
  const auto groups = SplitStretches(whole, changed, beside.size() + 1);
  // The local chunks of the files put together are copied in and flushed
  // while the server's bytes are on their way, and each file is hashed in
  // its order as they come, beside the copying. Failures and digests are
  // read only after both threads are joined; a failed read stops both.
  std::exception_ptr copyFailure;
  std::exception_ptr hashFailure;
  Arrivals arrivals;
  for (const std::size_t i : chosen)
    if (plan_.plans[i].kind == LocalPlan::Kind::Assemble) arrivals.Expect(i, plan_.plans[i]);
  {
    std::jthread copier([&](std::stop_token stop) {
      try {
        for (const std::size_t i : chosen) {
          if (plan_.plans[i].kind != LocalPlan::Kind::Assemble) continue;
          CopyLocalChunks(*files[i], stop);
          try {
            files[i]->file.Sync();
          } catch (const sys::SystemError& error) {
            throw InUserTerms(files[i]->target, error, "write");
          }
        }
      } catch (...) {
        copyFailure = std::current_exception();
      }
    });
    std::jthread hasher([&](std::stop_token stop) {
      try {
        for (const std::size_t i : chosen) {
          if (plan_.plans[i].kind != LocalPlan::Kind::Assemble) continue;
          files[i]->assembled = HashAssembled(*files[i], stop, [&, i](const AssemblySegment& segment) {
            return arrivals.WaitFor(i, segment.offset, stop);
          });
        }
      } catch (...) {
        hashFailure = std::current_exception();
      }
    });
    const auto sinkFor = [&byId, &arrivals](DownloadObserver& progress) {
      return [&byId, &arrivals, &progress](std::int32_t fileId, std::uint64_t offset, std::span<const std::byte> bytes) {
        const auto found = byId.find(fileId);
        if (found == byId.end()) throw updatedb::VersionChanged();
        found->second->Write(offset, bytes, progress);
        arrivals.Arrived(static_cast<std::size_t>(found->second->rowIndex), offset, bytes.size());
      };
    };
    // The readers write apart into the staging files (FileInFlight::Write).
    // The first failure on any attachment, kept in readFailure under
    // `failing`, cancels the reads on the others.
    std::mutex failing;
    std::exception_ptr readFailure;
    const auto failed = [&](const updatedb::UpdateDatabase* on) {
      std::lock_guard lock(failing);
      if (readFailure) return;
      readFailure = std::current_exception();
      if (on != &database_) database_.CancelCall();
      for (const auto& other : beside)
        if (other.get() != on) other->CancelCall();
    };
    {
      Unobserved unobserved;
      std::vector<std::jthread> readers;
      for (std::size_t g = 1; g < groups.size(); ++g)
        readers.emplace_back([&, g] {
          updatedb::UpdateDatabase& other = *beside[g - 1];
          try {
            other.ReadStretches(rows.front().versionId, groups[g], sinkFor(unobserved));
          } catch (...) {
            failed(&other);
          }
        });
      try {
        database_.ReadStretches(plan_.pinned, rows.front().versionId, groups.front(), sinkFor(observer));
      } catch (...) {
        failed(&database_);
      }
    }
    if (readFailure) std::rethrow_exception(readFailure);  // the hasher and the copier are stopped first
    arrivals.ReadsEnded();
    hasher.join();
    copier.join();  // a failed read leaves this to the destructor, which stops it first
  }
  if (copyFailure) std::rethrow_exception(copyFailure);
  if (hashFailure) std::rethrow_exception(hashFailure);
  for (auto& attachment : beside) database_.CloseBeside(std::move(attachment));
  return files;
}

void DownloadPass::FinishStretchedRow(StagedUpdate& update, const std::shared_ptr<FileInFlight>& file,
                                      DownloadObserver& observer) {
  const LocalPlan& plan = plan_.plans.at(static_cast<std::size_t>(file->rowIndex));
  if (plan.kind != LocalPlan::Kind::Assemble) {
    PartDone(*file, 0, update, observer);
    return;
  }
  if (file->written - file->fromLocalFile != plan.bytesFromServer)
    throw sys::SystemError("The file \"" + file->row.fileName + "\" arrived incomplete: " +
                           std::to_string(file->written - file->fromLocalFile) + " of the " +
                           std::to_string(plan.bytesFromServer) + " bytes that changed.");
  if (FinishAssembled(*file, update, observer, file->assembled)) return;
  // Not what the manifest lists: the stored file comes whole, as without one.
  FetchFromBlob(database_, update, file->row, file->rowIndex, observer, nullptr);
}

void DownloadPass::CheckCopy(const updatedb::UpdateFileEntry& row, const updatedb::FileContentInfo& info) const {
  if (!plan_.pinned.Known()) return;
  const auto copy = plan_.pinned.Copy(row.id);
  if (!copy || *copy != info.blob) throw updatedb::VersionChanged();
}

void DownloadPass::PartDone(FileInFlight& file, std::uint64_t part, StagedUpdate& update, DownloadObserver& observer) {
  file.PartArrived(part);
  // Each part goes to the disk as it arrives, beside the others' transfers:
  // the flush that makes the whole file durable then finds little left to do.
  if (file.arrived.size() > 1) {
    try {
      file.file.Sync();
    } catch (const sys::SystemError& error) {
      throw InUserTerms(file.target, error, "write");
    }
  }
  if (--file.partsMoving == 0) FinishFile(file, update, observer);
}

void DownloadPass::FinishFile(FileInFlight& file, StagedUpdate& update, DownloadObserver& observer) {
  try {
    // Durable before it counts as staged: a write-back error after this
    // would otherwise go unseen when the journal commits.
    file.file.Sync();
    file.file.Close();
  } catch (const sys::SystemError& error) {
    throw InUserTerms(file.target, error, "write");
  }
  if (file.written != file.totalLength)
    throw sys::SystemError("The file \"" + file.row.fileName + "\" arrived incomplete: " +
                           std::to_string(file.written) + " of " + std::to_string(file.totalLength) + " bytes.");
  if (file.signedCheck) {
    try {
      file.signedCheck->Finish();  // every part was hashed as it arrived
    } catch (const updatedb::Error&) {
      // Without release keys the check is the manifest's: the bytes read
      // are not those the pinned view lists.
      if (!releases_) throw updatedb::VersionChanged();
      throw;
    }
  }

  // The main program must stay runnable: a replaced file keeps its
  // permissions, a first main program becomes executable.
  std::error_code ignored;
  try {
    if (fs::is_regular_file(file.target, ignored))
      sys::CopyPermissions(file.target, file.file.Path());
    else if (file.row.fileName == kMainProgramFileName)
      sys::MakeExecutable(file.file.Path());
  } catch (const sys::SystemError& error) {
    throw InUserTerms(file.target, error, "write");
  }
  update.Staged(file.file);
  bytesReceived_ += file.written - file.fromLocalFile;
  ++filesTransferred_;
  observer.RowStateChanged(file.rowIndex, UpdateFileState::Done);
}

}  // namespace tavrion::launcher
