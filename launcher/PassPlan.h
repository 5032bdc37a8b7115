// What a download pass works out before it moves a byte: the version pinned
// on the server, its manifest where it is usable, and how each row is to be
// had from the folder. The pass makes it itself, or a head start makes it
// while the user reads the file list.
#pragma once

#include <cstddef>
#include <cstdint>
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

// What a plan leaves to the server.
struct PassWork {
  std::size_t files = 0;           // rows not up to date
  std::uint64_t bytes = 0;         // theirs (kMuchToMove for one the pinned view cannot size)
  std::uint64_t changedBytes = 0;  // of `bytes`: the stretches of the files put together
};
PassWork WorkOf(const PassPlan& plan, const std::vector<updatedb::UpdateFileEntry>& rows);

// A login costs a few round trips, as much as a few small files: a pass that
// moves up to kFewFiles files and less than kMuchToMove bytes reads them over
// the attachment that pinned the version, in one cursor.
inline constexpr std::size_t kFewFiles = 4;
inline constexpr std::uint64_t kMuchToMove = 4u << 20;
bool MovesMuch(const PassWork& work);

// Such a cursor's changed stretches are shared out over further attachments
// logged in ahead, one attachment in all (the pinning one first) per this
// many bytes, a chunk's average: a connection that has been idle sends only
// a little in its first round trips, each at a pace of its own, while each
// login costs the server some 5 KB to send.
inline constexpr std::uint64_t kStretchesPerAttachment = 64u << 10;

// How many attachments besides the one that pinned the version a pass of
// `work` can use, where `connections` may run at once.
int FurtherAttachmentsFor(const PassWork& work, int connections);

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
