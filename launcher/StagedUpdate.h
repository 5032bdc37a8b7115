// All-or-nothing replacement of a set of files in one folder.
//
// Each new file is first written to a staging file in the same folder. Apply()
// then records the plan in a journal beside the files and moves every staged
// file over its target, keeping the old target as a backup until all are in
// place. A failure puts the backups back; a process killed at any moment
// leaves a journal from which Recover() finishes (or undoes) the apply, so the
// folder always ends up holding either the old set or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "system.h"

namespace tavrion::launcher {

// A folder whose last update was interrupted and cannot be finished now;
// the message says why and what to do.
class InterruptedUpdate : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StagedUpdate {
 public:
  explicit StagedUpdate(std::filesystem::path folder);
  ~StagedUpdate();  // removes staging files of an update that was not applied
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;

  // A new staging file for `targetName` (a plain file name in the folder).
  // Throws SystemError "Cannot create file "<target>". <reason>".
  // Stage() and Staged() may be called from several threads at once.
  sys::OutputFile Stage(const std::string& targetName);

  // Marks the staging file as complete: written, flushed to disk (Sync) and
  // closed by the caller. A later Stage() of the same name supersedes it.
  void Staged(sys::OutputFile& file);

  // Makes the staging files' names durable, then moves them all over their
  // targets. Throws SystemError after putting every old file back.
  void Apply();

  // Called after every durable step of Apply(); lets a test stop the process
  // at each point of the apply.
  void OnStep(std::function<void()> step) { onStep_ = std::move(step); }

  // Finishes an apply that a killed process left behind, or undoes one whose
  // failure could not be undone, and removes stale staging files and backups.
  // Only the holder of the folder's lock may call it. Throws InterruptedUpdate
  // when the folder cannot be put right.
  static void Recover(const std::filesystem::path& folder);

  // For a folder this launcher cannot lock (or write): throws InterruptedUpdate,
  // giving `whyNotLockable` as the reason, when an interrupted update is
  // waiting there.
  static void RequireNoInterruptedUpdate(const std::filesystem::path& folder, const std::string& whyNotLockable);

  static constexpr char kJournalName[] = ".tavrion-update.journal";

 private:
  // False where a journal was found that cannot be read: then nothing is touched.
  static bool RecoverJournal(const std::filesystem::path& folder);

  struct Entry {
    std::string target;
    std::string staged;
    std::string backup;
    bool hadOld = false;
    bool complete = false;
    bool superseded = false;  // a later file of the same name replaced it
  };

  std::filesystem::path folder_;
  std::string token_;  // tells this update's staging files from any other's
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> entryOfTarget_;  // by FileNameKey; versions have thousands of files
  std::function<void()> onStep_;
  std::mutex staging_;  // Stage() and Staged() of parallel transfers
  bool applied_ = false;
};

}  // namespace tavrion::launcher
