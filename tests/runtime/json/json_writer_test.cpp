/*
 * Pins the writer's output byte for byte: key order, string escapes, number forms and the errors
 * for numbers JSON cannot hold. Write and Quoted each append to a fresh string and return it, so
 * the expected text is the whole output. The table of number forms is backed by a test that reads
 * random doubles back.
 */
#include "runtime/json/json_writer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace tamsel {
namespace {

// With default options keys come out sorted and <, > and & stay as they are. A failed status is
// recorded, but whatever was appended is still returned.
std::string Write(const json::value& v, JSONWriteOptions opts = {}) {
  std::string out;
  Status st = AppendJSON(out, v, opts);
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

std::string Quoted(std::string_view s, bool html = false) {
  std::string out;
  AppendJSONString(out, s, html);
  return out;
}

// Members are inserted in this (unsorted) order.
json::value UnsortedDocument() {
  // inner is placed both in an array and directly under a key, so an order applied at the top
  // level alone would show.
  json::object inner;
  inner["z"] = 1;
  inner["y"] = 2;
  json::object o;
  o["\xC3\xA9"] = 1;  // é
  o["a"] = json::array{inner};
  o["B"] = 3;
  o["aa"] = 4;
  o["_"] = 5;
  o[""] = 6;
  o["m"] = inner;
  return o;
}

// Bytes compare as unsigned: B (0x42), _ (0x5F), a (0x61), aa, m, then é, whose first byte 0xC3
// would come before B if char were taken as signed.
TEST(JSONWriter, SortsKeysByBytesAtEveryLevel) {
  EXPECT_EQ(Write(UnsortedDocument()),
            R"({"":6,"B":3,"_":5,"a":[{"y":2,"z":1}],"aa":4,"m":{"y":2,"z":1},"é":1})");
}

TEST(JSONWriter, StoredOrderAtEveryLevel) {
  EXPECT_EQ(Write(UnsortedDocument(), {.sortKeys = false}),
            R"({"é":1,"a":[{"z":1,"y":2}],"B":3,"aa":4,"_":5,"":6,"m":{"z":1,"y":2}})");
}

TEST(JSONWriter, SortsLargeObjects) {
  json::object o;
  // The keys 1099 down to 1000 all have four digits, so byte order and numeric order agree and the
  // expected text can be built by counting up.
  for (int i = 99; i >= 0; --i) o[std::to_string(1000 + i)] = i;
  const std::string out = Write(o);
  std::string expected = "{";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) expected += ',';
    expected += '"' + std::to_string(1000 + i) + "\":" + std::to_string(i);
  }
  expected += '}';
  EXPECT_EQ(out, expected);
}

TEST(JSONWriter, CompactScalarsAndContainers) {
  json::object o;
  o["a"] = json::array{nullptr, true, false, "x", json::object{}, json::array{}};
  o["b"] = json::value(nullptr);
  EXPECT_EQ(Write(o), R"({"a":[null,true,false,"x",{},[]],"b":null})");
}

TEST(JSONWriter, EncodeLineEndsWithOneLineFeed) {
  Result<std::string> r = EncodeJSONLine(json::array{1, "a"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "[1,\"a\"]\n");
}

TEST(JSONWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\b\f", R"(\u0008\u000c)"},
      {std::string("\0\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\x7f / '", "\x7f / '"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"(a\u2028b\u2029)"},
      {"\xE2\x80\xA7", "\xE2\x80\xA7"},  // the code point before U+2028
      // Every byte that starts no valid sequence becomes one \ufffd.
      {"\x80", R"(\ufffd)"},                               // lone continuation byte
      {"\xE2\x82x", R"(\ufffd\ufffdx)"},                    // truncated
      {"a\xF0\x9F\x98", R"(a\ufffd\ufffd\ufffd)"},          // truncated at the end
      {"\xC0\xAF", R"(\ufffd\ufffd)"},                      // overlong '/'
      {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},            // overlong '/'
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate U+D800
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},             // U+10FFFF itself
      {"\xF5\xFF", R"(\ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quoted(c.in), '"' + c.want + '"') << c.want;
    // No input here holds <, > or &, so the HTML option must change nothing; U+2028 and U+2029 are
    // escaped with it on or off.
    EXPECT_EQ(Quoted(c.in, true), '"' + c.want + '"') << c.want;
  }
}

TEST(JSONWriter, HTMLEscapingAppliesToValuesAndKeys) {
  EXPECT_EQ(Quoted("<a href=\"x\">&</a>", true), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");

  json::object o;
  o["<k>\x01"] = "&\xE2\x80\xA8";
  EXPECT_EQ(Write(o, {.escapeHTML = true}), R"({"\u003ck\u003e\u0001":"\u0026\u2028"})");
  // Without the option the HTML characters stay, while the control character and U+2028 are still
  // escaped.
  EXPECT_EQ(Write(o), R"({"<k>\u0001":"&\u2028"})");
}

TEST(JSONWriter, Numbers) {
  struct Case {
    json::value in;
    const char* want;
  };
  // Nonzero doubles of magnitude from 0.000001 up to just below 1e21 are written in plain digits,
  // others with an exponent: 9.999e-7 and 1e+21 lie just outside.
  const Case cases[] = {
      {json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {json::value(std::int64_t{0}), "0"},
      {json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {json::value(0.0), "0"},
      {json::value(-0.0), "-0"},
      {json::value(5.0), "5"},
      {json::value(1.5), "1.5"},
      {json::value(100.0), "100"},
      {json::value(0.1), "0.1"},
      {json::value(123.456), "123.456"},
      {json::value(-123.456), "-123.456"},
      {json::value(0.000001), "0.000001"},
      {json::value(0.0000012345), "0.0000012345"},
      {json::value(9.999e-7), "9.999e-7"},
      {json::value(1e-7), "1e-7"},
      {json::value(1.5e-7), "1.5e-7"},
      {json::value(-2.5e-8), "-2.5e-8"},
      {json::value(1e20), "100000000000000000000"},
      {json::value(1.2345678901234568e20), "123456789012345680000"},
      {json::value(9.999999999999999e20), "999999999999999900000"},
      {json::value(1e21), "1e+21"},
      {json::value(-1e21), "-1e+21"},
      {json::value(1.5e21), "1.5e+21"},
      {json::value(1e100), "1e+100"},
      {json::value(1.2345e300), "1.2345e+300"},
      {json::value(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {json::value(std::numeric_limits<double>::denorm_min()), "5e-324"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.in), c.want);
}

TEST(JSONWriter, DoublesReadBackExactly) {
  // The fixed seed gives the same bit patterns on each run. Random bits, unlike random values from
  // an interval, spread the doubles over the whole exponent range.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // A pattern whose exponent bits are all set is an infinity or a NaN, which the writer refuses;
    // about 1 in 2048 is skipped.
    if (!std::isfinite(d)) continue;
    std::string out;
    ASSERT_TRUE(AppendJSONDouble(out, d).ok());
    double back = 0;
    const auto r = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_TRUE(r.ec == std::errc() && r.ptr == out.data() + out.size()) << out;
    // Comparing bits rather than values keeps -0.0 apart from 0.0.
    EXPECT_EQ(std::memcmp(&back, &d, sizeof d), 0) << out;
  }
}

TEST(JSONWriter, NonFiniteNumbersAreErrors) {
  struct Case {
    double d;
    const char* message;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    json::object o;
    // The number sits two levels down, so the error has to travel up through the array and the
    // object before EncodeJSONLine returns it.
    o["a"] = json::array{1, c.d};
    Result<std::string> r = EncodeJSONLine(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tamsel
