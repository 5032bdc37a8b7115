/*
 * Checks one file name against a series of refusals in a fixed order and returns the first reason
 * that applies; a helper recognises Windows device names by their stem.
 */
#include "FileName.h"

#include <array>

namespace tavrion::updatedb {
namespace {

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// Windows opens these as devices whatever the extension, and ignores spaces
// before it ("NUL.txt", "nul .log").
bool IsWindowsDeviceName(std::string_view name) {
  // With no dot, find gives npos and substr keeps the whole name, so "com1" and "com1.txt" both
  // give the stem "COM1".
  std::string stem = UpperAscii(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  for (auto device : kPlain)
    if (stem == device) return true;
  // Exactly one digit from 1 to 9 must follow, so "COM0" and "COM10" are not refused here.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> WhyFileNameRefused(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name == "." || name == "..") return "the name refers to a folder";
  if (name.find_first_of("/\\") != std::string_view::npos) return "the name has a folder part";
  if (name.find(':') != std::string_view::npos) return "the name holds a drive or stream colon";
  // Unsigned, so bytes from 0x80 up, as in UTF-8 names, are not taken as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return "the name holds a control character";
  if (IsWindowsDeviceName(name)) return "the name is a Windows device name";
  if (name.starts_with(".tavrion-")) return "the name is reserved for the launcher's own files";
  return std::nullopt;
}

}  // namespace tavrion::updatedb
