// Dates as the postcard handlers read, compare, count and write them.
//
// Dates come from requests and from seeded records, so they may lie far
// outside the years a twinapi::Instant can hold (1678 to 2261): a send date
// of 9999-12-31 or of a trillion Unix seconds must still compare and be
// refused, never wrap around. UTCInstant therefore keeps whole seconds and
// nanoseconds apart, and every calendar operation here works on it with
// 64-bit day counts.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/twinapi.hpp"

namespace vek {

// An instant in UTC: Unix seconds and the nanoseconds within that second.
struct UTCInstant {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 to 999'999'999

  friend auto operator<=>(const UTCInstant&, const UTCInstant&) = default;
};

UTCInstant FromInstant(twinapi::Instant t);

// The text forms a reader accepts. Every reader accepts an RFC 3339
// date-time ("Z" or a ±hh:mm offset), a date-time without a zone
// (YYYY-MM-DDTHH:MM:SS, read as UTC) and a calendar date alone (YYYY-MM-DD,
// midnight UTC); in every date-time form the seconds may carry a fraction of
// one to nine digits after ".". T, Z and the digits are exact: no lower-case
// t or z, no single-digit fields, no leap second.
struct DateForms {
  // Also a zone written as a signed four-digit offset without colon (+0530).
  bool compactOffset = false;
  // Also a space in place of the T, without a zone (2026-02-01 10:00:00).
  bool spaceSeparator = false;
};

// The text, which the caller has trimmed, read in one of the forms.
std::optional<UTCInstant> ParseDateText(std::string_view text, DateForms forms = {});

// Unix seconds, the second itself when the value comes from whole seconds.
UTCInstant FromUnixSeconds(int64_t sec);

// The instant plus whole days of 24 hours; the time of day is unchanged.
UTCInstant AddDays(UTCInstant t, int64_t days);
// The instant plus calendar months at the same time of day, the day
// carrying over into the next month when the month is short: 31 December
// plus two months is 3 March (2 March when February has 29 days).
UTCInstant AddMonths(UTCInstant t, int64_t months);

// Days since 1970-01-01 of the instant's UTC calendar date (negative
// before it).
int64_t DayNumber(UTCInstant t);

// 2026-02-01T00:00:00.001Z: milliseconds, truncated.
std::string FormatUTCTimestamp(UTCInstant t);
// 2026-02-01.
std::string FormatUTCDate(UTCInstant t);

}  // namespace vek
