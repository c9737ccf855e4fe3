/*
 * Feeds JSON text to ParseJSON and compares the result with a json::value built by hand or by
 * Boost's own parser; refusals and NumberAsDouble are checked too. MustParse is the entry for text
 * that has to be accepted. Where the exact characters matter, the parsed value goes on through
 * EncodeJSONLine, so those tests depend on the writer as well.
 */
#include "runtime/json/json.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/json/json_writer.hpp"

namespace tamsel {
namespace {

// A refusal is recorded without stopping the caller, which goes on with a null value, so one bad
// parse may also fail later expectations. The message quotes at most 80 characters because a
// caller may pass a document of over two megabytes.
json::value MustParse(std::string_view text) {
  Result<json::value> r = ParseJSON(text);
  EXPECT_TRUE(r.ok()) << text.substr(0, 80) << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : json::value();
}

// The 0 is the innermost value and adds no level: '[' with depth 2 gives [[0]], '{' with depth 2
// gives {"k":{"k":0}}.
std::string Nested(char open, std::size_t depth) {
  const std::string_view in = open == '[' ? "[" : "{\"k\":";
  const char close = open == '[' ? ']' : '}';
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += in;
  s += '0';
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JSONReader, DepthLimit) {
  for (char open : {'[', '{'}) {
    EXPECT_TRUE(ParseJSON(Nested(open, kMaxJSONDepth)).ok()) << open;
    EXPECT_FALSE(ParseJSON(Nested(open, kMaxJSONDepth + 1)).ok()) << open;
  }
}

TEST(JSONReader, RefusesWhatIsNotOneJSONDocument) {
  const char* cases[] = {
      "",
      " \n\t ",
      "{} x",
      "[1] [2]",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "// note\n1",
      "/* note */ 1",
      "{'a':1}",
      "[1",
      "{\"a\"",
      "nul",
      "01",
      "\"\\x\"",
      "\"a\nb\"",  // raw control character in a string
      "NaN",
      "1e400",  // no double can hold it
  };
  for (const char* text : cases) {
    Result<json::value> r = ParseJSON(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_FALSE(r.error().message().empty()) << text;
    // The message has to fit on one line even when the refused text holds a line feed itself, as
    // the string with a raw one between a and b does.
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << text;
  }
}

TEST(JSONReader, AcceptsSurroundingWhiteSpace) {
  EXPECT_EQ(MustParse(" \r\n\t{\"a\":[1,true,null]} \n"), json::parse(R"({"a":[1,true,null]})"));
}

TEST(JSONReader, NumbersKeepTheirKindAndValue) {
  struct Case {
    const char* text;
    json::value want;
  };
  // The kind follows the value: 9223372036854775807 is still int64, the next number up to
  // 18446744073709551615 is uint64, and one more becomes a double. -0 is read as a double because
  // an integer has no negative zero.
  const Case cases[] = {
      {"0", json::value(std::int64_t{0})},
      {"-42", json::value(std::int64_t{-42})},
      {"9223372036854775807", json::value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", json::value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", json::value(std::uint64_t{9223372036854775808ull})},
      {"12345678901234567890", json::value(std::uint64_t{12345678901234567890ull})},
      {"18446744073709551615", json::value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", json::value(18446744073709551616.0)},
      {"1.5", json::value(1.5)},
      {"-0.0", json::value(-0.0)},
      {"-0", json::value(-0.0)},
      {"1e2", json::value(100.0)},
      {"1e-400", json::value(0.0)},
      // Values whose nearest double is easy to miss by one bit.
      {"1.2659966449398573e+38", json::value(1.2659966449398573e+38)},
      {"5.409760742964738e+124", json::value(5.409760742964738e+124)},
      {"-1.6141610237995963e-68", json::value(-1.6141610237995963e-68)},
      {"2.2250738585072011e-308", json::value(2.2250738585072011e-308)},
      {"0.1000000000000000055511151231257827021181583404541015625", json::value(0.1)},
  };
  for (const Case& c : cases) {
    const json::value got = MustParse(c.text);
    // Boost calls an int64 and a uint64 equal when their values match, so the kind is compared
    // separately. Equality also takes -0.0 for 0.0; the write-back test below covers the sign of
    // zero.
    EXPECT_EQ(got.kind(), c.want.kind()) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(JSONReader, NumbersWriteBackAsRead) {
  // These texts are already in the writer's form, otherwise they could not come back unchanged.
  // 123456789012345680000 is too large for uint64, so it makes the trip as a double.
  for (const char* text : {"12345678901234567890", "-9223372036854775808", "1.2659966449398573e+38",
                           "0.1", "-2.5e-8", "123456789012345680000", "[1,2.5,-0]"}) {
    Result<std::string> out = EncodeJSONLine(MustParse(text));
    ASSERT_TRUE(out.ok()) << text;
    EXPECT_EQ(*out, std::string(text) + "\n");
  }
}

TEST(JSONReader, InvalidUTF8BecomesReplacementCharacter) {
  struct Case {
    std::string text;
    std::string want;  // the written-back document
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\"a\xFF" "b\"", "\"a" + fffd + "b\""},
      {"\"\x80\"", "\"" + fffd + "\""},
      {"\"\xE2\x82x\"", "\"" + fffd + fffd + "x\""},
      {"\"\xC0\xAF\"", "\"" + fffd + fffd + "\""},
      {"\"\xED\xA0\x80\"", "\"" + fffd + fffd + fffd + "\""},
      {"{\"k\xFE\":[\"\xF4\x90\x80\x80\"]}", "{\"k" + fffd + "\":[\"" + fffd + fffd + fffd + fffd + "\"]}"},
      // \u escapes of unpaired surrogates too; a proper pair is one code point.
      {R"(["\ud800x","a\udc00","\ud83d\ude00"])", "[\"" + fffd + "x\",\"a" + fffd + "\",\"\xF0\x9F\x98\x80\"]"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = EncodeJSONLine(MustParse(c.text));
    ASSERT_TRUE(out.ok()) << c.want;
    EXPECT_EQ(*out, c.want + "\n");
    json::error_code ec;
    json::parse(*out, ec);  // Boost's own reader refuses invalid UTF-8
    EXPECT_FALSE(ec) << c.want;
  }
}

TEST(JSONReader, LongStringsWithEscapesAndInvalidBytes) {
  // Long escaped strings reach the builder in several pieces.
  std::string text = "{\"";
  std::string key, value;
  // Each round adds 4 bytes of text that decode to 3, so the key ends up 9000 bytes long; in the
  // value 3 bytes decode to 4 and make 12000.
  for (int i = 0; i < 3000; ++i) {
    text += "\\n\xC3\xA9";
    key += "\n\xC3\xA9";
  }
  text += "\":\"";
  for (int i = 0; i < 3000; ++i) {
    text += "\\t\xFF";
    value += "\t\xEF\xBF\xBD";
  }
  text += "\"}";
  const json::value v = MustParse(text);
  ASSERT_TRUE(v.is_object());
  const json::object& o = v.get_object();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(std::string_view(o.begin()->key()), key);
  EXPECT_EQ(o.begin()->value(), json::value(value));
}

// A value that borrowed memory reused by the next parse would change, so first is compared after a
// large and a small parse have followed it.
TEST(JSONReader, ResultsOutliveLaterParses) {
  const json::value first = MustParse(R"({"a":["x",{"b":1.5}]})");
  std::string big = "[";
  for (int i = 0; i < 200000; ++i) big += "\"abcdefgh\",";
  big += "0]";
  const json::value second = MustParse(big);
  (void)MustParse("[1,2,3]");
  EXPECT_EQ(first, json::parse(R"({"a":["x",{"b":1.5}]})"));
  ASSERT_TRUE(second.is_array());
  EXPECT_EQ(second.get_array().size(), 200001u);
  EXPECT_EQ(second.get_array()[199999], json::value("abcdefgh"));
}

// The three number kinds convert; a string that looks like a number, a bool and null give no value
// instead of a guess.
TEST(JSONReader, NumberAsDouble) {
  struct Case {
    json::value v;
    std::optional<double> want;
  };
  const Case cases[] = {
      {json::value(std::int64_t{-3}), -3.0},
      {json::value(std::uint64_t{12345678901234567890ull}), 12345678901234567890.0},
      {json::value(2.5), 2.5},
      {json::value("2.5"), std::nullopt},
      {json::value(true), std::nullopt},
      {json::value(nullptr), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberAsDouble(c.v), c.want) << c.v.kind();
}

}  // namespace
}  // namespace tamsel
