// The Windows code pages behind TextCodec: the names Firebird and iconv use
// reach the right Windows code page, and the default is the ANSI code page.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Error.h"
#include "Settings.h"
#include "TextCodec.h"
#include "WindowsTestSupport.h"

namespace tavrion::updatedb {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kHangul = "\xED\x95\x9C\xEA\xB8\x80";  // 한글

TEST(CodePage, KoreanNamesDecodeKoreanText) {
  for (const char* name : {"cp949", "CP949", "windows-949", "ms949", "uhc", "euc-kr", "EUC_KR", "euckr",
                           "ks_c_5601-1987"}) {
    SCOPED_TRACE(name);
    const TextCodec codec(name);
    EXPECT_EQ(codec.Decode("\xC7\xD1\xB1\xDB 1.0"), kHangul + " 1.0");
    EXPECT_EQ(codec.Decode("a\xFF" "b\xC7"), "a" + kReplacement + "b" + kReplacement);
    EXPECT_EQ(codec.Encode(kHangul), "\xC7\xD1\xB1\xDB");
  }
  EXPECT_EQ(TextCodec("cp949").Decode("\x81\x41"), "\xEA\xB0\x82") << "갂, beyond EUC-KR: the code page is 949";
}

TEST(CodePage, UnicodeAndOtherCodePagesByName) {
  const struct {
    const char* name;
    std::string bytes;
    std::string utf8;
  } cases[] = {
      {"cp65001", kHangul, kHangul},
      {"utf-8", "\xC3\xA9\xFF", "\xC3\xA9" + kReplacement},
      {"windows-1252", "caf\xE9", "caf\xC3\xA9"},
      {"iso-8859-1", "\xE9", "\xC3\xA9"},
      {"cp932", "\x82\xA0", "\xE3\x81\x82"},  // あ
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextCodec(c.name).Decode(c.bytes), c.utf8);
  }
  for (const char* unknown : {"cp99999", "windows-", "klingon", "iso-8859-99"})
    EXPECT_THROW(TextCodec{unknown}, Error) << unknown;
}

TEST(CodePage, DefaultIsTheAnsiCodePage) {
  EXPECT_EQ(DefaultEncoding(), "cp" + std::to_string(::GetACP()));
  EXPECT_NO_THROW(TextCodec{DefaultEncoding()});
  // Run once more as on a Korean desktop (see CMakeLists.txt).
  if (const char* expected = std::getenv("TAVRION_EXPECTED_ANSI_CODE_PAGE")) {
    ASSERT_EQ(std::to_string(::GetACP()), expected);
  }
  if (::GetACP() == 949) {
    EXPECT_EQ(TextCodec(DefaultEncoding()).Decode("\xC7\xD1\xB1\xDB"), kHangul);
  }
}

}  // namespace
}  // namespace tavrion::updatedb
