// Ordering of version texts.
#pragma once

#include <string_view>

namespace tavrion::launcher {

// Negative, zero or positive as `a` sorts before, equal to or after `b`.
// Texts made only of dot-separated decimal numbers compare number by number
// (missing trailing parts count as 0); any other pair, the empty text
// included, compares as UTF-16 code units, a proper prefix sorting first.
int CompareVersionTexts(std::string_view a, std::string_view b);

// True when `server` sorts strictly after `local`: only then is an update offered.
inline bool IsNewerVersion(std::string_view server, std::string_view local) {
  return CompareVersionTexts(server, local) > 0;
}

}  // namespace tavrion::launcher
