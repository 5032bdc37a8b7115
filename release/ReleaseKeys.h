// The publishers' public keys a launcher trusts ([launcher] release_keys), and
// the check of a signed release manifest against them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ReleaseCrypto.h"
#include "ReleaseManifest.h"

namespace tavrion::release {

// A public key as one line of text: "p256:" and the uncompressed point in hex.
std::string PublicKeyText(std::span<const std::uint8_t> point);

// The point of a public key's text, or nothing when the text is not one
// (the point itself is checked when the key is read).
std::optional<std::vector<std::uint8_t>> PointOfKeyText(std::string_view text);

// A short name of a key for messages: the first 8 bytes of the SHA-256 of its point, in hex.
std::string KeyFingerprint(std::span<const std::uint8_t> point);

class ReleaseKeys {
 public:
  // Throws Error naming the text that is not a P-256 public key.
  explicit ReleaseKeys(const std::vector<std::string>& keyTexts);

  bool Empty() const { return keys_.empty(); }

  // Checks that `signature` over `manifest` was made with one of the keys and
  // reads the manifest. `release` names the version for the messages. Throws
  // Error saying what is wrong: not signed by any of the keys (naming the
  // trusted keys by their fingerprints, and nothing of the unverified
  // manifest), or a signed manifest that cannot be read.
  ReleaseManifest Verify(std::string_view manifest, std::span<const std::uint8_t> signature,
                         const std::string& release) const;

 private:
  std::vector<sys::PublicKey> keys_;
  std::vector<std::string> fingerprints_;
};

}  // namespace tavrion::release
