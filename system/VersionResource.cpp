/*
 * Extracts the file version pair of a VS_FIXEDFILEINFO record from an executable image behind a
 * ByteSource, trying it first as a Windows PE image and then as a little-endian ELF image. Every
 * byte comes from ByteSource::Read or a Fields view that reads 0 out of range, so a damaged image
 * ends in nullopt. The PE path runs from the DOS header to the COFF and optional headers, then the
 * section table, then the three-level resource tree to a VS_VERSIONINFO block. The ELF path finds
 * the section named kElfFileVersionSection through the section-name string table and reads its
 * first 52 bytes. Both paths hand the record to FromFixedFileInfo.
 */
#include "VersionResource.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tavrion::sys {

bool MemoryByteSource::Read(std::uint64_t offset, std::span<std::byte> out) const {
  // The range check subtracts instead of adding, so a huge offset cannot wrap around. With 12
  // bytes, offset 10 and a 3-byte `out`: 3 > 12 - 10, so the read is refused.
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
  // An empty span may carry a null data pointer, and memcpy must not be given one even with a zero
  // count.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

namespace {

// Little-endian fields of a structure already read into memory; a field that
// would lie outside reads as 0 (the callers only ask for fields inside).
class Fields {
 public:
  explicit Fields(std::span<const std::byte> bytes) : bytes_(bytes) {}
  // Builds the value from the highest byte down, shifting earlier bytes left. Bytes 0x34 0x12 at
  // width 2 give 0x1234. Widths above 8 would shift bits out.
  std::uint64_t Unsigned(std::size_t offset, std::size_t width) const {
    if (offset > bytes_.size() || width > bytes_.size() - offset) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(bytes_[offset + i]);
    return value;
  }
  std::uint16_t U16(std::size_t offset) const { return static_cast<std::uint16_t>(Unsigned(offset, 2)); }
  std::uint32_t U32(std::size_t offset) const { return static_cast<std::uint32_t>(Unsigned(offset, 4)); }
  std::uint64_t U64(std::size_t offset) const { return Unsigned(offset, 8); }

 private:
  std::span<const std::byte> bytes_;
};

template <std::size_t N>
std::optional<std::array<std::byte, N>> ReadArray(const ByteSource& source, std::uint64_t offset) {
  std::array<std::byte, N> bytes{};
  if (!source.Read(offset, bytes)) return std::nullopt;
  return bytes;
}

// Tables are read whole; no sane image has one anywhere near this size.
constexpr std::uint64_t kMaxTableBytes = 64ull << 20;

// The size is checked against the cap and the image size before anything is allocated, so a forged
// header field cannot force a huge allocation.
std::optional<std::vector<std::byte>> ReadTable(const ByteSource& source, std::uint64_t offset, std::uint64_t size) {
  if (size > kMaxTableBytes || size > source.Size()) return std::nullopt;
  std::vector<std::byte> bytes(static_cast<std::size_t>(size));
  if (!source.Read(offset, bytes)) return std::nullopt;
  return bytes;
}

std::optional<FixedFileVersion> FromFixedFileInfo(std::span<const std::byte> record) {
  if (record.size() < kFixedFileInfoSize) return std::nullopt;
  const Fields info(record);
  // The signature sits at offset 0, dwFileVersionMS at 8 and dwFileVersionLS at 12.
  if (info.U32(0) != kFixedFileInfoSignature) return std::nullopt;
  return FixedFileVersion{info.U32(8), info.U32(12)};
}

// ---- Windows PE ---------------------------------------------------------

constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kRtVersion = 16;
// The name under which the Windows version library looks the resource up.
constexpr std::uint32_t kVsVersionInfoId = 1;
constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::size_t kSectionHeaderSize = 40;

// Filled from section header offsets 12, 8, 16 and 20, in that order.
struct PeSection {
  std::uint32_t virtualAddress;
  std::uint32_t virtualSize;
  std::uint32_t rawSize;
  std::uint32_t rawPointer;
};

// Keeps a reference to the ByteSource, which must outlive the image.
class PeImage {
 public:
  PeImage(const ByteSource& source, std::vector<PeSection> sections)
      : source_(source), sections_(std::move(sections)) {}

  // Reads `out` from the file bytes backing the relative virtual address.
  bool ReadRva(std::uint64_t rva, std::span<std::byte> out) const {
    for (const PeSection& s : sections_) {
      // A section covers the larger of its virtual and raw sizes. An address inside that extent
      // but past the raw data fails outright; no later section is tried.
      const std::uint64_t extent = std::max(s.virtualSize, s.rawSize);
      if (rva < s.virtualAddress || rva - s.virtualAddress >= extent) continue;
      const std::uint64_t inSection = rva - s.virtualAddress;
      // Bytes beyond the raw data are zero-fill in memory, not in the file.
      if (out.size() > s.rawSize || inSection > s.rawSize - out.size()) return false;
      return source_.Read(std::uint64_t{s.rawPointer} + inSection, out);
    }
    return false;
  }

  template <std::size_t N>
  std::optional<std::array<std::byte, N>> ReadRvaArray(std::uint64_t rva) const {
    std::array<std::byte, N> bytes{};
    if (!ReadRva(rva, bytes)) return std::nullopt;
    return bytes;
  }

 private:
  const ByteSource& source_;
  std::vector<PeSection> sections_;
};

struct ResourceEntry {
  std::uint32_t name;    // an ID, or a string offset when the high bit is set
  std::uint32_t target;  // a subdirectory offset when the high bit is set, else a data entry offset
};

// The entries of the resource directory at `offset` from the resource root.
std::optional<std::vector<ResourceEntry>> ReadResourceDirectory(const PeImage& image, std::uint64_t root,
                                                                std::uint32_t offset) {
  // The 16-byte directory header counts named entries at offset 12 and ID entries at 14. The
  // 8-byte entries follow at once, at most 131070 of them.
  const auto header = image.ReadRvaArray<16>(root + offset);
  if (!header) return std::nullopt;
  const Fields fields(*header);
  const std::uint64_t count = std::uint64_t{fields.U16(12)} + fields.U16(14);
  std::vector<std::byte> raw(static_cast<std::size_t>(count * 8));
  if (!image.ReadRva(root + offset + 16, raw)) return std::nullopt;
  const Fields entryFields(raw);
  std::vector<ResourceEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) entries.push_back({entryFields.U32(i * 8), entryFields.U32(i * 8 + 4)});
  return entries;
}

std::optional<std::uint32_t> SubdirectoryWithId(const std::vector<ResourceEntry>& entries, std::uint32_t id) {
  // Only ID entries (high bit clear) can match. The first match decides: if its target is a data
  // entry rather than a subdirectory, the search ends with nullopt.
  for (const ResourceEntry& e : entries)
    if ((e.name & kHighBit) == 0 && e.name == id) {
      if ((e.target & kHighBit) == 0) return std::nullopt;
      return e.target & ~kHighBit;
    }
  return std::nullopt;
}

std::optional<FixedFileVersion> ReadPeVersion(const ByteSource& source) {
  const auto dos = ReadArray<64>(source, 0);
  if (!dos || Fields(*dos).U16(0) != 0x5A4D) return std::nullopt;  // "MZ"
  // e_lfanew, the file offset of the PE signature.
  const std::uint64_t peOffset = Fields(*dos).U32(0x3C);

  // Four signature bytes followed by the 20-byte COFF header, so NumberOfSections is at 6 and
  // SizeOfOptionalHeader at 20.
  const auto coff = ReadArray<24>(source, peOffset);
  if (!coff) return std::nullopt;
  const Fields coffFields(*coff);
  if (coffFields.U32(0) != kPeSignature) return std::nullopt;
  const std::uint16_t sectionCount = coffFields.U16(6);
  const std::uint16_t optionalHeaderSize = coffFields.U16(20);

  const std::uint64_t optionalOffset = peOffset + 24;
  const auto optional = ReadTable(source, optionalOffset, optionalHeaderSize);
  if (!optional) return std::nullopt;
  const Fields opt(*optional);
  std::size_t directoryCountOffset = 0;
  // NumberOfRvaAndSizes lies at 92 in PE32 and at 108 in PE32+. For PE32 the directories start at
  // 96, the resource entry at 112, and the header needs at least 120 bytes.
  switch (opt.U16(0)) {
    case kPe32Magic: directoryCountOffset = 92; break;
    case kPe32PlusMagic: directoryCountOffset = 108; break;
    default: return std::nullopt;
  }
  const std::size_t directoriesOffset = directoryCountOffset + 4;
  const std::size_t resourceDirectoryOffset = directoriesOffset + kResourceDirectoryIndex * 8;
  // Fields reads 0 past its end, so this length check is what makes the following reads real
  // values.
  if (optionalHeaderSize < resourceDirectoryOffset + 8) return std::nullopt;
  if (opt.U32(directoryCountOffset) <= kResourceDirectoryIndex) return std::nullopt;
  const std::uint32_t resourceRoot = opt.U32(resourceDirectoryOffset);
  // An image whose resource directory has a zero address or a zero size has no resources.
  if (resourceRoot == 0 || opt.U32(resourceDirectoryOffset + 4) == 0) return std::nullopt;

  // The section table follows the optional header directly. At most 65535 × 40 bytes, which stays
  // below kMaxTableBytes.
  const auto sectionTable =
      ReadTable(source, optionalOffset + optionalHeaderSize, std::uint64_t{sectionCount} * kSectionHeaderSize);
  if (!sectionTable) return std::nullopt;
  const Fields table(*sectionTable);
  std::vector<PeSection> sections;
  sections.reserve(sectionCount);
  for (std::size_t i = 0; i < sectionCount; ++i) {
    const std::size_t at = i * kSectionHeaderSize;
    sections.push_back({table.U32(at + 12), table.U32(at + 8), table.U32(at + 16), table.U32(at + 20)});
  }
  const PeImage image(source, std::move(sections));

  // The resource tree has exactly three levels: type, name, language.
  const auto types = ReadResourceDirectory(image, resourceRoot, 0);
  if (!types) return std::nullopt;
  const auto versionNames = SubdirectoryWithId(*types, kRtVersion);
  if (!versionNames) return std::nullopt;
  const auto names = ReadResourceDirectory(image, resourceRoot, *versionNames);
  if (!names) return std::nullopt;
  const auto languagesOffset = SubdirectoryWithId(*names, kVsVersionInfoId);
  if (!languagesOffset) return std::nullopt;
  const auto languages = ReadResourceDirectory(image, resourceRoot, *languagesOffset);
  // Only the first language entry is used, and it must point to a data entry, not to a further
  // directory.
  if (!languages || languages->empty() || (languages->front().target & kHighBit) != 0) return std::nullopt;

  // The entry offset counts from the resource root. The data RVA at offset 0 and its size at
  // offset 4 count from the image base.
  const auto dataEntry = image.ReadRvaArray<16>(std::uint64_t{resourceRoot} + languages->front().target);
  if (!dataEntry) return std::nullopt;
  const std::uint32_t dataRva = Fields(*dataEntry).U32(0);
  const std::uint32_t dataSize = Fields(*dataEntry).U32(4);

  // VS_VERSIONINFO: wLength, wValueLength, wType, the key L"VS_VERSION_INFO",
  // padding to a 32-bit boundary, then the VS_FIXEDFILEINFO value.
  constexpr std::size_t kKeyOffset = 6;
  constexpr char16_t kKey[] = u"VS_VERSION_INFO";  // with its terminating NUL: 16 code units
  // (6 + 32 + 3) & ~3 = 40, so the fixed record starts at byte 40 and kNeeded is 92.
  constexpr std::size_t kValueOffset = (kKeyOffset + sizeof kKey + 3) & ~std::size_t{3};
  constexpr std::size_t kNeeded = kValueOffset + kFixedFileInfoSize;
  if (dataSize < kNeeded) return std::nullopt;
  const auto block = image.ReadRvaArray<kNeeded>(dataRva);
  if (!block) return std::nullopt;
  const Fields versionInfo(*block);
  // wLength must cover the bytes read, and wValueLength must hold a whole fixed record.
  if (versionInfo.U16(0) < kNeeded || versionInfo.U16(2) < kFixedFileInfoSize) return std::nullopt;
  // All 16 code units are compared, the terminating NUL included.
  for (std::size_t i = 0; i < std::size(kKey); ++i)
    if (versionInfo.U16(kKeyOffset + 2 * i) != kKey[i]) return std::nullopt;
  return FromFixedFileInfo(std::span<const std::byte>(*block).subspan(kValueOffset));
}

// ---- ELF ------------------------------------------------------------------

constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint16_t kShnXindex = 0xFFFF;

struct ElfLayout {
  std::size_t headerSize;
  std::size_t shoff, shentsize, shnum, shstrndx;  // field offsets in the ELF header
  std::size_t sectionHeaderSize;
  std::size_t nameAt, typeAt, offsetAt, sizeAt, linkAt;  // field offsets in a section header
  std::size_t addressWidth;
};

// The numbers are the header size, the offsets of e_shoff, e_shentsize, e_shnum and e_shstrndx,
// the section header size, and the offsets of sh_name, sh_type, sh_offset, sh_size and sh_link,
// then the address width.
constexpr ElfLayout kElf32{52, 0x20, 0x2E, 0x30, 0x32, 40, 0, 4, 16, 20, 24, 4};
constexpr ElfLayout kElf64{64, 0x28, 0x3A, 0x3C, 0x3E, 64, 0, 4, 24, 32, 40, 8};

std::optional<FixedFileVersion> ReadElfVersion(const ByteSource& source) {
  const auto ident = ReadArray<16>(source, 0);
  if (!ident) return std::nullopt;
  const auto b = [&](std::size_t i) { return std::to_integer<unsigned>((*ident)[i]); };
  if (b(0) != 0x7F || b(1) != 'E' || b(2) != 'L' || b(3) != 'F') return std::nullopt;
  if (b(5) != 1) return std::nullopt;  // little-endian only
  // EI_CLASS 1 selects the 32-bit layout and 2 the 64-bit one.
  const ElfLayout* layout = b(4) == 1 ? &kElf32 : b(4) == 2 ? &kElf64 : nullptr;
  if (!layout) return std::nullopt;

  const auto header = ReadTable(source, 0, layout->headerSize);
  if (!header) return std::nullopt;
  const Fields elf(*header);
  const std::uint64_t tableOffset = elf.Unsigned(layout->shoff, layout->addressWidth);
  const std::uint16_t entrySize = elf.U16(layout->shentsize);
  std::uint64_t sectionCount = elf.U16(layout->shnum);
  std::uint64_t namesIndex = elf.U16(layout->shstrndx);
  // Entries may be larger than the known header but not smaller. The table stride is entrySize,
  // which is never 0 past this point.
  if (tableOffset == 0 || entrySize < layout->sectionHeaderSize) return std::nullopt;

  // With many sections the real counts live in section 0.
  if (sectionCount == 0 || namesIndex == kShnXindex) {
    // Section 0 then holds the count in sh_size and the name-table index in sh_link.
    const auto first = ReadTable(source, tableOffset, layout->sectionHeaderSize);
    if (!first) return std::nullopt;
    const Fields zero(*first);
    if (sectionCount == 0) sectionCount = zero.Unsigned(layout->sizeAt, layout->addressWidth);
    if (namesIndex == kShnXindex) namesIndex = zero.U32(layout->linkAt);
  }
  // Bounding the count by kMaxTableBytes / entrySize keeps sectionCount * entrySize from
  // overflowing.
  if (namesIndex >= sectionCount || sectionCount > kMaxTableBytes / entrySize) return std::nullopt;

  const auto table = ReadTable(source, tableOffset, sectionCount * entrySize);
  if (!table) return std::nullopt;
  const Fields sections(*table);
  const auto sectionField = [&](std::uint64_t index, std::size_t at, std::size_t width) {
    return sections.Unsigned(static_cast<std::size_t>(index * entrySize + at), width);
  };
  // A NOBITS section has no bytes in the file, so its offset and size describe nothing that can be
  // read.
  if (sectionField(namesIndex, layout->typeAt, 4) == kShtNobits) return std::nullopt;
  const auto names = ReadTable(source, sectionField(namesIndex, layout->offsetAt, layout->addressWidth),
                               sectionField(namesIndex, layout->sizeAt, layout->addressWidth));
  if (!names) return std::nullopt;

  // Comparing the NUL too stops a longer name with the same prefix from matching.
  const std::string_view wanted(kElfFileVersionSection, sizeof kElfFileVersionSection);  // with its NUL
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t nameOffset = sectionField(i, layout->nameAt, 4);
    // Skips a name offset that, together with the wanted name, would run past the string table.
    if (nameOffset > names->size() || wanted.size() > names->size() - nameOffset) continue;
    if (std::memcmp(names->data() + nameOffset, wanted.data(), wanted.size()) != 0) continue;
    // The first section of the name is the one that counts.
    if (sectionField(i, layout->typeAt, 4) == kShtNobits) return std::nullopt;
    if (sectionField(i, layout->sizeAt, layout->addressWidth) < kFixedFileInfoSize) return std::nullopt;
    const auto record =
        ReadArray<kFixedFileInfoSize>(source, sectionField(i, layout->offsetAt, layout->addressWidth));
    if (!record) return std::nullopt;
    return FromFixedFileInfo(*record);
  }
  return std::nullopt;
}

}  // namespace

std::optional<FixedFileVersion> ReadFixedFileVersion(const ByteSource& image) {
  // The ELF attempt runs only when the PE attempt fails. Any other content fails both.
  if (auto version = ReadPeVersion(image)) return version;
  return ReadElfVersion(image);
}

std::optional<FixedFileVersion> ReadFixedFileVersion(std::span<const std::byte> image) {
  // The temporary source lives until the full expression ends, which covers the whole call.
  return ReadFixedFileVersion(MemoryByteSource(image));
}

std::string FormatFileVersion(const FixedFileVersion& version) {
  return std::to_string(version.mostSignificant >> 16) + "." + std::to_string(version.mostSignificant & 0xFFFF) +
         "." + std::to_string(version.leastSignificant >> 16) + "." +
         std::to_string(version.leastSignificant & 0xFFFF);
}

}  // namespace tavrion::sys
