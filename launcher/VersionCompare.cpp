/*
 * Orders version texts. When both are dot-separated decimal numbers, they compare part by part by
 * numeric value, with no limit on the number of digits. Any other pair compares by the UTF-16 code
 * units of its UTF-8 text, so the order matches a UTF-16 string comparison.
 */
#include "VersionCompare.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrion::launcher {
namespace {

// Decimal numbers joined by single dots: "1", "1.2", "1.1.9.0".
bool IsDottedDecimal(std::string_view text) {
  // Rejects the empty text and any empty part: '.1', '1.' and '1..2' are not dotted decimals.
  if (text.empty()) return false;
  bool partHasDigit = false;
  for (char c : text) {
    if (c == '.') {
      if (!partHasDigit) return false;
      partHasDigit = false;
    } else if (c >= '0' && c <= '9') {
      partHasDigit = true;
    } else {
      return false;
    }
  }
  return partHasDigit;
}

std::string_view NextPart(std::string_view& rest) {
  const auto dot = rest.find('.');
  std::string_view part = rest.substr(0, dot);
  // Without a dot the whole rest is the part and rest becomes empty, which ends the loop in
  // CompareDottedDecimal once both sides are used up.
  rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  return part;
}

// Compares decimal digit strings by value, however long they are.
int CompareDecimal(std::string_view a, std::string_view b) {
  // Leading zeros are dropped, so the longer remaining digit string is the larger. '007' against
  // '10' compares '7' with '10' and gives -1, while '0' and '000' both become empty and are equal.
  const auto stripZeros = [](std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
  };
  a = stripZeros(a);
  b = stripZeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int byDigits = a.compare(b);
  return byDigits < 0 ? -1 : (byDigits > 0 ? 1 : 0);
}

int CompareDottedDecimal(std::string_view a, std::string_view b) {
  // For example, '1.10' sorts after '1.9' since 10 > 9, and '1.2' and '1.2.0' are equal.
  while (!a.empty() || !b.empty()) {
    // A missing trailing part reads as the empty digit string, that is 0.
    const int byPart = CompareDecimal(NextPart(a), NextPart(b));
    if (byPart != 0) return byPart;
  }
  return 0;
}

// UTF-8 to UTF-16 code units; a malformed sequence becomes U+FFFD, as the
// database text decoder does.
std::vector<char16_t> ToUtf16(std::string_view text) {
  std::vector<char16_t> units;
  units.reserve(text.size());
  std::size_t i = 0;
  const auto byteAt = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  while (i < text.size()) {
    const std::uint8_t lead = byteAt(i);
    std::size_t length = 0;
    std::uint32_t codePoint = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    }
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const std::uint8_t next = byteAt(i + k);
      valid = (next & 0xC0) == 0x80;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    valid = valid && codePoint >= minimum && codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
    if (!valid) {
      units.push_back(u'\uFFFD');
      // Only the lead byte is consumed, so each byte of a broken sequence yields its own U+FFFD.
      // Overlong forms such as C0 80, and encoded surrogates, fail the range check above.
      ++i;
      continue;
    }
    if (codePoint >= 0x10000) {
      // Above U+FFFF a surrogate pair is written: U+1F600 minus 0x10000 is 0xF600, giving D83D and
      // DE00.
      codePoint -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(codePoint));
    }
    i += length;
  }
  return units;
}

int CompareCodeUnits(std::string_view a, std::string_view b) {
  const auto unitsA = ToUtf16(a);
  const auto unitsB = ToUtf16(b);
  const auto order = std::lexicographical_compare_three_way(unitsA.begin(), unitsA.end(), unitsB.begin(),
                                                            unitsB.end());
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

int CompareVersionTexts(std::string_view a, std::string_view b) {
  // Mixed pairs fall back to code units: '1.2a' against '1.10' compares '2' with '1' at the third
  // unit and sorts after.
  if (IsDottedDecimal(a) && IsDottedDecimal(b)) return CompareDottedDecimal(a, b);
  return CompareCodeUnits(a, b);
}

}  // namespace tavrion::launcher
