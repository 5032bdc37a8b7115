#include "StartReport.h"

#include <array>
#include <utility>

namespace tavrion::fleet {
namespace {

constexpr std::array<std::pair<Outcome, std::string_view>, 5> kNames{{
    {Outcome::HandedOver, "handed-over"},
    {Outcome::Updated, "updated"},
    {Outcome::Installed, "installed"},
    {Outcome::Declined, "declined"},
    {Outcome::Failed, "failed"},
}};

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 where there is none.
std::size_t SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

// Characters that steer a terminal or the direction of text rather than show
// anything: the C1 controls (U+0080..U+009F), the line and paragraph
// separators and the bidirectional overrides and isolates (U+2028..U+202E,
// U+2066..U+2069), which could make one host name read as another.
bool Steering(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return byte(0) == 0xC2 && byte(1) < 0xA0;
  if (sequence.size() != 3 || byte(0) != 0xE2) return false;
  return (byte(1) == 0x80 && byte(2) >= 0xA8 && byte(2) <= 0xAE) || (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9);
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  for (const auto& [value, name] : kNames)
    if (value == outcome) return name;
  return "unknown";
}

std::optional<Outcome> OutcomeNamed(std::string_view name) {
  for (const auto& [value, known] : kNames)
    if (known == name) return value;
  return std::nullopt;
}

std::string BoundedText(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  // Back to the start of the sequence the cut falls into.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

StartReport Bounded(StartReport report) {
  report.hostName = BoundedText(report.hostName, kHostNameBytes);
  report.userName = BoundedText(report.userName, kUserNameBytes);
  report.folder = BoundedText(report.folder, kFolderBytes);
  report.launcherVersion = BoundedText(report.launcherVersion, kLauncherVersionBytes);
  report.versionBefore = BoundedText(report.versionBefore, kVersionBytes);
  report.versionAfter = BoundedText(report.versionAfter, kVersionBytes);
  report.message = BoundedText(report.message, kMessageBytes);
  return report;
}

std::string EscapedText(std::string_view text, std::size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  std::size_t i = 0;
  while (i < text.size() && i < maxBytes) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = SequenceLength(text.substr(i));
    const bool c1 = Steering(text.substr(i, length));
    if (length == 1 && c >= 0x20 && c != 0x7F && c != '\\') {
      shown += static_cast<char>(c);
    } else if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (length > 1 && !c1 && i + length <= maxBytes) {
      shown.append(text.substr(i, length));
      i += length;
      continue;
    } else if (length > 1 && !c1) {
      break;  // a character the bound would cut
    } else {
      const std::size_t count = c1 ? length : 1;
      for (std::size_t k = 0; k < count; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        shown += "\\x";
        shown += kHex[b >> 4];
        shown += kHex[b & 0xF];
      }
      i += count;
      continue;
    }
    ++i;
  }
  if (i < text.size()) shown += "…";
  return shown;
}

}  // namespace tavrion::fleet
