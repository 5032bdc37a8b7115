// The platform's verification of a signature made elsewhere (the openssl
// tool): the signature, the SHA-256 of a file, and a file changed by one byte.
// Built for Linux and for Windows, where CNG does the work.
#include <gtest/gtest.h>

#include "Error.h"
#include "OpenSslSignature.h"
#include "ReleaseKeys.h"
#include "ReleaseManifest.h"

namespace tavrion::release {
using updatedb::Error;
namespace {

std::vector<std::uint8_t> Signature() { return *BytesFromHex(test::kOpenSslSignature); }

std::string Refusal(const std::function<void()>& run) {
  try {
    run();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(ForeignSignatureTest, VerifiesAndChecksTheSignedFile) {
  const ReleaseKeys keys({test::kOpenSslPublicKey});
  const ReleaseManifest manifest = keys.Verify(test::kOpenSslManifest, Signature(), "the test release");
  ASSERT_EQ(manifest.files.size(), 1u);
  EXPECT_EQ(manifest.version, "1.0.0.2");
  // The manifest names the key by the same fingerprint tavrion-admin gives it.
  EXPECT_EQ(manifest.keyFingerprint, KeyFingerprint(*BytesFromHex(std::string(test::kOpenSslPublicKey).substr(5))));

  const std::string content = test::kOpenSslManifestFile;
  FileCheck intact(manifest.files[0]);
  intact.Update(std::as_bytes(std::span(content.data(), 4)));
  intact.Update(std::as_bytes(std::span(content.data() + 4, content.size() - 4)));
  EXPECT_EQ(Refusal([&] { intact.Finish(); }), "");

  std::string tampered = content;
  tampered[4] = 'P';
  FileCheck changed(manifest.files[0]);
  changed.Update(std::as_bytes(std::span(tampered.data(), tampered.size())));
  EXPECT_NE(Refusal([&] { changed.Finish(); }).find("\"Quellix.exe\" differs from the signed release"),
            std::string::npos);
}

TEST(ForeignSignatureTest, RefusesABrokenSignatureAndAChangedManifest) {
  const ReleaseKeys keys({test::kOpenSslPublicKey});
  std::vector<std::uint8_t> broken = Signature();
  broken[63] ^= 0x01;
  EXPECT_NE(Refusal([&] { keys.Verify(test::kOpenSslManifest, broken, "the test release"); })
                .find("does not match any of the trusted release_keys"),
            std::string::npos);

  std::string changed = test::kOpenSslManifest;
  changed.replace(changed.find("1.0.0.2"), 7, "1.0.0.3");
  EXPECT_NE(Refusal([&] { keys.Verify(changed, Signature(), "the test release"); })
                .find("does not match any of the trusted release_keys"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrion::release
