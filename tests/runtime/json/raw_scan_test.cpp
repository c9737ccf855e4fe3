#include "runtime/json/raw_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json/json.hpp"

namespace tamsel {
namespace {

TEST(RawScan, JSONSpaceIsTheFourCharacters) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    EXPECT_EQ(IsJSONSpace(ch), ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') << c;
  }
  EXPECT_EQ(SkipJSONSpace(" \t\r\n x", 0), 5u);
  EXPECT_EQ(SkipJSONSpace("\f\vx", 0), 0u);
  EXPECT_EQ(SkipJSONSpace("   ", 1), 3u);
  EXPECT_EQ(SkipJSONSpace("", 0), 0u);
}

TEST(RawScan, ValueEnds) {
  struct Case {
    std::string_view text;
    std::size_t start;
    std::size_t end;
  };
  const Case cases[] = {
      {R"("abc",1)", 0, 5},
      {R"("a\"b" x)", 0, 6},          // an escaped quote does not close
      {R"("a\\" x)", 0, 5},           // an escaped backslash does not escape the quote
      {R"("a\\\"" x)", 0, 7},
      {R"("unclosed)", 0, 9},         // to the end of the text
      {R"("ends in \)", 0, 10},       // a trailing backslash stays inside
      {R"({"a":[1,{"b":"}]"}]} ,)", 0, 20},  // brackets inside strings do not count
      {R"([[],{}] x)", 0, 7},
      {R"({"a":1] x)", 0, 7},         // any closing bracket closes
      {R"({"a":[1)", 0, 7},           // an unclosed container runs to the end
      {R"({})", 0, 2},
      {"1.50,", 0, 4},                // numbers as written
      {"-0 ", 0, 2},
      {"1e+5}", 0, 4},
      {"true]", 0, 4},
      {"null\n", 0, 4},
      {"false", 0, 5},
      {R"({"k": 12 })", 6, 8},       // from an inner position
      {"abc", 3, 3},                  // at the end
      {"abc", 7, 3},                  // past the end
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONValueEnd(c.text, c.start), c.end) << c.text << " from " << c.start;
  }
  EXPECT_EQ(JSONStringEnd(R"(x"ab"y)", 1), 5u);
}

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

Members Scan(std::string_view text) {
  Members out;
  for (const RawJSONMember& m : RawJSONMembers(text)) out.emplace_back(m.key, m.value);
  return out;
}

TEST(RawScan, MembersOfAcceptedObjects) {
  struct Case {
    std::string_view text;
    Members members;
  };
  const Case cases[] = {
      {"{}", {}},
      {" \n{ \t}\r\n", {}},
      {R"({"a":1})", {{R"("a")", "1"}}},
      {R"(  { "a" : 1.50 , "b" :"x" }  )", {{R"("a")", "1.50"}, {R"("b")", R"("x")"}}},
      {R"({"a":1,"a":2})", {{R"("a")", "1"}, {R"("a")", "2"}}},  // repeats kept, in order
      {R"({"k\"ey":"v,}"})", {{R"("k\"ey")", R"("v,}")"}}},
      {R"({"\u0041":null})", {{R"("\u0041")", "null"}}},  // keys as written
      {R"({"o":{"p":[1,2,{"q":"]"}]},"n":-1e-3})",
       {{R"("o")", R"({"p":[1,2,{"q":"]"}]})"}, {R"("n")", "-1e-3"}}},
      {R"({"t":true,"f":false,"z":[]})", {{R"("t")", "true"}, {R"("f")", "false"}, {R"("z")", "[]"}}},
      {"{\"e\":\"\xff\"}", {{R"("e")", "\"\xff\""}}},  // bytes the reader repairs stay as written
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ParseJSON(c.text).ok()) << c.text;
    EXPECT_EQ(Scan(c.text), c.members) << c.text;
  }
}

TEST(RawScan, ElementsOfAcceptedArrays) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> elements;
  };
  const Case cases[] = {
      {"[]", {}},
      {" [ \n ] ", {}},
      {"[1]", {"1"}},
      {R"([ 1.50 , "a,]" ,{"b":[2]}, null,[ ] ])", {"1.50", R"("a,]")", R"({"b":[2]})", "null", "[ ]"}},
      {R"([{"at_ms":0},{"at_ms":1}])", {R"({"at_ms":0})", R"({"at_ms":1})"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ParseJSON(c.text).ok()) << c.text;
    EXPECT_EQ(RawJSONElements(c.text), c.elements) << c.text;
  }
}

// Text the reader refuses gives something, and never a view outside the text.
TEST(RawScan, OtherTextStaysInside) {
  const std::string_view texts[] = {"",       "{",          "[",        R"({"a")",     R"({"a":)",
                                    R"({"a" 1})", R"({"a":1 "b":2})", "[1 2]", R"({"a":"x)", "[,]",
                                    "x",      R"({,"a":1})", R"([1,,2])", R"({"a":1,})"};
  for (std::string_view text : texts) {
    for (const RawJSONMember& m : RawJSONMembers(text)) {
      EXPECT_GE(m.key.data(), text.data()) << text;
      EXPECT_LE(m.value.data() + m.value.size(), text.data() + text.size()) << text;
    }
    for (std::string_view e : RawJSONElements(text)) {
      EXPECT_GE(e.data(), text.data()) << text;
      EXPECT_LE(e.data() + e.size(), text.data() + text.size()) << text;
    }
  }
}

}  // namespace
}  // namespace tamsel
