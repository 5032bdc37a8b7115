// Bytes that look random (xorshift64*), the same for a seed on every
// platform: content no chunk of another seed's bytes matches by chance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrion::test {

inline std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& b : bytes) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    b = static_cast<char>((x * 0x2545f4914f6cdd1dULL) >> 56);
  }
  return bytes;
}

}  // namespace tavrion::test
