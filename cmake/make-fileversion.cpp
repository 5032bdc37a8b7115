// Writes the 52-byte fixed file version record that a Linux build of the main
// program carries in its ".fileversion" section: make-fileversion 1.2.3.4 OUT
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  unsigned part[4] = {};
  if (argc != 3 || std::sscanf(argv[1], "%u.%u.%u.%u", &part[0], &part[1], &part[2], &part[3]) != 4) {
    std::fprintf(stderr, "usage: make-fileversion MAJOR.MINOR.PATCH.BUILD OUTPUT\n");
    return 2;
  }
  const std::uint32_t ms = (part[0] << 16) | (part[1] & 0xFFFF);
  const std::uint32_t ls = (part[2] << 16) | (part[3] & 0xFFFF);
  // signature, struct version, file version ms/ls, product version ms/ls,
  // flags mask, flags, OS (VOS_NT_WINDOWS32), type (VFT_APP), subtype, date ms/ls
  const std::array<std::uint32_t, 13> fields{0xFEEF04BD, 0x00010000, ms, ls, ms, ls, 0x3F, 0, 0x00040004, 1, 0, 0, 0};
  std::ofstream out(argv[2], std::ios::binary);
  for (std::uint32_t field : fields)
    for (int byte = 0; byte < 4; ++byte) out.put(static_cast<char>((field >> (8 * byte)) & 0xFF));
  return out ? 0 : 1;
}
