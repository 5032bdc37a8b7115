/*
 * Writes and reads the release manifest, a text of LF-ended lines. It holds a format line, then
 * set, version and key lines in that order, then one file line per file. In format 2, each file
 * line is followed by chunk lines whose lengths must add up to the file's size. WriteManifest
 * refuses a line break inside any written field, and ParseManifest reads both formats.
 * FileCheck::Finish compares a file's accumulated size and SHA-256 with its manifest entry.
 */
#include "ReleaseManifest.h"

#include <algorithm>
#include <charconv>

#include "Error.h"

namespace tavrion::release {

using updatedb::Error;
namespace {

constexpr std::string_view kFormatLine = "tavrion-release 1";
constexpr std::string_view kChunkedFormatLine = "tavrion-release 2";
constexpr std::string_view kFormatName = "tavrion-release ";

void CheckOneLine(const std::string& text, const char* what) {
  if (text.find_first_of("\r\n") != std::string::npos)
    throw Error(std::string(what) + " \"" + text + "\" holds a line break and cannot go into a release manifest.");
}

// The lines of `text`, each of which must end in LF.
std::vector<std::string_view> Lines(std::string_view text) {
  // A final line without LF makes the whole text invalid. An empty text gives no lines, which
  // ParseManifest reports as a missing format line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) throw Error("The release manifest does not end with a line break.");
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <class Number>
bool ParseNumber(std::string_view text, Number& value) {
  // More than 20 characters cannot be a 64-bit number. from_chars must also use every character,
  // so '12x', ' 12' and '+12' fail.
  if (text.empty() || text.size() > 20) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string HexText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // Lower case, high nibble first: the bytes 0x0A 0xFF give '0aff'.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> BytesFromHex(std::string_view text) {
  // An odd length is refused. An empty text gives an empty vector, not nothing, and both upper and
  // lower case are read.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

std::string WriteManifest(const ReleaseManifest& manifest) {
  CheckOneLine(manifest.version, "The version text");
  CheckOneLine(manifest.keyFingerprint, "The key fingerprint");
  const bool chunked = std::any_of(manifest.files.begin(), manifest.files.end(),
                                  [](const ManifestFile& file) { return !file.chunks.empty(); });
  // Format 2 as soon as any one file has chunks; otherwise format 1, which has no chunk lines.
  std::string text(chunked ? kChunkedFormatLine : kFormatLine);
  text += "\nset " + std::to_string(manifest.versionSet) + "\nversion " + manifest.version + "\nkey " +
          manifest.keyFingerprint + "\n";
  for (const ManifestFile& file : manifest.files) {
    CheckOneLine(file.name, "The file name");
    // The name goes last, after the only two spaces the parser splits on, so a name may itself
    // hold spaces.
    text += "file " + std::to_string(file.size) + " " + HexText(file.sha256) + " " + file.name + "\n";
    std::uint64_t covered = 0;
    for (const ManifestChunk& chunk : file.chunks) {
      text += "chunk " + std::to_string(chunk.length) + " " + HexText(chunk.sha256) + "\n";
      covered += chunk.length;
    }
    // Checked after the chunk lines are written. The throw discards the text, so nothing is
    // returned for a bad file.
    if (!file.chunks.empty() && covered != file.size)
      throw Error("The chunks of \"" + file.name + "\" do not add up to its size.");
  }
  return text;
}

ReleaseManifest ParseManifest(std::string_view text) {
  const std::vector<std::string_view> lines = Lines(text);
  if (lines.empty() || !lines[0].starts_with(kFormatName))
    throw Error("The release manifest does not start with \"" + std::string(kFormatLine) + "\".");
  const bool chunked = lines[0] == kChunkedFormatLine;
  // A 'tavrion-release ' line with another number gets its own message. Anything else fails as a
  // missing format line.
  if (lines[0] != kFormatLine && !chunked)
    throw Error("The release manifest is of format \"" + std::string(lines[0]) +
                "\", which this program does not read.");

  auto bad = [](std::size_t index, const std::string& why) {
    return Error("The release manifest's line " + std::to_string(index + 1) + " " + why + ".");
  };
  // The keyword must be followed by a space, and the value after it may be empty, so 'version '
  // gives an empty version. A line past the end throws as well.
  auto field = [&](std::size_t index, std::string_view keyword) {
    if (index >= lines.size() || !lines[index].starts_with(keyword) || lines[index].size() <= keyword.size() ||
        lines[index][keyword.size()] != ' ')
      throw bad(index, "should start with \"" + std::string(keyword) + " \"");
    return lines[index].substr(keyword.size() + 1);
  };

  ReleaseManifest manifest;
  if (!ParseNumber(field(1, "set"), manifest.versionSet)) throw bad(1, "has no set number");
  manifest.version = std::string(field(2, "version"));
  manifest.keyFingerprint = std::string(field(3, "key"));
  // A file's chunks must cover it exactly, or a launcher would assemble
  // something else than the file the manifest names.
  const auto checkChunks = [&](std::size_t line) {
    // Files without chunks are left unchecked. line - 1 points at the last line of the file being
    // closed.
    if (manifest.files.empty() || manifest.files.back().chunks.empty()) return;
    std::uint64_t covered = 0;
    for (const ManifestChunk& chunk : manifest.files.back().chunks) covered += chunk.length;
    if (covered != manifest.files.back().size) throw bad(line - 1, "ends chunks that do not add up to the file's size");
  };
  for (std::size_t i = 4; i < lines.size(); ++i) {
    // Chunk lines are recognised only in format 2. In format 1 they fall through to the file field
    // and fail there.
    if (chunked && lines[i].starts_with("chunk ")) {
      const std::string_view rest = lines[i].substr(6);
      const auto lengthEnd = rest.find(' ');
      ManifestChunk chunk;
      if (manifest.files.empty()) throw bad(i, "is a chunk of no file");
      // A chunk line before any file line is refused. So are a missing separator and a zero
      // length.
      if (lengthEnd == std::string_view::npos || !ParseNumber(rest.substr(0, lengthEnd), chunk.length) ||
          chunk.length == 0)
        throw bad(i, "is not \"chunk LENGTH SHA-256\"");
      const auto digest = BytesFromHex(rest.substr(lengthEnd + 1));
      if (!digest || digest->size() != chunk.sha256.size()) throw bad(i, "has no SHA-256 of 64 hex digits");
      std::copy(digest->begin(), digest->end(), chunk.sha256.begin());
      manifest.files.back().chunks.push_back(chunk);
      continue;
    }
    // The previous file's chunks are checked before a new file line begins.
    checkChunks(i);
    const std::string_view rest = field(i, "file");
    const auto sizeEnd = rest.find(' ');
    const auto hashEnd = sizeEnd == std::string_view::npos ? sizeEnd : rest.find(' ', sizeEnd + 1);
    // The line is refused without two spaces, or with nothing after the second. 'file 10 HASH a
    // b.txt' gives size 10 and the name 'a b.txt'.
    if (hashEnd == std::string_view::npos || hashEnd + 1 >= rest.size())
      throw bad(i, "is not \"file SIZE SHA-256 NAME\"");
    ManifestFile file;
    if (!ParseNumber(rest.substr(0, sizeEnd), file.size)) throw bad(i, "has no file size");
    const auto digest = BytesFromHex(rest.substr(sizeEnd + 1, hashEnd - sizeEnd - 1));
    if (!digest || digest->size() != file.sha256.size()) throw bad(i, "has no SHA-256 of 64 hex digits");
    std::copy(digest->begin(), digest->end(), file.sha256.begin());
    file.name = std::string(rest.substr(hashEnd + 1));
    manifest.files.push_back(std::move(file));
  }
  // The last file has no following file line, so its chunks are checked here.
  checkChunks(lines.size());
  return manifest;
}

void FileCheck::Finish() {
  const sys::Sha256Digest digest = hash_.Finish();
  // hash_ is finished first in every case. A size mismatch is reported before a digest mismatch.
  if (size_ != expected_.size)
    throw Error("The file \"" + expected_.name + "\" is " + std::to_string(size_) + " bytes, but the signed release says " +
                std::to_string(expected_.size) + ": it is not the file that was signed.");
  if (digest != expected_.sha256)
    throw Error("The file \"" + expected_.name +
                "\" differs from the signed release (its SHA-256 does not match): it was changed after signing.");
}

}  // namespace tavrion::release
