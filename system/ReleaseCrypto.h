// The cryptography of signed releases, from the platform: SHA-256 and ECDSA
// over the curve P-256 (OpenSSL 3 on Linux, CNG on Windows), one file per
// platform behind this header. Public keys are the 65-byte uncompressed point
// (0x04, X, Y); signatures are the 64 bytes r, s, each big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "system.h"

namespace tavrion::sys {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kPublicKeySize = 65;
inline constexpr std::size_t kSignatureSize = 64;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// A SHA-256 hash fed piece by piece. Throws SystemError when the platform
// refuses a call.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::byte> bytes);
  // The digest of everything fed; the hash cannot be fed afterwards.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A P-256 public key that checks signatures.
class PublicKey {
 public:
  // Throws SystemError when `point` is not an uncompressed point on P-256.
  explicit PublicKey(std::span<const std::uint8_t> point);
  ~PublicKey();
  PublicKey(PublicKey&& other) noexcept;
  PublicKey& operator=(PublicKey&& other) noexcept;
  PublicKey(const PublicKey&) = delete;
  PublicKey& operator=(const PublicKey&) = delete;

  // Whether `signature` (r, s) is this key's ECDSA signature over the SHA-256
  // of `message`. A signature of the wrong length is simply not valid.
  bool Verifies(std::span<const std::byte> message, std::span<const std::uint8_t> signature) const;

  const std::vector<std::uint8_t>& Point() const { return point_; }

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::vector<std::uint8_t> point_;
};

// The publisher's private key. Made and used by tavrion-admin on Linux only:
// on Windows every call throws SystemError.
class SigningKey {
 public:
  static SigningKey Generate();
  // Reads a PEM private key; throws SystemError naming the file when it cannot
  // be read or is not a P-256 key.
  static SigningKey Load(const std::filesystem::path& pemFile);
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Writes the key as PEM into a new file that only its owner may read;
  // refuses to replace an existing file.
  void Save(const std::filesystem::path& pemFile) const;
  // The public key's uncompressed point.
  std::vector<std::uint8_t> PublicPoint() const;
  // The ECDSA signature (r, s) over the SHA-256 of `message`.
  std::vector<std::uint8_t> Sign(std::span<const std::byte> message) const;

 private:
  struct Key;
  explicit SigningKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

}  // namespace tavrion::sys
