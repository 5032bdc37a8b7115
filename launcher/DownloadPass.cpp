#include "DownloadPass.h"

#include <algorithm>
#include <array>

#include "LauncherSystem.h"
#include "StagedUpdate.h"
#include "system.h"

namespace tavrion::launcher {
namespace fs = std::filesystem;

namespace {

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// Windows opens these as devices whatever the extension ("NUL.txt" included).
bool IsWindowsDeviceName(std::string_view name) {
  const std::string stem = UpperAscii(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  for (auto device : kPlain)
    if (stem == device) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> WhyFileNameRefused(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "the name refers to a folder";
  if (name.find_first_of("/\\") != std::string_view::npos) return "the name has a folder part";
  if (name.find(':') != std::string_view::npos) return "the name holds a drive or stream colon";
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return "the name holds a control character";
  if (IsWindowsDeviceName(name)) return "the name is a Windows device name";
  if (name.starts_with(".tavrion-")) return "the name is reserved for the launcher's own files";
  return std::nullopt;
}

DownloadPass::DownloadPass(updatedb::UpdateDatabase& database, fs::path folder)
    : database_(database), folder_(std::move(folder)) {}

void DownloadPass::Run(const std::vector<updatedb::UpdateFileEntry>& rows, DownloadObserver& observer) {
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
    const auto content =
        database_.ReadFileContent(row.id, [&file](std::span<const std::byte> segment) { file.Write(segment); });
    if (!content.found)
      throw sys::SystemError("The file \"" + row.fileName + "\" (ID " + std::to_string(row.id) +
                             ") is missing from the update database.");
    if (file.BytesWritten() != content.totalLength)
      throw sys::SystemError("The file \"" + row.fileName + "\" arrived incomplete: " +
                             std::to_string(file.BytesWritten()) + " of " + std::to_string(content.totalLength) +
                             " bytes.");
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
