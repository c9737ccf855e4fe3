// List cursors and paging.
#include "runtime/world/cursor.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(Cursor, Encoding) {
  EXPECT_EQ(cursorSum("abc"), "1a47e90b");
  EXPECT_EQ(encodeCursor("abc"), "YWJj.1a47e90b");
  // An empty key still gives a non-empty cursor, so it stays distinct from "", which Page takes as
  // no cursor at all.
  EXPECT_EQ(encodeCursor(""), ".811c9dc5");
  EXPECT_EQ(cursorSum("a"), "e40c292c");  // leading zeros kept: eight digits always
  // The explicit length keeps the zero byte, which a plain literal would end at.
  EXPECT_EQ(cursorSum(std::string_view("\0", 1)), "050c5d1f");
  // The URL alphabet, no padding; keys holding "." and any bytes round-trip.
  const std::string keys[] = {"", "a", "ab", "abc", "a.b.c", std::string("\xFB\xFF\x00\x3E", 4), "2026-01-01|adr_1"};
  for (const auto& key : keys) {
    const std::string cursor = encodeCursor(key);
    // The encoding alphabet has no ".", so the last one is the separator even for the key "a.b.c".
    const std::string encoded = cursor.substr(0, cursor.rfind('.'));
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos) << cursor;
    EXPECT_EQ(decodeCursor(cursor), key) << cursor;
  }
  // Bytes FB FF split into the six-bit values 62, 63 and 60, so both characters that differ from
  // the standard alphabet appear.
  EXPECT_EQ(encodeCursor(std::string("\xFB\xFF", 2)).substr(0, 3), "-_8");
}

TEST(Cursor, RefusesMalformedCursors) {
  // Real checksums for the refused cases below, so that those fail for their encoding and not for
  // a wrong sum.
  const std::string ab = cursorSum("ab");
  const std::string odd = cursorSum(std::string("\xFB\xFF", 2));
  ASSERT_EQ(decodeCursor("YWI." + ab), "ab");
  ASSERT_EQ(decodeCursor("-_8." + odd), std::string("\xFB\xFF", 2));
  const std::string refused[] = {
      "YWJj.1A47E90B",   // upper-case checksum
      "YWJj.1a47e90c",   // changed last digit
      "YWJj1a47e90b",    // no "."
      "YWJj",
      "YWI=." + ab,      // "=" padding
      "+/8." + odd,      // the standard alphabet
      "YWJjZ.1a47e90b",  // impossible length
      "YW Jj.1a47e90b",
      "YWJj.1a47e90b ",
      "YWJj.",
      ".",
  };
  for (const auto& cursor : refused) EXPECT_EQ(decodeCursor(cursor), std::nullopt) << cursor;
}

std::string Self(const std::string& s) { return s; }

TEST(Cursor, PagesWalkTheSortedItems) {
  const std::vector<std::string> items = {"a", "b", "c", "d"};
  // An empty cursor starts at the first item.
  auto first = Page(items, Self, 2, "");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.items, (std::vector<std::string>{"a", "b"}));
  // The cursor holds the last key handed out, not the first key to come; the next page starts
  // strictly after it.
  EXPECT_EQ(first.next, encodeCursor("b"));

  auto second = Page(items, Self, 2, first.next);
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.items, (std::vector<std::string>{"c", "d"}));  // fills the limit: no cursor
  EXPECT_EQ(second.next, "");

  struct Case {
    std::string after;
    int64_t limit;
    std::vector<std::string> want;
    std::string next;
  };
  // A limit of zero or less means no limit. Resuming compares keys, so "bb" continues at "c"
  // though no such item exists.
  const Case cases[] = {
      {encodeCursor("bb"), 2, {"c", "d"}, ""},  // a key that is no item
      {encodeCursor(""), 3, {"a", "b", "c"}, encodeCursor("c")},
      {encodeCursor("d"), 2, {}, ""},  // past every item: empty, not an error
      {encodeCursor("zzz"), 2, {}, ""},
      {"", 0, {"a", "b", "c", "d"}, ""},
      {"", -1, {"a", "b", "c", "d"}, ""},
      {encodeCursor("a"), 0, {"b", "c", "d"}, ""},
      {"", 5, {"a", "b", "c", "d"}, ""},
      {"", 1, {"a"}, encodeCursor("a")},
  };
  for (const auto& c : cases) {
    auto page = Page(items, Self, c.limit, c.after);
    EXPECT_TRUE(page.ok) << c.after;
    EXPECT_EQ(page.items, c.want) << c.after << " " << c.limit;
    EXPECT_EQ(page.next, c.next) << c.after << " " << c.limit;
  }

  // A malformed cursor fails the whole page instead of restarting from the first item.
  auto bad = Page(items, Self, 2, "YWJj.1A47E90B");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.items.empty());
  EXPECT_EQ(bad.next, "");
  // A well-formed cursor over an empty list is no error.
  EXPECT_TRUE(Page(std::vector<std::string>{}, Self, 2, encodeCursor("a")).ok);
}

TEST(Cursor, PagingSkipsEqualKeysAndSearchesInLogarithmicProbes) {
  struct Item {
    std::string key;
    int n;
  };
  std::vector<Item> items;
  // Items 0 to 511 share "k0" and 512 to 1023 share "k1", so n tells which item a page starts
  // with.
  for (int i = 0; i < 1024; ++i) items.push_back({i < 512 ? "k0" : "k1", i});
  int calls = 0;
  auto key = [&](const Item& item) {
    ++calls;
    return item.key;
  };
  // The page starts past all 512 items equal to the cursor's key. A scan from the front would read
  // 513 keys to get there.
  auto page = Page(items, key, 3, encodeCursor("k0"));
  ASSERT_EQ(page.items.size(), 3u);
  EXPECT_EQ(page.items.front().n, 512);
  // Ten probes for 1024 items, give or take one, and one for the cursor.
  EXPECT_LE(calls, 12);
}

}  // namespace
}  // namespace tamsel
