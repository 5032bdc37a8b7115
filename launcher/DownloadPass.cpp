#include "DownloadPass.h"

#include <stdexcept>

namespace tavrion::launcher {

std::optional<std::string> WhyFileNameRefused(std::string_view) { return std::nullopt; }

DownloadPass::DownloadPass(updatedb::UpdateDatabase& database, std::filesystem::path folder)
    : database_(database), folder_(std::move(folder)) {}

void DownloadPass::Run(const std::vector<updatedb::UpdateFileEntry>&, DownloadObserver&) {
  throw std::logic_error("download pass not built yet");
}

void RecoverInterruptedUpdate(const std::filesystem::path&) {}

}  // namespace tavrion::launcher
