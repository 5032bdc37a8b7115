/*
 * Turns P-256 public key texts into keys with short fingerprints. It accepts a signed manifest
 * when any one key verifies the signature over the manifest's exact bytes, then parses it. keys_
 * and fingerprints_ are filled in the same order, one entry each per accepted text.
 */
#include "ReleaseKeys.h"

#include <algorithm>

#include "Error.h"

namespace tavrion::release {

using updatedb::Error;
namespace {

constexpr std::string_view kKeyPrefix = "p256:";

std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

}  // namespace

std::string PublicKeyText(std::span<const std::uint8_t> point) { return std::string(kKeyPrefix) + HexText(point); }

// Only the first 8 of the 32 digest bytes are kept, giving 16 hex digits.
std::string KeyFingerprint(std::span<const std::uint8_t> point) {
  sys::Sha256 hash;
  hash.Update(std::as_bytes(point));
  const sys::Sha256Digest digest = hash.Finish();
  return HexText(std::span(digest.data(), 8));
}

std::optional<std::vector<std::uint8_t>> PointOfKeyText(std::string_view text) {
  if (!text.starts_with(kKeyPrefix)) return std::nullopt;
  auto point = BytesFromHex(text.substr(kKeyPrefix.size()));
  // Both hex cases are read. Any byte count other than sys::kPublicKeySize is refused before a key
  // is built from it.
  if (!point || point->size() != sys::kPublicKeySize) return std::nullopt;
  return point;
}

ReleaseKeys::ReleaseKeys(const std::vector<std::string>& keyTexts) {
  for (const std::string& text : keyTexts) {
    const auto point = PointOfKeyText(text);
    if (!point)
      throw Error("\"" + text + "\" is not a release key (\"p256:\" and 130 hex digits, as tavrion-admin keygen prints it).");
    try {
      keys_.emplace_back(*point);
    } catch (const sys::SystemError& e) {
      throw Error("\"" + text + "\" is not a release key: " + e.what());
    }
    // The fingerprint is added only after the key was accepted, so the two vectors stay parallel.
    // The first bad text ends construction with an exception.
    fingerprints_.push_back(KeyFingerprint(*point));
  }
}

ReleaseManifest ReleaseKeys::Verify(std::string_view manifest, std::span<const std::uint8_t> signature,
                                    const std::string& release) const {
  // any_of stops at the first key that verifies. With no keys nothing verifies, and the message
  // lists no fingerprint.
  const bool signedByOne = std::any_of(keys_.begin(), keys_.end(), [&](const sys::PublicKey& key) {
    return key.Verifies(Bytes(manifest), signature);
  });
  if (!signedByOne) {
    // Nothing of the manifest is quoted: it is not verified, and whoever can
    // write the database would choose the words the user reads. The keys are
    // named by the fingerprints of the trusted ones alone.
    std::string trusted;
    for (const std::string& fingerprint : fingerprints_) trusted += (trusted.empty() ? "" : ", ") + fingerprint;
    throw Error("The signature of " + release + " does not match any of the trusted release_keys (" + trusted +
                "): it was made with another key, or the release was changed after signing.");
  }
  try {
    return ParseManifest(manifest);
  } catch (const Error& e) {
    // A parse failure is rethrown with the release name added.
    throw Error("The signed release of " + release + " cannot be read: " + e.what());
  }
}

}  // namespace tavrion::release
