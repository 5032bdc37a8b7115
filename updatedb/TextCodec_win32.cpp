// Code pages through the Windows conversion functions: encoding names as
// Firebird and iconv spell them map to Windows code page numbers.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "Error.h"
#include "Settings.h"
#include "TextCodecPlatform.h"
#include "win32_text.h"

namespace tavrion::updatedb {

// "cp949" on a Korean desktop; "cp65001" (UTF-8) where the system uses it.
std::string DefaultEncoding() { return "cp" + std::to_string(::GetACP()); }

namespace detail {
namespace {

// Lower case without '-', '_' and spaces: "EUC-KR", "euc_kr" and "euckr" are one name.
std::string Canonical(std::string_view name) {
  std::string canonical;
  for (const char c : name)
    if (c != '-' && c != '_' && c != ' ') canonical += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return canonical;
}

std::optional<UINT> Number(std::string_view digits) {
  UINT value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

std::optional<UINT> CodePageNumber(const std::string& encoding) {
  const std::string name = Canonical(encoding);
  // EUC-KR is a subset of cp949; Windows has it as a code page of its own
  // where its tables are installed.
  if (name == "euckr" || name == "ksc5601" || name == "ksc56011987")
    return ::IsValidCodePage(51949) ? 51949u : 949u;
  static constexpr struct {
    std::string_view name;
    UINT codePage;
  } kNamed[] = {
      {"uhc", 949},         {"ascii", 20127},    {"usascii", 20127}, {"latin1", 28591}, {"shiftjis", 932},
      {"sjis", 932},        {"gbk", 936},        {"gb2312", 936},    {"big5", 950},     {"koi8r", 20866},
      {"koi8u", 21866},     {"eucjp", 20932},    {"gb18030", 54936},
  };
  for (const auto& named : kNamed)
    if (name == named.name) return named.codePage;
  for (const std::string_view prefix : {"cp", "windows", "ibm", "ms"})
    if (name.starts_with(prefix)) return Number(std::string_view(name).substr(prefix.size()));
  if (name.starts_with("iso8859")) {
    const auto part = Number(std::string_view(name).substr(7));
    if (part && *part >= 1 && *part <= 15) return 28590 + *part;
  }
  return std::nullopt;
}

// Whether the code page is one of those that refuse the best-fit and
// default-character arguments of WideCharToMultiByte.
bool RefusesDefaultCharacter(UINT codePage) {
  return codePage == CP_UTF7 || codePage == CP_UTF8 || codePage == 54936 || codePage == 42 ||
         (codePage >= 50220 && codePage <= 50229) || (codePage >= 57002 && codePage <= 57011);
}

class WindowsCodePage final : public CodePage {
 public:
  WindowsCodePage(std::string encoding, UINT codePage, UINT maxCharacterSize)
      : encoding_(std::move(encoding)), codePage_(codePage), maxCharacterSize_(maxCharacterSize) {}

  std::string Decode(std::string_view bytes) const override {
    if (bytes.empty()) return {};
    if (const auto whole = Strict(bytes)) return sys::win32::Utf8FromWide(*whole);
    // Character by character: the longest valid sequence at each place, or
    // U+FFFD for the one byte that starts none.
    std::string text;
    while (!bytes.empty()) {
      std::size_t used = 0;
      for (std::size_t length = 1; length <= std::min<std::size_t>(maxCharacterSize_, bytes.size()); ++length) {
        if (const auto character = Strict(bytes.substr(0, length))) {
          text += sys::win32::Utf8FromWide(*character);
          used = length;
          break;
        }
      }
      if (used == 0) {
        text += kReplacement;
        used = 1;
      }
      bytes.remove_prefix(used);
    }
    return text;
  }

  std::string Encode(std::string_view utf8) const override {
    if (utf8.empty()) return {};
    const int wideLength =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (wideLength <= 0) throw Error("The text is not valid UTF-8.");
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          wideLength);

    const bool strictFlagsAllowed = !RefusesDefaultCharacter(codePage_);
    const DWORD flags = strictFlagsAllowed ? WC_NO_BEST_FIT_CHARS : WC_ERR_INVALID_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultOut = strictFlagsAllowed ? &usedDefault : nullptr;
    const int length = ::WideCharToMultiByte(codePage_, flags, wide.data(), wideLength, nullptr, 0, nullptr,
                                             usedDefaultOut);
    if (length <= 0 || usedDefault) throw Unrepresentable();
    std::string bytes(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(codePage_, flags, wide.data(), wideLength, bytes.data(), length, nullptr, usedDefaultOut);
    if (usedDefault) throw Unrepresentable();
    return bytes;
  }

 private:
  // The UTF-16 text of `bytes` when every byte of it belongs to a valid character.
  std::optional<std::wstring> Strict(std::string_view bytes) const {
    const int length = ::MultiByteToWideChar(codePage_, MB_ERR_INVALID_CHARS, bytes.data(),
                                             static_cast<int>(bytes.size()), nullptr, 0);
    if (length <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (::MultiByteToWideChar(codePage_, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                              wide.data(), length) != length)
      return std::nullopt;
    return wide;
  }

  Error Unrepresentable() const {
    return Error("The text contains a character that the encoding " + encoding_ + " cannot represent.");
  }

  std::string encoding_;
  UINT codePage_;
  UINT maxCharacterSize_;
};

}  // namespace

std::unique_ptr<CodePage> CodePage::Open(const std::string& encoding) {
  const auto codePage = CodePageNumber(encoding);
  CPINFO info{};
  if (!codePage || !::IsValidCodePage(*codePage) || !::GetCPInfo(*codePage, &info))
    throw Error("Unknown encoding \"" + encoding + "\".");
  return std::make_unique<WindowsCodePage>(encoding, *codePage, std::max<UINT>(info.MaxCharSize, 1));
}

}  // namespace detail
}  // namespace tavrion::updatedb
