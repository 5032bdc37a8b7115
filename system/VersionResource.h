// Reading the fixed file version out of an executable's bytes, without the
// operating system's help: Windows PE images (PE32 and PE32+) through their
// version resource, and ELF images through a `.fileversion` section that holds
// the same 52-byte VS_FIXEDFILEINFO record (how a Linux build of the main
// program carries its version). Platform-free, so that the same code can be
// checked against the Windows API and fuzzed.
//
// Every byte is fetched through ByteSource::Read, which refuses ranges past the
// end: a truncated or hostile image yields "no version", never an out-of-bounds
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrion::sys {

// Random access to an image's bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Fills `out` from `offset`; false when the range is not wholly inside the
  // image or cannot be read.
  virtual bool Read(std::uint64_t offset, std::span<std::byte> out) const = 0;
};

class MemoryByteSource final : public ByteSource {
 public:
  explicit MemoryByteSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, std::span<std::byte> out) const override;

 private:
  std::span<const std::byte> bytes_;
};

// dwFileVersionMS and dwFileVersionLS of a VS_FIXEDFILEINFO.
struct FixedFileVersion {
  std::uint32_t mostSignificant = 0;
  std::uint32_t leastSignificant = 0;
  friend bool operator==(const FixedFileVersion&, const FixedFileVersion&) = default;
};

inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr std::size_t kFixedFileInfoSize = 52;
inline constexpr char kElfFileVersionSection[] = ".fileversion";

// The file version of a PE or ELF image; nullopt for any other content, a
// missing version, or a damaged image.
std::optional<FixedFileVersion> ReadFixedFileVersion(const ByteSource& image);
std::optional<FixedFileVersion> ReadFixedFileVersion(std::span<const std::byte> image);

// "a.b.c.d": the high and low 16 bits of the most, then of the least
// significant word, as unsigned decimals.
std::string FormatFileVersion(const FixedFileVersion& version);

}  // namespace tavrion::sys
