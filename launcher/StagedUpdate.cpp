#include "StagedUpdate.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "ErrorText.h"

namespace tavrion::launcher {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".tavrion-";
constexpr std::string_view kStagedSuffix = ".new";
constexpr std::string_view kBackupSuffix = ".old";
constexpr std::string_view kJournalMagic = "tavrion-update 1";
constexpr char kJournalTempSuffix[] = ".tmp";

fs::path PathIn(const fs::path& folder, const std::string& utf8Name) {
  return folder / fs::path(std::u8string(utf8Name.begin(), utf8Name.end()));
}

std::string RandomToken() {
  std::random_device random;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random()));
  return text;
}

bool Exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

void RemoveQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

// Moves `source` over `target`; a failure names the user's file, not the launcher's own staging or backup name.
void MoveOver(const fs::path& source, const fs::path& target, const fs::path& userFile) {
  try {
    sys::ReplaceFile(source, target);
  } catch (const sys::SystemError& error) {
    throw sys::SystemError("Cannot replace file " + Quoted(userFile) + ".", error.Reason());
  }
}

enum class JournalState { Apply, Rollback, Committed };

struct JournalEntry {
  bool hadOld = false;
  std::string staged;
  std::string backup;
  std::string target;
};

struct Journal {
  JournalState state = JournalState::Apply;
  std::vector<JournalEntry> entries;
};

const char* StateName(JournalState state) {
  switch (state) {
    case JournalState::Apply: return "apply";
    case JournalState::Rollback: return "rollback";
    case JournalState::Committed: return "committed";
  }
  return "";
}

// Written to a temporary name and renamed, so a reader sees a whole journal or the previous one.
void WriteJournal(const fs::path& folder, const Journal& journal) {
  std::ostringstream text;
  text << kJournalMagic << '\n' << "state " << StateName(journal.state) << '\n';
  for (const auto& entry : journal.entries)
    text << "entry " << (entry.hadOld ? 1 : 0) << ' ' << entry.staged << ' ' << entry.backup << ' '
         << entry.target << '\n';
  const std::string bytes = text.str();

  const fs::path journalPath = folder / StagedUpdate::kJournalName;
  fs::path tempPath = journalPath;
  tempPath += kJournalTempSuffix;
  RemoveQuietly(tempPath);
  auto file = sys::OutputFile::CreateNew(tempPath);
  file.Write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  file.Sync();
  file.Close();
  sys::ReplaceFile(tempPath, journalPath);
  sys::SyncDirectory(folder);
}

// Nothing when the journal is missing or cannot be understood.
std::optional<Journal> ReadJournal(const fs::path& folder) {
  std::ifstream in(folder / StagedUpdate::kJournalName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) || line != kJournalMagic) return std::nullopt;
  Journal journal;
  if (!std::getline(in, line)) return std::nullopt;
  if (line == "state apply") journal.state = JournalState::Apply;
  else if (line == "state rollback") journal.state = JournalState::Rollback;
  else if (line == "state committed") journal.state = JournalState::Committed;
  else return std::nullopt;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string keyword;
    int hadOld = 0;
    JournalEntry entry;
    if (!(fields >> keyword >> hadOld >> entry.staged >> entry.backup) || keyword != "entry") return std::nullopt;
    fields.get();  // the space before the target, which may itself hold spaces
    std::getline(fields, entry.target);
    if (entry.target.empty()) return std::nullopt;
    entry.hadOld = hadOld != 0;
    journal.entries.push_back(std::move(entry));
  }
  return journal;
}

// Moves every staged file over its target. When resuming an apply that a
// killed process began, a staged file that is gone was already moved.
void RollForward(const fs::path& folder, const Journal& journal, bool resuming, const std::function<void()>& step) {
  for (const auto& entry : journal.entries) {
    const fs::path staged = PathIn(folder, entry.staged);
    if (resuming && !Exists(staged)) continue;
    const fs::path target = PathIn(folder, entry.target);
    const fs::path backup = PathIn(folder, entry.backup);
    if (entry.hadOld && !Exists(backup) && Exists(target)) {
      MoveOver(target, backup, target);
      if (step) step();
    }
    MoveOver(staged, target, target);
    if (step) step();
  }
  sys::SyncDirectory(folder);
}

// Puts every old file back, newest move first, and removes new files that had no predecessor.
void RollBack(const fs::path& folder, const Journal& journal) {
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const fs::path staged = PathIn(folder, it->staged);
    const fs::path target = PathIn(folder, it->target);
    const fs::path backup = PathIn(folder, it->backup);
    if (Exists(backup)) {
      MoveOver(backup, target, target);
    } else if (!it->hadOld && !Exists(staged)) {
      RemoveQuietly(target);
    }
    RemoveQuietly(staged);
  }
  sys::SyncDirectory(folder);
}

void RemoveBackups(const fs::path& folder, const Journal& journal) {
  for (const auto& entry : journal.entries) RemoveQuietly(PathIn(folder, entry.backup));
}

void RemoveJournal(const fs::path& folder) {
  RemoveQuietly(folder / StagedUpdate::kJournalName);
  sys::SyncDirectory(folder);
}

// Without a journal, staging files and backups belong to no update: a backup
// is left only where it could not be removed at the end of an apply (on
// Windows, the image of a program still running).
bool IsStaleStagingFile(const std::string& name) {
  const std::string journalTemp = std::string(StagedUpdate::kJournalName) + kJournalTempSuffix;
  return name == journalTemp || (name.starts_with(kStagingPrefix) &&
                                 (name.ends_with(kStagedSuffix) || name.ends_with(kBackupSuffix)));
}

