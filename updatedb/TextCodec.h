// Conversion between the database's 8-bit text and UTF-8.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tavrion::updatedb {

class TextCodec {
 public:
  // `encoding` is a code page name such as "UTF-8", "cp949", "euc-kr",
  // "windows-1252". Throws Error when the name is unknown.
  explicit TextCodec(const std::string& encoding);
  ~TextCodec();
  TextCodec(TextCodec&&) noexcept;
  TextCodec& operator=(TextCodec&&) noexcept;

  // Database bytes to UTF-8; bytes invalid in the encoding become U+FFFD.
  std::string Decode(std::string_view bytes) const;
  // UTF-8 to database bytes; throws Error when the text cannot be represented.
  std::string Encode(std::string_view utf8) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrion::updatedb
