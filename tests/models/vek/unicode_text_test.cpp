// Unicode case mapping, folding and white space of the mail model.
#include "models/vek/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vek {
namespace {

TEST(UnicodeText, CaseTablesAreLoaded) { ASSERT_TRUE(UnicodeCaseAvailable()); }

TEST(UnicodeText, UpperAndLowerBySimpleCaseMapping) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  };
  const Case cases[] = {
      {"main st", "MAIN ST", "main st"},
      {"café", "CAFÉ", "café"},
      {"straße", "STRAßE", "straße"},  // no one-code-point upper case for ß
      {"ÿ", "Ÿ", "ÿ"},                  // two bytes up to U+0178
      {"αβγ ς", "ΑΒΓ Σ", "αβγ ς"},
      {"Москва", "МОСКВА", "москва"},
      {"ǆ", "Ǆ", "ǆ"},
      {"ﬀ", "ﬀ", "ﬀ"},  // the ligature has only a full (multi-letter) upper case
      {"𐐨", "𐐀", "𐐨"},  // outside the basic plane
      {"KELVIN K", "KELVIN K", "kelvin k"},
      {"1-2 #3", "1-2 #3", "1-2 #3"},
      {"a\xff" "b\xc3", "A\xff" "B\xc3", "a\xff" "b\xc3"},  // invalid bytes pass through
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUpperUnicode(c.text), c.upper) << c.text;
    EXPECT_EQ(ToLowerUnicode(c.text), c.lower) << c.text;
  }
}

TEST(UnicodeText, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"adr_000000000000100F", "ADR_000000000000100f", true},
      {"ΣΑΣ", "σας", true},
      {"ſ", "S", true},
      {"K", "k", true},      // Kelvin sign
      {"ẞ", "ß", true},
      {"é", "É", true},
      {"ß", "ss", false},    // simple folding maps one code point to one
      {"İ", "i", false},     // Turkish letters fold only to themselves
      {"ı", "I", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldUnicode(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(UnicodeText, TrimAndCollapseUnicodeWhiteSpace) {
  EXPECT_EQ(TrimUnicodeSpace(" \t\r\n x y \v\f"), "x y");
  EXPECT_EQ(TrimUnicodeSpace("\u00a0\u3000x\u2003\u205f\u0085"), "x");
  EXPECT_EQ(TrimUnicodeSpace("\u200bx"), "\u200bx");  // zero width space is no white space
  EXPECT_EQ(TrimUnicodeSpace("\u3000\u3000"), "");
  EXPECT_EQ(TrimUnicodeSpace("é"), "é");
  EXPECT_EQ(TrimUnicodeSpace("\xc2"), "\xc2");  // a truncated sequence is no space
  EXPECT_EQ(CollapseUnicodeSpace("  742 \t EVERGREEN\u00a0\u00a0ST  "), "742 EVERGREEN ST");
  EXPECT_EQ(CollapseUnicodeSpace("a\u2028b"), "a b");
}

}  // namespace
}  // namespace vek
