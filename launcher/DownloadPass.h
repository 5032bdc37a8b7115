// The download pass: every file of the offered version is streamed into a
// staging file beside its target, then all are moved into place together.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "DownloadObserver.h"
#include "FileName.h"
#include "LocalContent.h"
#include "ParallelFetch.h"
#include "PassHeadStart.h"
#include "PassPlan.h"
#include "ReleaseCrypto.h"
#include "ReleaseManifest.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

class StagedUpdate;

// Names from the database are checked before anything is written for them.
using updatedb::WhyFileNameRefused;

class ReleaseVerifier;
class SignedFileCheck;

// What one pass did, for the local log and the report.
struct PassSummary {
  std::size_t files = 0;             // rows of the version
  std::size_t filesTransferred = 0;  // read from the server (the others were up to date)
  std::uint64_t bytesReceived = 0;   // file bytes read from the server
  std::uint64_t manifestBytes = 0;   // the release manifest read before them
  std::size_t connections = 1;       // attachments that moved files
  double seconds = 0;                // from the start of Run to the end of the apply
};

class DownloadPass {
 public:
  // With `releases`, the rows must be the offered signed release's files and
  // each file must match it before anything is applied.
  DownloadPass(updatedb::UpdateDatabase& database, std::filesystem::path folder,
               const ReleaseVerifier* releases = nullptr);

  // Fetches every row in the given (load) order, then applies them all.
  // Where the version has a release manifest, a file the folder already
  // holds is left alone, and a large file that changed is put together from
  // the local file's matching chunks and the rest from the server.
  // Throws on any failure, leaving the folder as it was and no staging file
  // behind; every row is then put back to waiting. With `headStart` (made
  // for the same rows), its attachments join the pass.
  void Run(const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer,
           PassHeadStart* headStart = nullptr);

  // Filled in by Run, also when it throws (up to the failure).
  const PassSummary& Summary() const { return summary_; }

 private:
  struct FileInFlight;
  // Which rows come packed together: small by the pinned view, their name
  // given once.
  std::vector<bool> PackedRows(const std::vector<updatedb::UpdateFileEntry>& rows) const;
  // Stages every packed row from the packs, over the attachment that pinned the version.
  void FetchPackedRows(updatedb::UpdateDatabase& database, StagedUpdate& update,
                       const std::vector<updatedb::UpdateFileEntry>& rows, const std::vector<bool>& packed,
                       DownloadObserver& observer);
  // The row turns "downloading": its name checked, its staging file made.
  std::shared_ptr<FileInFlight> BeginFile(StagedUpdate& update, const updatedb::UpdateFileEntry& row, int rowIndex,
                                          DownloadObserver& observer);
  // With `addPart`, a large stream blob is read in parts over several attachments.
  void FetchRow(updatedb::UpdateDatabase& database, StagedUpdate& update, const updatedb::UpdateFileEntry& row,
                int rowIndex, DownloadObserver& observer, const AddPart* addPart);
  // Whether the row's stretches are read as pieces before its blob: round
  // trips are long, and the pinned view does not say it has none.
  bool PiecesFirst(const updatedb::UpdateFileEntry& row) const;
  // A file larger than packed ones, from its pieces (NEW_UPDATE_PIECE) in
  // parts over several attachments, checked against the manifest. False,
  // having read nothing, when the file has no pieces.
  bool FetchPieces(updatedb::UpdateDatabase& database, StagedUpdate& update, const updatedb::UpdateFileEntry& row,
                   int rowIndex, DownloadObserver& observer, const AddPart* addPart);
  // Every file still to move whose bytes the server gives at any offset, in
  // one cursor (NEW_UPDATE_STRETCH_SEL): a changed file's stretches, a small
  // file whole. Per row: the file begun, or none where the row is left to
  // FetchRow (or the database lacks the call).
  // Changed stretches enough to share are spread over `logins` that have
  // ended (those taken leave the list).
  std::vector<std::shared_ptr<FileInFlight>> FetchStretches(
      StagedUpdate& update, const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer,
      std::size_t& rowsTouched, std::vector<std::unique_ptr<updatedb::PendingAttachment>>& logins);
  // Checks and stages a file FetchStretches read, putting a changed one together.
  void FinishStretchedRow(StagedUpdate& update, const std::shared_ptr<FileInFlight>& file, DownloadObserver& observer);
  // The stored file whole from its blob (parts over several attachments with `addPart`).
  void FetchFromBlob(updatedb::UpdateDatabase& database, StagedUpdate& update, const updatedb::UpdateFileEntry& row,
                     int rowIndex, DownloadObserver& observer, const AddPart* addPart);
  // A changed file from the local file's chunks and the server's bytes for
  // the rest. False when the result is not the manifest's file and no
  // release keys forbid it: the file is then fetched whole.
  bool AssembleRow(updatedb::UpdateDatabase& database, StagedUpdate& update, const updatedb::UpdateFileEntry& row,
                   int rowIndex, DownloadObserver& observer);
  // Copies the local chunks in around the server's bytes and hashes the
  // whole. False when it is not the manifest's file and no release keys
  // forbid it.
  bool CompleteAssembly(FileInFlight& file, StagedUpdate& update, DownloadObserver& observer);
  // The hash of the file put together, read from the local file and the
  // server's stretches in the staging file, each of those once `whenIn` says
  // it is there (if given). Ends early once `stop` is requested or `whenIn`
  // says no.
  sys::Sha256Digest HashAssembled(const FileInFlight& file, std::stop_token stop = {},
                                  const std::function<bool(const AssemblySegment&)>& whenIn = {}) const;
  // Stages a file put together whose hash is `digest`, as CompleteAssembly.
  bool FinishAssembled(FileInFlight& file, StagedUpdate& update, DownloadObserver& observer,
                       const sys::Sha256Digest& digest);
  // Copies the file's local chunks into its staging file, without telling
  // the observer (it may run beside the transfer), until `stop`.
  void CopyLocalChunks(FileInFlight& file, std::stop_token stop = {});
  // Throws VersionChanged when the read did not see the copy the pass pinned.
  void CheckCopy(const updatedb::UpdateFileEntry& row, const updatedb::FileContentInfo& info) const;
  // Part `part` of the file is staged; the last part to arrive finishes the file.
  void PartDone(FileInFlight& file, std::uint64_t part, StagedUpdate& update, DownloadObserver& observer);
  // Once every byte of the file is staged: checks it and marks it complete.
  void FinishFile(FileInFlight& file, StagedUpdate& update, DownloadObserver& observer);

  updatedb::UpdateDatabase& database_;
  std::filesystem::path folder_;
  const ReleaseVerifier* releases_;
  PassPlan plan_;  // for the pass's duration
  PassSummary summary_;
  // Counted by FinishFile on the transfer and flush threads.
  std::atomic<std::uint64_t> bytesReceived_{0};
  std::atomic<std::size_t> filesTransferred_{0};
};

}  // namespace tavrion::launcher
