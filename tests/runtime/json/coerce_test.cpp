// Conversions of decoded JSON values and the record helpers.
#include "runtime/json/coerce.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "runtime/json/json_writer.hpp"

namespace tamsel {
namespace {

// Numbers outside these two bounds saturate rather than wrap: 18446744073709551615 and 1e300 both
// read as kMax, -1e300 as kMin.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::string Text(const json::value& v) {
  std::string out;
  // Only a label for a failing case: a value that cannot encode shows what
  // was written of it.
  (void)AppendJSON(out, v);
  return out;
}

// Runs the text through the real parser, so a case gets the number kind that decoded input would
// have. A failed parse is recorded without stopping the test, and the case goes on with JSON null.
json::value Parsed(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::value();
}

TEST(Coerce, AsInt64) {
  // Fractions are cut toward zero, so -3.5 gives -3 whether it comes as a number or as text. Text
  // must be a number from end to end, with at most one sign and no spaces; other text, and every
  // bool, array or object here, gives 0.
  const std::pair<json::value, int64_t> cases[] = {
      {nullptr, 0},
      {12, 12},
      {-7, -7},
      {12.9, 12},
      {-3.5, -3},
      {Parsed("12.0"), 12},  // integers and doubles read alike
      {Parsed("9223372036854775807"), kMax},
      {Parsed("18446744073709551615"), kMax},
      {1e300, kMax},
      {-1e300, kMin},
      {"12", 12},
      {"+12", 12},
      {"-12", -12},
      {"12.9", 12},
      {"-3.5", -3},
      {"1e3", 1000},
      {".5", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},  // past the integers: a float, saturated
      {"-1e999", kMin},
      {"1e-999", 0},
      {"nan", 0},
      {"inf", kMax},
      {"abc", 0},
      {"", 0},
      {" 12", 0},
      {"12 ", 0},
      {"+-12", 0},
      {"++12", 0},
      {"0x10", 0},
      {true, 0},
      {json::array{1}, 0},
      {json::object{{"a", 1}}, 0},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(AsInt64(value), want) << Text(value);
  }
  EXPECT_EQ(AsInt64(static_cast<const json::value*>(nullptr)), 0);
}

TEST(Coerce, ParseUnixSeconds) {
  // Unlike AsInt64, a value that cannot be read gives nullopt, since 0 is itself a valid time, and
  // numbers out of range are refused rather than saturated. An offset is subtracted to reach UTC:
  // 01:30 at +01:30 is midnight. Before 1970 the two forms part: half a second before the epoch as
  // a date rounds down to -1, while the number -1.5 is cut toward zero, also to -1.
  const std::pair<json::value, std::optional<int64_t>> cases[] = {
      {"2026-02-01T00:00:00Z", 1769904000},
      {"1769904000", 1769904000},
      {"2026-02-01T01:30:00+01:30", 1769904000},
      {"2026-01-31T22:00:00-02:00", 1769904000},
      {"2026-02-01T00:00:00.999999999Z", 1769904000},  // the fraction is dropped
      {"1969-12-31T23:59:59.5Z", -1},                  // so earlier times round down
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"-5", -5},
      {"+5", 5},
      {1769904000, 1769904000},
      {1769904000.9, 1769904000},
      {-1.5, -1},
      {Parsed("18446744073709551615"), std::nullopt},
      {1e300, std::nullopt},
      {"2026-02-01", std::nullopt},
      {"2026-02-01T00:00:00", std::nullopt},
      {"2026-02-01 00:00:00Z", std::nullopt},
      {"2026-02-01T00:00:00z", std::nullopt},
      {"2026-02-01T00:00:00.Z", std::nullopt},
      {"2026-2-01T00:00:00Z", std::nullopt},
      {"+2026-02-01T00:00:00Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-02-01T24:00:00Z", std::nullopt},
      {"2026-02-01T23:59:60Z", std::nullopt},
      {"2026-02-01T00:00:00+24:00", std::nullopt},
      {"2026-02-01T00:00:00+01", std::nullopt},
      {"2026-02-01T00:00:00+0100", std::nullopt},
      {"12.5", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {true, std::nullopt},
      {json::array{}, std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ParseUnixSeconds(value), want) << Text(value);
  }
  EXPECT_EQ(ParseUnixSeconds(static_cast<const json::value*>(nullptr)), std::nullopt);
}

TEST(Coerce, AsStringAndCopyRecord) {
  // Only a JSON string yields text: the number 5 gives an empty string, not "5".
  EXPECT_EQ(AsString(json::value("adr_1")), "adr_1");
  EXPECT_EQ(AsString(json::value(5)), "");
  EXPECT_EQ(AsString(json::value(nullptr)), "");
  EXPECT_EQ(AsString(static_cast<const json::value*>(nullptr)), "");

  // The nested object matters here: a copy that shared it would pass the top-level edit but let
  // the change of name reach the stored record.
  Record stored = MakeRecord({{"id", "psc_1"}, {"to", json::object{{"name", "Ann"}}}});
  json::object copy = CopyRecord(stored);
  copy["status"] = "canceled";
  copy["to"].as_object()["name"] = "Bo";
  EXPECT_EQ(*stored, (json::object{{"id", "psc_1"}, {"to", json::object{{"name", "Ann"}}}}));
  EXPECT_TRUE(CopyRecord(nullptr).empty());
}

}  // namespace
}  // namespace tamsel
