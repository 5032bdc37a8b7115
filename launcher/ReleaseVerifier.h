// The launcher's checks of signed releases, made when tavrion.ini names
// release keys: the offered version's signature and manifest before the
// offer, the file list before the download, each file's size and SHA-256 as
// it streams. Without keys nothing here runs.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"
#include "HashWorker.h"
#include "ReleaseKeys.h"
#include "ReleaseManifest.h"
#include "StartupCheck.h"
#include "UpdateDatabase.h"

namespace tavrion::launcher {

// An offered version that the release checks refused: the message names the
// version and the reason, `offer` keeps the versions the start page shows.
class ReleaseRefused : public updatedb::Error {
 public:
  ReleaseRefused(const std::string& message, StartupOutcome offer) : updatedb::Error(message), offer_(std::move(offer)) {}
  const StartupOutcome& Offer() const { return offer_; }

 private:
  StartupOutcome offer_;
};

class ReleaseVerifier {
 public:
  // Throws updatedb::Error naming a key whose text is not one. The keys are
  // read with the platform's cryptography only when an offer is checked:
  // the hand-over, the common start, pays nothing for them.
  explicit ReleaseVerifier(const std::vector<std::string>& releaseKeys);

  // For an offer of the start-up check (a hand-over reads nothing): the
  // version's signature must be made with one of the keys, and its manifest
  // must name the offered set and version text. The manifest is kept for the
  // download. Throws ReleaseRefused naming the problem, updatedb::Error for
  // the keys or the database.
  void CheckOffer(updatedb::UpdateDatabase& database, const StartupOutcome& outcome);

  // Before anything is downloaded: the rows must be the manifest's files, the
  // same names in the same order. Throws updatedb::Error.
  void CheckFileList(const std::vector<updatedb::UpdateFileEntry>& rows) const;

  // The check of the file at `index` of the rows that passed CheckFileList,
  // fed as the file streams. Files may stream on several threads at once:
  // each check is fed by one.
  // The offered release's manifest as it was signed; empty before an offer.
  const std::string& SignedManifestText() const { return offeredText_; }

  std::unique_ptr<SignedFileCheck> CheckFile(std::size_t index) const {
    return std::make_unique<SignedFileCheck>(offered_->files.at(index));
  }

 private:
  const release::ReleaseKeys& Keys();

  std::vector<std::string> keyTexts_;
  std::optional<release::ReleaseKeys> keys_;
  std::optional<release::ReleaseManifest> offered_;
  std::string offeredText_;  // offered_ as signed
  std::string offeredRelease_;  // names the offered version in messages
};

}  // namespace tavrion::launcher
