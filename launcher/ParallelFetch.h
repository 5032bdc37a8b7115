// Several files of a download pass at once, one attachment per transfer
// thread; the calling thread relays the progress to the observer, so a window
// paints from its own thread.
#pragma once

#include <filesystem>
#include <vector>

#include "DownloadPass.h"
#include "StagedUpdate.h"
#include "system.h"

namespace tavrion::launcher {

// One row of a pass, in two steps: checks the name and creates the staging
// file; then streams the content into it, checks its length and closes it.
sys::OutputFile StageRow(StagedUpdate& update, const updatedb::UpdateFileEntry& row);
void FillRow(updatedb::UpdateDatabase& database, const std::filesystem::path& folder,
             const updatedb::UpdateFileEntry& row, sys::OutputFile& file, DownloadObserver& observer);

// Fetches every row into `update` over up to database.Connections()
// attachments: `database` and the others opened for the pass and closed after
// it. Rows start in load order (so a later row of a name still supersedes an
// earlier one) and may end out of it; the focus follows the first row not yet
// done. The first failure on any attachment stops the others and is thrown
// once every transfer has stopped; the folder is left to `update`.
void FetchInParallel(updatedb::UpdateDatabase& database, const std::filesystem::path& folder,
                     const std::vector<updatedb::UpdateFileEntry>& rows, StagedUpdate& update,
                     DownloadObserver& observer);

}  // namespace tavrion::launcher
