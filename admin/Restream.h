// Rewrites a published version's segmented blobs as stream blobs: launchers
// read a stream blob in parts over several attachments at once, a segmented
// one (as tools other than tavrion-admin store files) whole over one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Settings.h"
#include "VersionManifest.h"

namespace tavrion::admin {

struct RestreamOutcome {
  std::int32_t id = 0;   // the version record
  std::string versionText;
  std::size_t files = 0;      // files of the version
  std::size_t rewritten = 0;  // of them, stored anew as stream blobs
  // The pieces and manifest written again, which rewriting dropped (none
  // where nothing was rewritten, or the database has no tables for them).
  std::optional<ManifestOutcome> manifest;
};

// The version set `versionSet` offers now: each file stored as a segmented
// blob is written again as a stream blob with the same bytes, and the
// version's pieces and manifest (dropped with the old blobs) are written
// again, all in one transaction. A launcher downloading it meanwhile stops
// and starts again.
// Throws updatedb::Error.
RestreamOutcome RestreamPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet);

}  // namespace tavrion::admin
