/*
 * Checks small text, time, token and file name helpers against fixed expected values. Text is held
 * as UTF-8 but measured and ordered in UTF-16 code units, and times are microseconds since 1970 in
 * UTC. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "app/base/text.h"
#include "app/base/time.h"
#include "app/platform/path_guards.h"
#include "app/platform/token.h"

#include <vector>

namespace hvl {
namespace {

TEST(Text, CountsAndOrdersByUtf16CodeUnits) {
  EXPECT_EQ(text::utf16Length("abc"), 3u);
  EXPECT_EQ(text::utf16Length("é"), 1u);
  // Code points above U+FFFF take a surrogate pair, so this one counts as two units although it is
  // four bytes in UTF-8.
  EXPECT_EQ(text::utf16Length("🌱"), 2u);
  EXPECT_LT(text::compareUtf16("Z", "a"), 0);
  EXPECT_LT(text::compareUtf16("photos", "plants"), 0);
  // In UTF-16 the seedling starts with the surrogate 0xD83C, which sorts below U+E000 on the
  // right. Comparing UTF-8 bytes would reverse the result, since 0xF0 is above 0xEE.
  EXPECT_LT(text::compareUtf16("🌱", "\xee\x80\x80"), 0);
  EXPECT_LT(text::compareUtf16("ab", "abc"), 0);
  EXPECT_EQ(text::compareUtf16("🌱", "🌱"), 0);
}

TEST(Text, LowerCasesUnicodeAndTrimsUnicodeSpace) {
  // A capital sigma becomes ς at the end of a word and σ elsewhere, so lowering each character
  // without its context would fail here.
  EXPECT_EQ(text::lower("ÄPFEL Straße ΣΑΣ"), "äpfel straße σας");
  EXPECT_EQ(text::asciiLower("ÄB"), "Äb");
  EXPECT_EQ(text::trim("  \t\n x y \r\n"), "x y");
  // The bytes are a no-break space (U+00A0) in front and an ideographic space (U+3000) behind.
  EXPECT_EQ(text::trim("\xc2\xa0value\xe3\x80\x80"), "value");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_TRUE(text::isValidUtf8("Äpfel 🌱"));
  EXPECT_FALSE(text::isValidUtf8("\xc3"));
  EXPECT_FALSE(text::isValidUtf8("\xed\xa0\x80"));  // a lone surrogate
}

TEST(Time, ParsesIsoTextsToMicroseconds) {
  EXPECT_EQ(parseIso8601("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parseIso8601("2026-12-18T18:33:20.123456Z"), 1797618800123456LL);
  // The offset is subtracted, giving 18:33:20 UTC, and the fraction .5 counts as 500,000
  // microseconds.
  EXPECT_EQ(parseIso8601("2026-12-18T20:33:20.5+02:00"), 1797618800500000LL);
  EXPECT_FALSE(parseIso8601("2026-13-01T00:00:00Z"));
  EXPECT_FALSE(parseIso8601("yesterday"));
  // Whole milliseconds print three fraction digits; a remainder below a millisecond brings all
  // six.
  EXPECT_EQ(formatIso8601Utc(1797618800123000LL), "2026-12-18T18:33:20.123Z");
  EXPECT_EQ(formatIso8601Utc(1797618800123456LL), "2026-12-18T18:33:20.123456Z");
}

TEST(Time, RefusesImpossibleDatesTimesAndOffsets) {
  struct Case {
    const char* text;
    bool readable;
  };
  // 2000 is a leap year because 400 divides it, while 1900 is not. Offsets need a colon, hours up
  // to 23 and minutes up to 59.
  const Case cases[] = {
      {"2024-02-29T00:00:00Z", true},       {"2000-02-29T00:00:00Z", true},       {"2025-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},      {"2026-02-30T00:00:00Z", false},      {"2025-04-31T00:00:00Z", false},
      {"2025-06-31T00:00:00Z", false},      {"2025-12-31T23:59:59Z", true},       {"2025-01-32T00:00:00Z", false},
      {"2025-00-10T00:00:00Z", false},      {"2025-01-00T00:00:00Z", false},      {"2025-01-01T24:00:00Z", false},
      {"2025-01-01T25:00:00Z", false},      {"2025-01-01T12:60:00Z", false},      {"2025-01-01T12:00:60Z", false},
      {"2025-01-01T12:00:00+99:99", false}, {"2025-01-01T12:00:00-00:75", false}, {"2025-01-01T12:00:00+24:00", false},
      {"2025-01-01T12:00:00+0160", false},  {"2025-01-01T12:00:00+23:59", true},  {"2025-01-01T12:00:00-12:30", true},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIso8601(c.text).has_value(), c.readable) << c.text;
  // Noon at -12:30 is 00:30 UTC on the following day, which crosses the leap day into March.
  EXPECT_EQ(parseIso8601("2024-02-29T12:00:00-12:30"), parseIso8601("2024-03-01T00:30:00Z"));
}

TEST(Token, ThirtyTwoLowercaseHexCharacters) {
  std::string previous;
  for (int i = 0; i < 200; ++i) {
    std::string token = newToken();
    ASSERT_EQ(token.size(), 32u);
    for (char c : token) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
    EXPECT_NE(token, previous);
    previous = token;
  }
}

TEST(SafeFileName, AcceptsOnlyPlainAsciiNames) {
  for (const std::string& good : std::vector<std::string>{"photo_1.jpg", ".x", std::string(255, 'a'), "A-b.c"})
    EXPECT_TRUE(isSafeFileName(good)) << good;
  // A leading dot is accepted above, but a trailing dot or space is refused, and 256 characters is
  // one past the longest accepted name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "...", "name.", "name ", "a b", "a/b", "a\\b",
                                                         "C:x", "café.jpg", std::string(256, 'a')})
    EXPECT_FALSE(isSafeFileName(bad)) << bad;
}

}  // namespace
}  // namespace hvl
