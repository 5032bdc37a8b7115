// The release manifest's format, and the platform's hashes that check files against it.
#include "ReleaseManifest.h"

#include <gtest/gtest.h>

#include "Error.h"
#include "ReleaseCrypto.h"

namespace tavrion::release {
using updatedb::Error;
namespace {

// Views the text's characters as bytes without copying, so the string must live as long as the
// span is used.
std::span<const std::byte> Bytes(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Hashes the text in one Update, giving the reference digest that piecewise hashing and manifest
// entries are compared with.
sys::Sha256Digest HashOf(const std::string& text) {
  sys::Sha256 hash;
  hash.Update(Bytes(text));
  return hash.Finish();
}

TEST(ReleaseManifestTest, ReadsBackWhatItWrites) {
  // The names cover a plain name, a non-ASCII name with a space and empty content, and two spaces
  // in a row, which the round trip must keep even though fields are separated by spaces.
  const ReleaseManifest manifest{2, "1.2.0.0 beta", "0123456789abcdef",
                                 {{"Quellix.exe", 11, HashOf("new program")},
                                  {"자료 파일.dat", 0, HashOf("")},
                                  {"with  two spaces", 3, HashOf("abc")}}};
  const std::string text = WriteManifest(manifest);
  // No file has chunks, so format 1 is written, with the lines format, set, version and key in
  // that order before the first file line.
  EXPECT_TRUE(text.starts_with("tavrion-release 1\nset 2\nversion 1.2.0.0 beta\nkey 0123456789abcdef\nfile 11 "));
  const ReleaseManifest read = ParseManifest(text);
  EXPECT_EQ(read.versionSet, 2);
  EXPECT_EQ(read.version, manifest.version);
  EXPECT_EQ(read.keyFingerprint, manifest.keyFingerprint);
  ASSERT_EQ(read.files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read.files[i].name, manifest.files[i].name);
    EXPECT_EQ(read.files[i].size, manifest.files[i].size);
    EXPECT_EQ(read.files[i].sha256, manifest.files[i].sha256);
  }
  // A version holding a line break would add a line of its own, here a file entry, so writing it
  // throws instead.
  EXPECT_THROW(WriteManifest({1, "1.0\nfile 1 00 evil", "", {}}), Error);
}

TEST(ReleaseManifestTest, ChunkListsTravelInFormat2Only) {
  // Only data.pak has chunks, 2 + 3 bytes adding up to its size 5, and their presence alone makes
  // the writer choose format 2.
  ReleaseManifest manifest{1, "2.0", std::string(kUnsignedKey),
                           {{"small.dll", 3, HashOf("abc")},
                            {"data.pak", 5, HashOf("hello"), {{2, HashOf("he")}, {3, HashOf("llo")}}},
                            {"last.txt", 0, HashOf("")}}};
  const std::string text = WriteManifest(manifest);
  EXPECT_TRUE(text.starts_with("tavrion-release 2\n")) << text;
  const ReleaseManifest read = ParseManifest(text);
  ASSERT_EQ(read.files.size(), 3u);
  // Files without chunks read back with an empty list, so chunk lines are optional for each file
  // in format 2.
  EXPECT_TRUE(read.files[0].chunks.empty());
  ASSERT_EQ(read.files[1].chunks.size(), 2u);
  EXPECT_EQ(read.files[1].chunks[1].length, 3u);
  EXPECT_EQ(read.files[1].chunks[1].sha256, HashOf("llo"));
  EXPECT_TRUE(read.files[2].chunks.empty());
  // Writing what was read gives the same text byte for byte.
  EXPECT_EQ(WriteManifest(read), text);

  // Without chunks the manifest stays in the format every launcher reads.
  manifest.files[1].chunks.clear();
  EXPECT_TRUE(WriteManifest(manifest).starts_with("tavrion-release 1\n"));
  // Chunks totalling 4 bytes for a 5-byte file do not add up, so the writer refuses them as the
  // reader does.
  manifest.files[1].chunks = {{4, HashOf("hell")}};
  EXPECT_THROW(WriteManifest(manifest), Error);
}

TEST(ReleaseManifestTest, RefusesTextThatDoesNotFollowTheFormat) {
  const std::string hash(64, 'a');
  const struct {
    std::string text;
    std::string refusal;
  } cases[] = {
      {"tavrion-release 1\nset 1\nversion 1\nkey k", "does not end with a line break"},
      {"tavrion-release 3\nset 1\nversion 1\nkey k\n", "format \"tavrion-release 3\""},
      {"tavrion-release 1\nset 1\nversion 1\nkey k\nfile 1 " + hash + " a\nchunk 1 " + hash + "\n",
       "line 6 should start with \"file \""},
      {"tavrion-release 2\nset 1\nversion 1\nkey k\nchunk 1 " + hash + "\n", "line 5 is a chunk of no file"},
      {"tavrion-release 2\nset 1\nversion 1\nkey k\nfile 3 " + hash + " a\nchunk 2 " + hash + "\nfile 0 " + hash +
           " b\n",
       "line 6 ends chunks that do not add up"},
      {"tavrion-release 2\nset 1\nversion 1\nkey k\nfile 3 " + hash + " a\nchunk 4 " + hash + "\n",
       "line 6 ends chunks that do not add up"},
      {"tavrion-release 2\nset 1\nversion 1\nkey k\nfile 3 " + hash + " a\nchunk 0 " + hash + "\n",
       "line 6 is not \"chunk LENGTH SHA-256\""},
      {"something else\n", "does not start with"},
      {"tavrion-release 1\nset one\nversion 1\nkey k\n", "line 2 has no set number"},
      {"tavrion-release 1\nset 1\nkey k\n", "line 3 should start with \"version \""},
      {"tavrion-release 1\nset 1\nversion 1\nkey k\nfile -1 " + hash + " a\n", "line 5 has no file size"},
      {"tavrion-release 1\nset 1\nversion 1\nkey k\nfile 1 " + hash.substr(2) + " a\n", "line 5 has no SHA-256"},
      {"tavrion-release 1\nset 1\nversion 1\nkey k\nfile 1 " + hash + "\n", "line 5 is not \"file SIZE SHA-256 NAME\""},
  };
  // Each case must throw an Error whose message contains its refusal; text that parses is reported
  // with its content.
  for (const auto& c : cases) {
    try {
      ParseManifest(c.text);
      ADD_FAILURE() << c.text << " was read";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

TEST(ReleaseCryptoTest, Sha256OfKnownText) {
  // The expected value is the known SHA-256 of "abc", so the platform hash is checked against an
  // outside value, not only against itself.
  EXPECT_EQ(HexText(HashOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sys::Sha256 pieces;  // fed in pieces as a download arrives
  pieces.Update(Bytes("a"));
  // An empty piece must leave the running hash unchanged.
  pieces.Update(Bytes(""));
  pieces.Update(Bytes("bc"));
  EXPECT_EQ(pieces.Finish(), HashOf("abc"));
}

// FileCheck compares size and digest only in Finish; a wrong size is reported as a size, before
// any digest comparison.
TEST(ReleaseCryptoTest, FileCheckNamesTheFileThatDiffers) {
  const ManifestFile expected{"data.bin", 6, HashOf("abcdef")};
  const struct {
    std::string content;
    std::string refusal;  // "" when it matches
  } cases[] = {
      {"abcdef", ""},
      {"abcdeF", "\"data.bin\" differs from the signed release"},
      {"abcdefg", "\"data.bin\" is 7 bytes, but the signed release says 6"},
      {"", "\"data.bin\" is 0 bytes"},
  };
  for (const auto& c : cases) {
    FileCheck check(expected);
    check.Update(Bytes(c.content.substr(0, 2)));
    // The guard is needed because substr(2) on text shorter than 2 bytes throws out_of_range; for
    // "" both parts are empty.
    check.Update(Bytes(c.content.size() > 2 ? c.content.substr(2) : ""));
    try {
      check.Finish();
      EXPECT_EQ(c.refusal, "") << c.content;
    } catch (const Error& e) {
      // A throw is expected only where the case gives a refusal.
      EXPECT_NE(c.refusal, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavrion::release
