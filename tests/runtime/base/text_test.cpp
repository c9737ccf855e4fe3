#include "runtime/base/text.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// Trimming is shared by credentials, content types, host lists, console
// scopes and seed bodies; bytes that are not UTF-8 must never be taken for
// space, nor hide the space next to them.
TEST(Text, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string ascii;
    std::string unicode;
  };
  const Case cases[] = {
      {" \t\n\r\v\fk \t", "k", "k"},
      {"", "", ""},
      {" \t ", "", ""},
      {"\u00a0k\u3000", "\u00a0k\u3000", "k"},
      {"\xff \u2003", "\xff \u2003", "\xff"},
      {"\u2003\xe2\x80", "\u2003\xe2\x80", "\xe2\x80"},        // a cut sequence is no space
      {"k\xe0\u2003", "k\xe0\u2003", "k\xe0"},                 // nor does it swallow the space after it
      {"\xed\xa0\x80 k", "\xed\xa0\x80 k", "\xed\xa0\x80 k"},  // an encoded surrogate is no character
      {"a b", "a b", "a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << Quote(c.in);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << Quote(c.in);
  }
}

}  // namespace
}  // namespace tamsel
