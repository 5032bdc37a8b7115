// The platform's conversion for code pages other than UTF-8 (iconv on Linux,
// the Windows code page functions on Windows), behind TextCodec.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavrion::updatedb::detail {

class CodePage {
 public:
  // Throws Error when the platform does not know `encoding`.
  static std::unique_ptr<CodePage> Open(const std::string& encoding);
  virtual ~CodePage() = default;

  // Bytes to UTF-8; every byte that starts no valid character becomes U+FFFD.
  virtual std::string Decode(std::string_view bytes) const = 0;
  // Valid UTF-8 to bytes; throws Error when a character has no representation.
  virtual std::string Encode(std::string_view utf8) const = 0;
};

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace tavrion::updatedb::detail
