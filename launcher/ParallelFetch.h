// Several files of a download pass at once, one attachment per transfer
// thread; the calling thread relays the progress to the observer, so a window
// paints from its own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "DownloadPass.h"

namespace tavrion::launcher {

// Fetches and stages one row over the given attachment, telling `progress`.
using RowFetch = std::function<void(updatedb::UpdateDatabase& database, std::size_t row, DownloadObserver& progress)>;

// Runs `fetch` for every row over up to database.Connections() attachments:
// `database` and the others opened for the pass and closed after it. Rows
// start in load order, and a row waits while an earlier row of its name still
// moves (so the later file of a name is staged last); they may end out of
// order. The focus follows the first row not yet done. The first failure on
// any attachment stops the others and is thrown once every transfer has
// stopped.
void FetchInParallel(updatedb::UpdateDatabase& database, const std::vector<updatedb::UpdateFileEntry>& rows,
                     DownloadObserver& observer, const RowFetch& fetch);

}  // namespace tavrion::launcher
