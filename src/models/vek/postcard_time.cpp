/*
 * Converts between UTCInstant, calendar dates and text on 64-bit counts. Parsed text becomes a day
 * number through DaysFromCivil and then seconds since 1970; formatting goes back through DayNumber
 * and CivilFromDays. AddMonths makes the round trip, while AddDays stays in seconds. Counts that
 * may be negative are divided by FloorDiv, so a time before 1970 keeps its own day and a time of
 * day from 0 to 86399.
 */
#include "models/vek/postcard_time.hpp"

#include <chrono>
#include <cstdio>

namespace vek {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Floor division and its remainder, for negative times.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

struct CivilDate {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's algorithms, on 64-bit counts).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years run from March here, so January and February count with the year before and a leap day
  // comes last.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Five months from March make 153 days; for 1 April this gives (153 + 2) / 5 = 31 days after 1
  // March.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days separate 0000-03-01 from 1970-01-01, which therefore comes out as 0.
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes leap days out before dividing by 365. On an era's last day this is (146096 - 100 + 4 -
  // 1) / 365 = 399; without the last term it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n ASCII digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

UTCInstant FromInstant(twinapi::Instant t) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t sec = FloorDiv(ns, 1'000'000'000);
  // For -1 ns, sec is -1 and nsec 999'999'999; with nsec never negative, comparing sec and then
  // nsec follows time order.
  return UTCInstant{sec, static_cast<int32_t>(ns - sec * 1'000'000'000)};
}

UTCInstant FromUnixSeconds(int64_t sec) { return UTCInstant{sec, 0}; }

std::optional<UTCInstant> ParseDateText(std::string_view s, DateForms forms) {
  int year = 0, month = 0, day = 0;
  // The size test comes before s[4] and s[7] are read, so a short text is refused without indexing
  // past its end.
  if (!Digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day)) {
    return std::nullopt;
  }
  // The month is checked first because DaysInMonth indexes its table with it.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  const int64_t days = DaysFromCivil(year, month, day);
  if (s.size() == 10) return UTCInstant{days * kSecondsPerDay, 0};

  const bool spaced = s[10] == ' ';
  if (s[10] != 'T' && !(spaced && forms.spaceSeparator)) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (!Digits(s, 11, 2, hour) || s.size() < 19 || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit counts 100'000'000 ns, so ".25" gives 200'000'000 + 50'000'000.
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  int64_t offset = 0;  // seconds east of UTC
  const std::string_view zone = s.substr(pos);
  if (zone.empty()) {
    // no zone: UTC
  } else if (spaced) {
    // After a space separator no zone is accepted, not even Z.
    return std::nullopt;
  } else if (zone == "Z") {
    // UTC
  } else if (zone[0] == '+' || zone[0] == '-') {
    int oh = 0, om = 0;
    const bool colon = zone.size() == 6 && zone[3] == ':' && Digits(zone, 1, 2, oh) && Digits(zone, 4, 2, om);
    const bool compact =
        forms.compactOffset && zone.size() == 5 && Digits(zone, 1, 2, oh) && Digits(zone, 3, 2, om);
    if (!colon && !compact) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Subtracting the offset may cross midnight: 00:30 at +05:30 is 1800 - 19800 = -18000 seconds,
  // 19:00 the day before.
  return UTCInstant{days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset, nsec};
}

UTCInstant AddDays(UTCInstant t, int64_t days) { return UTCInstant{t.sec + days * kSecondsPerDay, t.nsec}; }

UTCInstant AddMonths(UTCInstant t, int64_t months) {
  const int64_t dayNumber = DayNumber(t);
  const int64_t timeOfDay = t.sec - dayNumber * kSecondsPerDay;
  const CivilDate date = CivilFromDays(dayNumber);
  // A single month count carries across years: January 2026 is 24312, and one month less, 24311,
  // splits into year 2025 and month 11 + 1 = 12.
  const int64_t monthIndex = date.year * 12 + (date.month - 1) + months;
  const int64_t year = FloorDiv(monthIndex, 12);
  const int month = static_cast<int>(monthIndex - year * 12) + 1;
  // The first of the target month plus the day's offset: a day past the
  // month's end carries into the next month.
  const int64_t newDay = DaysFromCivil(year, month, 1) + (date.day - 1);
  return UTCInstant{newDay * kSecondsPerDay + timeOfDay, t.nsec};
}

int64_t DayNumber(UTCInstant t) { return FloorDiv(t.sec, kSecondsPerDay); }

std::string FormatUTCTimestamp(UTCInstant t) {
  const int64_t dayNumber = DayNumber(t);
  const int64_t timeOfDay = t.sec - dayNumber * kSecondsPerDay;
  const CivilDate d = CivilFromDays(dayNumber);
  char buf[80];
  // A 64-bit count of seconds gives years of at most 12 digits, so the text fits buf and n is its
  // full length.
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                              static_cast<long long>(d.year), d.month, d.day, static_cast<int>(timeOfDay / 3600),
                              static_cast<int>(timeOfDay / 60 % 60), static_cast<int>(timeOfDay % 60),
                              static_cast<int>(t.nsec / 1'000'000));
  return std::string(buf, static_cast<size_t>(n));
}

std::string FormatUTCDate(UTCInstant t) {
  const CivilDate d = CivilFromDays(DayNumber(t));
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace vek
