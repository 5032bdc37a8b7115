/*
 * Checks the error-text helpers. WithClosingPeriod appends a period only when the message's last
 * byte sorts above '.'. FailureKindName gives the exception's fully qualified class name.
 * ApplicationErrorText builds an "Exception … in module … at …" line followed by the message, with
 * the same period rule and CRLF line ends.
 */
#include "ErrorText.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Error.h"

namespace tavrion::launcher {
namespace {

TEST(ErrorText, ClosesTheMessageWithAPeriodOnlyAfterCharactersAboveIt) {
  // Traced: '/' (0x2F) and '?' (0x3F) are above '.' (0x2E), so those messages gain a period. '"',
  // '!', ')' and '\n' are below it, so they gain none. The Korean text ends in a UTF-8 byte of
  // 0x80 or more, which counts as above, so it gains one. An empty message stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"Connection refused", "Connection refused."},
      {"Already closed.", "Already closed."},
      {"Is it there?", "Is it there?."},  // '?' sorts above '.'
      {"Cannot open \"x\"", "Cannot open \"x\""},
      {"Stopped!", "Stopped!"},
      {"(see above)", "(see above)"},
      {"a/", "a/."},
      {"연결할 수 없습니다", "연결할 수 없습니다."},
      {"line one\n", "line one\n"},
      {"", ""},
  };
  // The message is streamed with each failure so the failing case can be seen.
  for (const auto& [message, shown] : cases) EXPECT_EQ(WithClosingPeriod(message), shown) << message;
}

TEST(ErrorText, NamesTheFailureByItsClass) {
  EXPECT_EQ(FailureKindName(updatedb::Error("x")), "tavrion::updatedb::Error");
  EXPECT_EQ(FailureKindName(std::runtime_error("x")), "std::runtime_error");
}

TEST(ErrorText, ApplicationErrorFollowsTheLastResortFormat) {
  // Only a fixed pointer value is needed; it prints as 0x4a3f10, without leading zeros.
  const void* address = reinterpret_cast<const void*>(0x4a3f10);
  EXPECT_EQ(ApplicationErrorText("tavrion::updatedb::Error", "tavrion", address, "Unable to complete network request"),
            "Exception tavrion::updatedb::Error in module tavrion at 0x4a3f10.\r\n"
            "Unable to complete network request.\r\n");
  // A message that already ends in a period gets no second one; anything else gets one.
  EXPECT_EQ(ApplicationErrorText("E", "m", address, "Done."), "Exception E in module m at 0x4a3f10.\r\nDone.\r\n");
  // '?' sorts above '.', so "Why?" still gets a period.
  EXPECT_EQ(ApplicationErrorText("E", "m", address, "Why?"), "Exception E in module m at 0x4a3f10.\r\nWhy?.\r\n");
}

}  // namespace
}  // namespace tavrion::launcher
