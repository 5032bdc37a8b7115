#include "DownloadPass.h"

#include <algorithm>

#include "LauncherSystem.h"
#include "ReleaseVerifier.h"
#include "StagedUpdate.h"
#include "system.h"

namespace tavrion::launcher {
namespace fs = std::filesystem;

DownloadPass::DownloadPass(updatedb::UpdateDatabase& database, fs::path folder, const ReleaseVerifier* releases)
    : database_(database), folder_(std::move(folder)), releases_(releases) {}

void DownloadPass::Run(const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer) {
  if (releases_) releases_->CheckFileList(rows);
  StagedUpdate update(folder_);
  observer.RowFocused(0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const int rowIndex = static_cast<int>(i);
    observer.RowStateChanged(rowIndex, UpdateFileState::Downloading);

    if (const auto why = WhyFileNameRefused(row.fileName))
      throw sys::SystemError("The update holds a file name that cannot be written into the program folder: \"" +
                             row.fileName + "\" (" + *why + ").");

    auto file = update.Stage(row.fileName);
    std::unique_ptr<SignedFileCheck> signedFile;
    if (releases_) signedFile = releases_->CheckFile(i);
    const auto content = database_.ReadFileContent(row.id, [&file, &signedFile](std::span<const std::byte> segment) {
      file.Write(segment);
      if (signedFile) signedFile->Update(segment);
    });
    if (!content.found)
      throw sys::SystemError("The file \"" + row.fileName + "\" (ID " + std::to_string(row.id) +
                             ") is missing from the update database.");
    if (file.BytesWritten() != content.totalLength)
      throw sys::SystemError("The file \"" + row.fileName + "\" arrived incomplete: " +
                             std::to_string(file.BytesWritten()) + " of " + std::to_string(content.totalLength) +
                             " bytes.");
    if (signedFile) signedFile->Finish();
    file.Close();  // made durable with all the others before anything is moved

    // The main program must stay runnable: a replaced file keeps its
    // permissions, a first main program becomes executable.
    const fs::path target = folder_ / fs::path(std::u8string(row.fileName.begin(), row.fileName.end()));
    std::error_code ignored;
    if (fs::is_regular_file(target, ignored))
      sys::CopyPermissions(target, file.Path());
    else if (row.fileName == kMainProgramFileName)
      sys::MakeExecutable(file.Path());
    update.Staged(file);

    observer.RowStateChanged(rowIndex, UpdateFileState::Done);
    observer.RowFocused(std::min(rowIndex + 1, static_cast<int>(rows.size()) - 1));
  }
  update.Apply();
}

void RecoverInterruptedUpdate(const fs::path& folder) { StagedUpdate::Recover(folder); }

}  // namespace tavrion::launcher
