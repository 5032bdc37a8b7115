// The download pass: every file of the offered version is streamed into a
// staging file beside its target, then all are moved into place together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DownloadObserver.h"
#include "FileName.h"
#include "ParallelFetch.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

class StagedUpdate;

// Names from the database are checked before anything is written for them.
using updatedb::WhyFileNameRefused;

class ReleaseVerifier;
class SignedFileCheck;

class DownloadPass {
 public:
  // With `releases`, the rows must be the offered signed release's files and
  // each file must match it before anything is applied.
  DownloadPass(updatedb::UpdateDatabase& database, std::filesystem::path folder,
               const ReleaseVerifier* releases = nullptr);

  // Fetches every row in the given (load) order, then applies them all.
  // Throws on any failure, leaving the folder as it was and no staging file
  // behind; every row is then put back to waiting.
  void Run(const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer);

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
  // Throws VersionChanged when the read did not see the copy the pass pinned.
  void CheckCopy(const updatedb::UpdateFileEntry& row, const updatedb::FileContentInfo& info) const;
  // Part `part` of the file is staged; the last part to arrive finishes the file.
  void PartDone(FileInFlight& file, std::uint64_t part, StagedUpdate& update, DownloadObserver& observer);
  // Once every byte of the file is staged: checks it and marks it complete.
  void FinishFile(FileInFlight& file, StagedUpdate& update, DownloadObserver& observer);

  updatedb::UpdateDatabase& database_;
  std::filesystem::path folder_;
  const ReleaseVerifier* releases_;
  updatedb::PinnedVersion pinned_;  // for the pass's duration
};

}  // namespace tavrion::launcher
