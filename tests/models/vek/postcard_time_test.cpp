// Reading, counting and writing the dates of postcards.
#include "models/vek/postcard_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vek {
namespace {

// The parsed instant written back with milliseconds, or "-" when the text
// does not read.
std::string Read(const std::string& text, DateForms forms = {}) {
  // With the default forms neither extra form is on, so this is the strict reading. The text
  // written back is UTC with three decimals, so the effect of an offset shows.
  std::optional<UTCInstant> t = ParseDateText(text, forms);
  return t ? FormatUTCTimestamp(*t) : "-";
}

TEST(PostcardTime, FormsEveryReaderAccepts) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A text without an offset is taken as UTC and a bare date as midnight. Offsets are subtracted:
  // 01:00 at +05:30 is 19:30 the day before. Unix seconds are refused here, although cancelling a
  // postcard accepts them as a send date.
  const std::vector<Case> cases = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00.000Z"},
      {"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00.500Z"},
      {"2026-03-01T10:00:00.123456789Z", "2026-03-01T10:00:00.123Z"},
      {"2026-03-01T10:00:00.1234567891234Z", "2026-03-01T10:00:00.123Z"},
      {"2026-03-01T10:00:00+05:00", "2026-03-01T05:00:00.000Z"},
      {"2026-03-01T01:00:00+05:30", "2026-02-28T19:30:00.000Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00.000Z"},
      {"2026-03-01T10:00:00", "2026-03-01T10:00:00.000Z"},
      {"2026-03-01T10:00:00.25", "2026-03-01T10:00:00.250Z"},
      {"2026-03-01", "2026-03-01T00:00:00.000Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z"},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"0001-01-01", "0001-01-01T00:00:00.000Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z"},
      // Refused by every reader.
      {"", "-"},
      {"2026-03-01t10:00:00Z", "-"},
      {"2026-03-01T10:00:00z", "-"},
      {"2026-03-01T10:00:00+0500", "-"},
      {"2026-03-01 10:00:00", "-"},
      {"2026-3-01", "-"},
      {"2026-03-1", "-"},
      {"2026-02-29", "-"},
      {"2026-13-01", "-"},
      {"2026-03-01T24:00:00Z", "-"},
      {"2026-03-01T10:60:00Z", "-"},
      {"2026-03-01T10:00:60Z", "-"},
      {"2026-03-01T10:00:00.Z", "-"},
      {"2026-03-01T10:00Z", "-"},
      {"2026-03-01T10:00:00+24:00", "-"},
      {"2026-03-01T10:00:00 Z", "-"},
      {"2026-03-01X", "-"},
      {"1770000000", "-"},
      {"soon", "-"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Read(tc.text), tc.want) << tc.text;
}

TEST(PostcardTime, FormsOfStoredSendDates) {
  const DateForms stored{.compactOffset = true, .spaceSeparator = true};
  struct Case {
    std::string text;
    std::string want;
  };
  // The two options add forms and take none of these away: +05:00 still reads. The space separator
  // doesn't go with a trailing Z. For -0130, 10:00 becomes 11:30 in UTC.
  const std::vector<Case> cases = {
      {"2026-03-01T10:00:00.000+0500", "2026-03-01T05:00:00.000Z"},
      {"2026-03-01T10:00:00-0130", "2026-03-01T11:30:00.000Z"},
      {"2026-03-01T10:00:00+05:00", "2026-03-01T05:00:00.000Z"},
      {"2026-03-01 10:00:00", "2026-03-01T10:00:00.000Z"},
      {"2026-03-01 10:00:00.75", "2026-03-01T10:00:00.750Z"},
      {"2026-03-01", "2026-03-01T00:00:00.000Z"},
      {"2026-03-01 10:00:00Z", "-"},
      {"2026-03-01T10:00:00+050", "-"},
      {"2026-03-01T10:00:00+05:0", "-"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Read(tc.text, stored), tc.want) << tc.text;
}

TEST(PostcardTime, CalendarArithmetic) {
  // The optional is dereferenced unchecked, so the texts passed in must be readable.
  auto at = [](const std::string& text) { return *ParseDateText(text); };
  struct Case {
    std::string from;
    int64_t months;
    std::string want;
  };
  // A day the target month lacks runs over into the next month rather than being cut to the last
  // day. December 31 plus two months is February 31: three days past the 28th in 2026, so March 3,
  // but two past the 29th in 2028, so March 2. Going back follows the same rule.
  const std::vector<Case> cases = {
      {"2025-12-31T10:00:00.123Z", 2, "2026-03-03T10:00:00.123Z"},
      {"2027-12-31T10:00:00Z", 2, "2028-03-02T10:00:00.000Z"},
      {"2026-01-31T00:00:00Z", 1, "2026-03-03T00:00:00.000Z"},
      {"2026-02-01T00:00:00.001Z", 2, "2026-04-01T00:00:00.001Z"},
      {"2026-11-15T08:00:00Z", 2, "2027-01-15T08:00:00.000Z"},
      {"1969-12-31T23:00:00Z", 2, "1970-03-03T23:00:00.000Z"},
      {"2026-03-31T00:00:00Z", -1, "2026-03-03T00:00:00.000Z"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatUTCTimestamp(AddMonths(at(tc.from), tc.months)), tc.want) << tc.from;

  EXPECT_EQ(FormatUTCDate(AddDays(at("2026-12-25T23:59:59Z"), 7)), "2027-01-01");
  EXPECT_EQ(FormatUTCDate(AddDays(at("2028-02-22T00:00:00Z"), 7)), "2028-02-29");
  EXPECT_EQ(DayNumber(at("1970-01-01T23:59:59.999Z")), 0);
  // Days are rounded down, not toward zero; otherwise the days on both sides of the epoch would
  // share number 0.
  EXPECT_EQ(DayNumber(at("1969-12-31T23:59:59.999Z")), -1);
  EXPECT_EQ(DayNumber(FromUnixSeconds(86400)), 1);
  // Comparison works on nanoseconds, finer than the milliseconds written out.
  EXPECT_LT(at("2026-03-01T10:00:00.000000001Z"), at("2026-03-01T10:00:00.000000002Z"));
  // The fraction stays between 0 and 999,999,999 even before 1970, with the seconds rounded down
  // to make up for it.
  EXPECT_EQ(FromInstant(twinapi::Instant(std::chrono::nanoseconds(-1))), (UTCInstant{-1, 999'999'999}));
}

}  // namespace
}  // namespace vek
