// What a download pass can have ready before the user presses the download
// button. A further attachment's login costs several round trips (about
// 0.4 s across a 60 ms link, and logins in one process run one at a time);
// pinning the version takes four, and reading the folder's files against
// the manifest takes as long as hashing them. Begun when the file list is
// shown, they are done while the user reads it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "PassPlan.h"
#include "PendingAttachment.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

class ReleaseVerifier;

// Whether some row's file is not in `folder` yet (rows whose name cannot be
// written there do not count).
bool AnyFileMissing(const std::filesystem::path& folder, const std::vector<updatedb::UpdateFileEntry>& rows);

class PassHeadStart {
 public:
  // An idle connection older than this may have been dropped on the way
  // (by a NAT or a firewall), and a pass would then wait on it until its
  // stall timeout: such logins are given up and the pass logs in afresh.
  static constexpr std::chrono::minutes kLifetime{2};
  // A plan no pass takes ends its snapshot within this, or drops the attachment.
  static constexpr std::chrono::seconds kViewEndDeadline{2};

  // Starts the further attachments' logins where the pass will want them:
  // it may use several, and files are missing from `folder`, or else once
  // the plan says how much the files to replace leave to move
  // (FurtherAttachmentsFor). The plan (MakePassPlan) is made on a thread of
  // its own over `database`: until TakePlan or the destructor, nothing else
  // may use `database`.
  PassHeadStart(updatedb::UpdateDatabase& database, const std::filesystem::path& folder,
                const std::vector<updatedb::UpdateFileEntry>& rows, const ReleaseVerifier* releases = nullptr);
  // Waits for the plan; logins no pass took are closed at once, without
  // waiting on the server.
  ~PassHeadStart();
  PassHeadStart(const PassHeadStart&) = delete;
  PassHeadStart& operator=(const PassHeadStart&) = delete;

  // The logins for a pass beginning at `now`, once; later calls, and calls
  // after kLifetime, return none (those logins are then closed at once).
  std::vector<std::unique_ptr<updatedb::PendingAttachment>> TakeLogins(
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // The plan for a pass over `rows` beginning at `now`, once, with the
  // files changed since read again; nothing where the rows are not those it
  // was made for, it failed, or it is older than kLifetime (its snapshot
  // would have kept the server's old record versions all along).
  std::optional<PassPlan> TakePlan(const std::vector<updatedb::UpdateFileEntry>& rows,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Whether the plan is made (or failed) and every login has ended.
  bool Ready() const;

 private:
  void JoinPlanner();
  void DropPlan();
  void LogIn(int count);

  std::chrono::steady_clock::time_point started_;
  updatedb::UpdateDatabase& database_;
  std::filesystem::path folder_;
  std::vector<updatedb::UpdateFileEntry> rows_;  // those the plan is for
  // logins_ (once the constructor has returned) and plan_ are written by
  // planner_ alone and used by others only after it is joined; planned_
  // tells other threads it has ended.
  std::vector<std::unique_ptr<updatedb::PendingAttachment>> logins_;
  std::optional<PassPlan> plan_;
  std::atomic<bool> planned_{false};
  std::thread planner_;
};

}  // namespace tavrion::launcher
