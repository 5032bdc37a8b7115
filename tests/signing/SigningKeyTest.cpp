// The publisher's signing keys (Linux): signatures that verify only for their
// key and message, and keys that travel as one line of text.
#include <gtest/gtest.h>

#include "ReleaseCrypto.h"
#include "ReleaseKeys.h"
#include "ReleaseManifest.h"

namespace tavrion::release {
namespace {

std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

TEST(SigningKeyTest, ASignatureVerifiesOnlyForItsKeyAndMessage) {
  const sys::SigningKey key = sys::SigningKey::Generate();
  const sys::SigningKey other = sys::SigningKey::Generate();
  const std::string message = "tavrion-release 1\nset 1\n";
  const std::vector<std::uint8_t> signature = key.Sign(Bytes(message));
  ASSERT_EQ(signature.size(), sys::kSignatureSize);

  const sys::PublicKey publicKey(key.PublicPoint());
  EXPECT_TRUE(publicKey.Verifies(Bytes(message), signature));
  EXPECT_FALSE(sys::PublicKey(other.PublicPoint()).Verifies(Bytes(message), signature));
  EXPECT_FALSE(publicKey.Verifies(Bytes(message + " "), signature));
  std::vector<std::uint8_t> broken = signature;
  broken[40] ^= 0x80;
  EXPECT_FALSE(publicKey.Verifies(Bytes(message), broken));
  EXPECT_FALSE(publicKey.Verifies(Bytes(message), std::vector<std::uint8_t>(signature.begin(), signature.end() - 1)));
  EXPECT_FALSE(publicKey.Verifies(Bytes(message), std::vector<std::uint8_t>(64, 0)));

  // The key travels as one line of text and comes back the same.
  const std::string text = PublicKeyText(key.PublicPoint());
  EXPECT_EQ(text.size(), 5u + 130u);
  EXPECT_NO_THROW(ReleaseKeys({text}).Verify(WriteManifest({1, "1", KeyFingerprint(key.PublicPoint()), {}}),
                                             key.Sign(Bytes(WriteManifest({1, "1", KeyFingerprint(key.PublicPoint()), {}}))),
                                             "test"));
}

}  // namespace
}  // namespace tavrion::release
