#include "VersionCompare.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrion::launcher {
namespace {

struct VersionPair {
  const char* a;
  const char* b;
  int expected;  // sign of CompareVersionTexts(a, b)
};

int Sign(int value) { return (value > 0) - (value < 0); }

class VersionCompareTest : public ::testing::TestWithParam<VersionPair> {};

TEST_P(VersionCompareTest, OrdersBothWaysRound) {
  const VersionPair& pair = GetParam();
  EXPECT_EQ(Sign(CompareVersionTexts(pair.a, pair.b)), pair.expected) << '"' << pair.a << "\" vs \"" << pair.b << '"';
  EXPECT_EQ(Sign(CompareVersionTexts(pair.b, pair.a)), -pair.expected) << '"' << pair.b << "\" vs \"" << pair.a << '"';
  EXPECT_EQ(IsNewerVersion(pair.a, pair.b), pair.expected > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, VersionCompareTest,
    ::testing::Values(
        // Numbers compare as numbers, part by part.
        VersionPair{"1.1.10.0", "1.1.9.0", 1}, VersionPair{"1.1.9.1", "1.1.9.0", 1},
        VersionPair{"2.0.0.0", "1.99.99.99", 1}, VersionPair{"1.1.9.0", "1.1.9.0", 0},
        VersionPair{"0.0.0.0", "0.0.0.0", 0},
        // Missing trailing parts count as 0; leading zeros do not count.
        VersionPair{"1.1", "1.1.0.0", 0}, VersionPair{"1.1.0.1", "1.1", 1}, VersionPair{"01.002.3.0", "1.2.3", 0},
        // Numbers beyond any machine word still compare by value.
        VersionPair{"1.99999999999999999999999", "1.99999999999999999999998", 1},
        VersionPair{"1.100000000000000000000", "1.99999999999999999999", 1},
        // The empty text compares as text: it sorts before anything else.
        VersionPair{"", "", 0}, VersionPair{"1.0.0.0", "", 1}, VersionPair{"a", "", 1},
        // Any text that is not dotted numbers compares code unit by code unit.
        VersionPair{"1.1.10.0a", "1.1.9.0", -1}, VersionPair{"1.1.9.0-beta", "1.1.9.0", 1},
        VersionPair{"1..0", "1.0", -1}, VersionPair{"1.0.", "1.0", 1}, VersionPair{"v2", "v10", 1},
        VersionPair{"버전2", "버전10", 1}, VersionPair{"release", "release", 0},
        // UTF-16 order, not code point order: a surrogate pair sorts below U+FF21.
        VersionPair{"\xEF\xBC\xA1", "\xF0\x9F\x98\x80", 1}),
    // A stable name for each pair: the default one prints the pointers' bytes,
    // which differ from run to run and would not match what was discovered.
    [](const ::testing::TestParamInfo<VersionPair>& info) { return "Pair" + std::to_string(info.index); });

}  // namespace
}  // namespace tavrion::launcher
