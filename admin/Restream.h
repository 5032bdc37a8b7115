// Rewrites a published version's segmented blobs as stream blobs: launchers
// read a stream blob in parts over several attachments at once, a segmented
// one (as tools other than tavrion-admin store files) whole over one.
#pragma once

#include <cstdint>
#include <string>

#include "Settings.h"

namespace tavrion::admin {

struct RestreamOutcome {
  std::int32_t id = 0;   // the version record
  std::string versionText;
  std::size_t files = 0;      // files of the version
  std::size_t rewritten = 0;  // of them, stored anew as stream blobs
};

// The version set `versionSet` offers now: each file stored as a segmented
// blob is written again as a stream blob with the same bytes, all in one
// transaction. A launcher downloading it meanwhile stops and starts again.
// Throws updatedb::Error.
RestreamOutcome RestreamPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet);

}  // namespace tavrion::admin
