// Signed releases on the publishing side: the manifest and signature of a
// version, signing a version already published, and checking one.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Firebird.h"
#include "ReleaseCrypto.h"
#include "ReleaseKeys.h"
#include "ReleaseManifest.h"
#include "Settings.h"
#include "VersionManifest.h"

namespace tavrion::admin {

// Signs `manifest` and stores it with its signature for the version record
// `versionId` in `transaction`, replacing an earlier signature (the signature
// alone: StoreManifest stores the version's manifest with it).
void StoreSignedManifest(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction, std::int32_t versionId,
                         const release::ReleaseManifest& manifest, const sys::SigningKey& key);

// The IDs of the version records that carry a signature; none where the
// database has no release signatures yet (`tavrion-admin init` adds them).
std::set<std::int32_t> SignedVersionIds(updatedb::fb::Attachment& db, updatedb::fb::Transaction& transaction);

struct SignedRelease {
  std::int32_t id = 0;
  std::string version;  // UTF-8
  std::size_t files = 0;
};

// Signs the version launchers of `versionSet` are offered now, its files read
// back through the launchers' procedures, and stores the signed text as its
// manifest. Throws updatedb::Error.
SignedRelease SignPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet,
                                   const sys::SigningKey& key);

struct ReleaseCheck {
  SignedRelease release;
  std::string signer;                 // the fingerprint the manifest names
  std::vector<std::string> problems;  // empty: every check passed
};

// Re-reads the version launchers of `versionSet` are offered now, as they
// read it, and checks its signature against `keys` and every file against
// the manifest. Throws updatedb::Error when there is nothing to check.
ReleaseCheck VerifyPublishedVersion(const updatedb::DatabaseSettings& settings, int versionSet,
                                    const release::ReleaseKeys& keys);

}  // namespace tavrion::admin
