#include "PassPlan.h"

#include <algorithm>
#include <unordered_map>

#include "FileName.h"
#include "ReleaseVerifier.h"
#include "system.h"

namespace tavrion::launcher {
namespace fs = std::filesystem;

fs::path TargetOf(const fs::path& folder, const updatedb::UpdateFileEntry& row) {
  return folder / fs::path(std::u8string(row.fileName.begin(), row.fileName.end()));
}

namespace {

// The pinned view's manifest where it fits the rows (and, with release keys,
// is the signed one), parsed; nothing otherwise.
std::optional<release::ReleaseManifest> UsableManifest(const updatedb::PinnedVersion& pinned,
                                                       const std::vector<updatedb::UpdateFileEntry>& rows,
                                                       const ReleaseVerifier* releases) {
  const auto& text = pinned.Manifest();
  if (!text || rows.empty()) return std::nullopt;
  if (releases && *text != releases->SignedManifestText()) return std::nullopt;
  std::optional<release::ReleaseManifest> manifest;
  try {
    manifest = release::ParseManifest(*text);
  } catch (const updatedb::Error&) {
    return std::nullopt;  // a manifest this launcher cannot read: everything moves, as without one
  }
  if (manifest->files.size() != rows.size()) return std::nullopt;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto length = pinned.Length(rows[i].id);
    if (manifest->files[i].name != rows[i].fileName || !length || *length != manifest->files[i].size)
      return std::nullopt;
  }
  return manifest;
}

LocalPlan PlanRow(const PassPlan& plan, const fs::path& folder, const std::vector<updatedb::UpdateFileEntry>& rows,
                  std::size_t i) {
  // A name given twice is fetched as it comes: the later file wins.
  if (!plan.content || !plan.nameGivenOnce[i] || updatedb::WhyFileNameRefused(rows[i].fileName)) return {};
  const fs::path target = TargetOf(folder, rows[i]);
  try {
    return PlanFromLocalFile(target, plan.content->files[i]);
  } catch (const sys::SystemError&) {
    // A local file that cannot be read is replaced like any other.
    LocalPlan fetch;
    fetch.stamp = StampOf(target);
    return fetch;
  }
}

}  // namespace

PassPlan MakePassPlan(updatedb::UpdateDatabase& database, const fs::path& folder,
                      const std::vector<updatedb::UpdateFileEntry>& rows, const ReleaseVerifier* releases,
                      bool aheadOfThePass) {
  PassPlan plan;
  // Every file must come from the copies this view holds: a version changed
  // on the server while the pass runs is never installed half old.
  if (!rows.empty()) plan.pinned = database.PinVersion(rows.front().versionId);
  plan.content = UsableManifest(plan.pinned, rows, releases);
  std::unordered_map<std::string, int> names;  // as the folder tells names apart
  for (const auto& row : rows) ++names[sys::FileNameKey(row.fileName)];
  plan.nameGivenOnce.assign(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i) plan.nameGivenOnce[i] = names[sys::FileNameKey(rows[i].fileName)] == 1;
  plan.plans.resize(rows.size());
  bool anyHere = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    plan.plans[i] = PlanRow(plan, folder, rows, i);
    anyHere = anyHere || plan.plans[i].kind != LocalPlan::Kind::Fetch;
  }
  if (aheadOfThePass && anyHere) database.PrepareStretches(plan.pinned);
  return plan;
}

PassWork WorkOf(const PassPlan& plan, const std::vector<updatedb::UpdateFileEntry>& rows) {
  PassWork work;
  for (std::size_t i = 0; i < rows.size() && i < plan.plans.size(); ++i) {
    const LocalPlan& local = plan.plans[i];
    if (local.kind == LocalPlan::Kind::UpToDate) continue;
    ++work.files;
    if (local.kind == LocalPlan::Kind::Assemble) {
      work.bytes += local.bytesFromServer;
      work.changedBytes += local.bytesFromServer;
    } else {
      work.bytes += plan.pinned.Length(rows[i].id).value_or(kMuchToMove);
    }
  }
  return work;
}

bool MovesMuch(const PassWork& work) { return work.files > kFewFiles || work.bytes >= kMuchToMove; }

int FurtherAttachmentsFor(const PassWork& work, int connections) {
  if (connections <= 1) return 0;
  if (MovesMuch(work)) return connections - 1;
  const std::uint64_t attachments = std::max<std::uint64_t>(work.changedBytes / kStretchesPerAttachment, 1);
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(connections), attachments) - 1);
}

void RefreshLocalPlans(PassPlan& plan, const fs::path& folder, const std::vector<updatedb::UpdateFileEntry>& rows) {
  if (!plan.content) return;
  for (std::size_t i = 0; i < rows.size() && i < plan.plans.size(); ++i) {
    if (!plan.nameGivenOnce[i] || updatedb::WhyFileNameRefused(rows[i].fileName)) continue;
    if (StampOf(TargetOf(folder, rows[i])) != plan.plans[i].stamp) plan.plans[i] = PlanRow(plan, folder, rows, i);
  }
}

}  // namespace tavrion::launcher