[[noreturn]] void ThrowInterrupted(const fs::path& folder, const std::string& reason) {
  throw InterruptedUpdate("The last update of the program in " + Quoted(folder) +
                          " was interrupted and cannot be finished: " + WithClosingPeriod(reason) +
                          " The program cannot start until it is. Start the launcher once as a user who can "
                          "write to this folder.");
}

}  // namespace

StagedUpdate::StagedUpdate(fs::path folder) : folder_(std::move(folder)), token_(RandomToken()) {}

StagedUpdate::~StagedUpdate() {
  if (applied_) return;
  for (const auto& entry : entries_) RemoveQuietly(PathIn(folder_, entry.staged));
}

sys::OutputFile StagedUpdate::Stage(const std::string& targetName) {
  std::lock_guard lock(staging_);
  if (targetName.empty() || targetName.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("staging needs a plain file name");

  // A later file of the same name supersedes the earlier one; names are the
  // same where Windows would open one file for both.
  const std::string key = sys::FileNameKey(targetName);
  if (const auto same = entryOfTarget_.find(key); same != entryOfTarget_.end()) {
    Entry& earlier = entries_[same->second];
    RemoveQuietly(PathIn(folder_, earlier.staged));
    earlier.superseded = true;
  }

  const std::string stem = std::string(kStagingPrefix) + token_ + "-" + std::to_string(entries_.size());
  Entry entry{targetName, stem + std::string(kStagedSuffix), stem + std::string(kBackupSuffix)};
  const fs::path stagedPath = PathIn(folder_, entry.staged);
  try {
    auto file = sys::OutputFile::CreateNew(stagedPath);
    entryOfTarget_[key] = entries_.size();
    entries_.push_back(std::move(entry));
    return file;
  } catch (const sys::SystemError& error) {
    throw sys::SystemError("Cannot create file " + Quoted(PathIn(folder_, targetName)) + ".", error.Reason());
  }
}

void StagedUpdate::Staged(sys::OutputFile& file) {
  std::lock_guard lock(staging_);
  // Almost always the file staged last.
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry)
    if (!entry->superseded && PathIn(folder_, entry->staged) == file.Path()) {
      entry->complete = true;
      return;
    }
}

void StagedUpdate::Apply() {
  Journal journal;
  for (auto& entry : entries_) {
    if (entry.superseded) continue;
    if (!entry.complete) throw std::logic_error("apply before every file was staged");
    const fs::path target = PathIn(folder_, entry.target);
    entry.hadOld = Exists(target);
    std::error_code ignored;
    if (entry.hadOld && fs::is_directory(fs::symlink_status(target, ignored)))
      throw sys::SystemError("Cannot replace \"" + target.string() + "\": a folder of that name is in the way.");
    journal.entries.push_back({entry.hadOld, entry.staged, entry.backup, entry.target});
  }
  if (journal.entries.empty()) {
    applied_ = true;
    return;
  }

  // The staging files' names must be durable before the journal points at
  // them; their contents were made durable as each was staged.
  sys::SyncDirectory(folder_);
  WriteJournal(folder_, journal);
  if (onStep_) onStep_();
  try {
    RollForward(folder_, journal, false, onStep_);
  } catch (const sys::SystemError&) {
    journal.state = JournalState::Rollback;
    try {
      WriteJournal(folder_, journal);
      RollBack(folder_, journal);
      RemoveJournal(folder_);
    } catch (const sys::SystemError&) {
      // The journal stays; the next start puts the old files back.
    }
    applied_ = true;  // the rollback has removed what was staged
    throw;
  }
  journal.state = JournalState::Committed;
  WriteJournal(folder_, journal);
  if (onStep_) onStep_();
  applied_ = true;
  RemoveBackups(folder_, journal);
  RemoveJournal(folder_);
}

void StagedUpdate::Recover(const fs::path& folder) {
  try {
    if (!RecoverJournal(folder)) return;
  } catch (const sys::SystemError& error) {
    ThrowInterrupted(folder, error.what());
  }
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().u8string();
    if (IsStaleStagingFile(std::string(name.begin(), name.end()))) RemoveQuietly(it->path());
  }
}

void StagedUpdate::RequireNoInterruptedUpdate(const fs::path& folder, const std::string& whyNotLockable) {
  if (Exists(folder / kJournalName)) ThrowInterrupted(folder, whyNotLockable);
}

bool StagedUpdate::RecoverJournal(const fs::path& folder) {
  const fs::path journalPath = folder / kJournalName;
  if (Exists(journalPath)) {
    const auto journal = ReadJournal(folder);
    // A journal that cannot be read may still be the only record of where the
    // old files are: leave everything for a person to look at.
    if (!journal) return false;
    switch (journal->state) {
      case JournalState::Apply:
        try {
          RollForward(folder, *journal, true, {});
        } catch (const sys::SystemError&) {
          RollBack(folder, *journal);
          RemoveJournal(folder);
          break;
        }
        [[fallthrough]];
      case JournalState::Committed:
        RemoveBackups(folder, *journal);
        RemoveJournal(folder);
        break;
      case JournalState::Rollback:
        RollBack(folder, *journal);
        RemoveJournal(folder);
        break;
    }
  }
  return true;
}

}  // namespace tavrion::launcher
