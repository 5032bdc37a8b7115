#include "DownloadPass.h"

#include <algorithm>

#include "LauncherSystem.h"
#include "ParallelFetch.h"
#include "ReleaseVerifier.h"
#include "StagedUpdate.h"
#include "system.h"

namespace tavrion::launcher {
namespace fs = std::filesystem;

DownloadPass::DownloadPass(updatedb::UpdateDatabase& database, fs::path folder, const ReleaseVerifier* releases)
    : database_(database), folder_(std::move(folder)), releases_(releases) {}

void DownloadPass::Run(const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer) {
  if (releases_) releases_->CheckFileList(rows);
  std::size_t rowsTouched = 0;
  try {
    StagedUpdate update(folder_);
    observer.RowFocused(0);
    if (database_.Connections() > 1 && rows.size() > 1) {
      rowsTouched = rows.size();
      FetchInParallel(database_, rows, observer,
                      [&](updatedb::UpdateDatabase& database, std::size_t i, DownloadObserver& progress) {
                        FetchRow(database, update, rows[i], static_cast<int>(i), progress);
                      });
    } else {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        rowsTouched = i + 1;
        FetchRow(database_, update, rows[i], static_cast<int>(i), observer);
        observer.RowFocused(std::min(static_cast<int>(i) + 1, static_cast<int>(rows.size()) - 1));
      }
    }
    update.Apply();
  } catch (...) {
    // Everything was rolled back: no row is done any more.
    for (std::size_t i = 0; i < rowsTouched; ++i) observer.RowStateChanged(static_cast<int>(i), UpdateFileState::Waiting);
    throw;
  }
}

void DownloadPass::FetchRow(updatedb::UpdateDatabase& database, StagedUpdate& update,
                            const updatedb::UpdateFileEntry& row, int rowIndex, DownloadObserver& observer) {
  observer.RowStateChanged(rowIndex, UpdateFileState::Downloading);

  if (const auto why = WhyFileNameRefused(row.fileName))
    throw sys::SystemError("The update holds a file name that cannot be written into the program folder: \"" +
                           row.fileName + "\" (" + *why + ").");

  const fs::path target = folder_ / fs::path(std::u8string(row.fileName.begin(), row.fileName.end()));
  // Failures name the user's file, not the staging file behind it.
  auto inUserTerms = [&target](const sys::SystemError& error, const char* verb) {
    return sys::SystemError(std::string("Cannot ") + verb + " file \"" + target.string() + "\".", error.Reason());
  };
  auto file = update.Stage(row.fileName);
  std::unique_ptr<SignedFileCheck> signedFile;
  if (releases_) signedFile = releases_->CheckFile(static_cast<std::size_t>(rowIndex));
  updatedb::FileContentInfo content;
  try {
    std::uint64_t length = 0;
    content = database.ReadFileContent(
        row.id,
        [&](std::span<const std::byte> segment) {
          file.Write(segment);
          if (signedFile) signedFile->Update(segment);
          observer.FileProgress(rowIndex, file.BytesWritten(), length);
        },
        [&length](std::uint64_t total) { length = total; });
    file.Close();  // made durable with all the others before anything is moved
  } catch (const sys::SystemError& error) {
    throw inUserTerms(error, "write");
  }
  if (!content.found)
    throw sys::SystemError("The file \"" + row.fileName + "\" (ID " + std::to_string(row.id) +
                           ") is missing from the update database.");
  if (file.BytesWritten() != content.totalLength)
    throw sys::SystemError("The file \"" + row.fileName + "\" arrived incomplete: " +
                           std::to_string(file.BytesWritten()) + " of " + std::to_string(content.totalLength) +
                           " bytes.");
  if (signedFile) signedFile->Finish();

  // The main program must stay runnable: a replaced file keeps its
  // permissions, a first main program becomes executable.
  std::error_code ignored;
  try {
    if (fs::is_regular_file(target, ignored))
      sys::CopyPermissions(target, file.Path());
    else if (row.fileName == kMainProgramFileName)
      sys::MakeExecutable(file.Path());
  } catch (const sys::SystemError& error) {
    throw inUserTerms(error, "write");
  }
  update.Staged(file);
  observer.RowStateChanged(rowIndex, UpdateFileState::Done);
}


}  // namespace tavrion::launcher
