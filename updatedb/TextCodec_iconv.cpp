// Code pages through iconv (glibc knows cp949, euc-kr, windows-1252 and the like).
#include <algorithm>
#include <cerrno>
#include <iconv.h>

#include "Error.h"
#include "Settings.h"
#include "TextCodecPlatform.h"

namespace tavrion::updatedb {

std::string DefaultEncoding() { return "UTF-8"; }

namespace detail {
namespace {

class Converter {
 public:
  Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of `in` as it can, appending to `out`; returns 0 when all
  // of it was converted, otherwise the errno that stopped it (EILSEQ, EINVAL).
  int Convert(std::string_view& in, std::string& out) {
    char buffer[4096];
    char* input = const_cast<char*>(in.data());
    std::size_t inputLeft = in.size();
    int error = 0;
    for (;;) {
      char* output = buffer;
      std::size_t outputLeft = sizeof buffer;
      const std::size_t result = iconv(cd_, &input, &inputLeft, &output, &outputLeft);
      out.append(buffer, static_cast<std::size_t>(output - buffer));
      if (result != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      error = errno;
      break;
    }
    in.remove_prefix(in.size() - inputLeft);
    if (error == 0) {
      // Stateful encodings end in their initial shift state.
      char* output = buffer;
      std::size_t outputLeft = sizeof buffer;
      iconv(cd_, nullptr, nullptr, &output, &outputLeft);
      out.append(buffer, static_cast<std::size_t>(output - buffer));
    }
    return error;
  }

  void Reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

class IconvCodePage final : public CodePage {
 public:
  explicit IconvCodePage(std::string encoding) : encoding_(std::move(encoding)) {}

  std::string Decode(std::string_view bytes) const override {
    Converter converter("UTF-8", encoding_);
    std::string text;
    text.reserve(bytes.size() * 3 / 2);
    while (converter.Convert(bytes, text) != 0) {
      // An invalid or cut-off sequence: replace its first byte and go on after it.
      text.append(kReplacement);
      bytes.remove_prefix(std::min<std::size_t>(1, bytes.size()));
      converter.Reset();
    }
    return text;
  }

  std::string Encode(std::string_view utf8) const override {
    Converter converter(encoding_, "UTF-8");
    std::string bytes;
    if (converter.Convert(utf8, bytes) != 0)
      throw Error("The text contains a character that the encoding " + encoding_ + " cannot represent.");
    return bytes;
  }

 private:
  std::string encoding_;
};

}  // namespace

std::unique_ptr<CodePage> CodePage::Open(const std::string& encoding) {
  if (encoding.empty() || !Converter("UTF-8", encoding).ok() || !Converter(encoding, "UTF-8").ok())
    throw Error("Unknown encoding \"" + encoding + "\".");
  return std::make_unique<IconvCodePage>(encoding);
}

}  // namespace detail
}  // namespace tavrion::updatedb
