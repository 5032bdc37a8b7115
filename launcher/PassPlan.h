// What a download pass works out before it moves a byte: the version pinned
// on the server, its manifest where it is usable, and how each row is to be
// had from the folder. The pass makes it itself, or a head start makes it
// while the user reads the file list.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "LocalContent.h"
#include "ReleaseManifest.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

class ReleaseVerifier;

// Where the row's file lives in `folder` (its name not yet checked).
std::filesystem::path TargetOf(const std::filesystem::path& folder, const updatedb::UpdateFileEntry& row);

struct PassPlan {
  updatedb::PinnedVersion pinned;                  // for the pass's duration
  std::optional<release::ReleaseManifest> content;  // the pinned manifest, where it fits the rows
  std::vector<LocalPlan> plans;                     // per row
  std::vector<bool> nameGivenOnce;                  // per row: no other row has its name
};

// Pins the rows' version and reads the folder's files against its manifest.
// With `releases`, only the signed manifest counts. With `aheadOfThePass`,
// the call that fetches what changed is prepared as well, where the folder
// holds some of the files.
PassPlan MakePassPlan(updatedb::UpdateDatabase& database, const std::filesystem::path& folder,
                      const std::vector<updatedb::UpdateFileEntry>& rows, const ReleaseVerifier* releases,
                      bool aheadOfThePass = false);

// Reads again each file that was written, made or removed since `plan` was
// made: a plan made while the user read the list holds only for the files
// as they were then.
void RefreshLocalPlans(PassPlan& plan, const std::filesystem::path& folder,
                       const std::vector<updatedb::UpdateFileEntry>& rows);

}  // namespace tavrion::launcher
