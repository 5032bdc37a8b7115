#include <filesystem>
#include <string>
#include <string_view>

#include "system.h"

namespace tavrion::sys {

namespace {

// Upper-cases a-z only: the rule must not depend on the locale or touch
// letters outside ASCII, so "QUELLIX.EXE" matches "quellix.exe" but "Ä" never matches "ä".
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

std::string_view LastPathComponent(std::string_view path) {
  // '/' everywhere, and the platform's own separator where it differs ('\' on Windows).
  const char separators[] = {'/', static_cast<char>(std::filesystem::path::preferred_separator), '\0'};
  const auto cut = path.find_last_of(separators);
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool ProcessNameMatches(std::string_view reportedExecutableName, std::string_view name) {
  return EqualIgnoringAsciiCase(LastPathComponent(reportedExecutableName), name) ||
         EqualIgnoringAsciiCase(reportedExecutableName, name);
}

}  // namespace tavrion::sys
