#include "runtime/base/timefmt.hpp"

#include <date/date.h>

#include <optional>
#include <sstream>

namespace tamsel {

std::string FormatRFC3339Nano(Instant t) {
  using namespace std::chrono;
  const auto day = floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<nanoseconds> tod{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  long long frac = tod.subseconds().count();
  if (frac != 0) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    std::string_view d(digits, 9);
    while (!d.empty() && d.back() == '0') d.remove_suffix(1);
    out += '.';
    out += d;
  }
  out += 'Z';
  return out;
}

namespace {

Error NotRFC3339(std::string_view text) { return Error("parsing time " + std::string(text) + ": not RFC 3339"); }

// The year in the first four characters, when they are digits.
std::optional<int> LeadingYear(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  return year;
}

// Whether date's reader can read the text without using a value it never
// set or overflowing one it did. Once it has begun the time of day it
// converts the seconds to nanoseconds even when it never came to read them,
// and before it checks that they are below 60; once it has taken a "-" for
// the offset's sign it negates the offset even when no hours follow. A text
// on which it would do any of that is refused before it is read. The steps
// are the reader's own: after the year's four digits (checked by the
// caller) a "-", one or two digits, "-", one or two digits and "T"; then
// one or two digits, ":", one or two digits, ":", and the seconds, up to
// twelve characters of digits and one decimal point, at least one; then the
// offset.
bool ReaderSetsItsFields(std::string_view text) {
  size_t at = 4;
  const auto isDigit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  const auto digits = [&](size_t most) {
    size_t n = 0;
    while (n < most && isDigit(at)) {
      ++at;
      ++n;
    }
    return n > 0;
  };
  const auto literal = [&](char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  if (!(literal('-') && digits(2) && literal('-') && digits(2) && literal('T'))) return true;
  if (!(digits(2) && literal(':') && digits(2) && literal(':'))) return false;
  size_t n = 0;
  bool point = false;
  uint64_t whole = 0;
  for (; n < 12 && at < text.size(); ++n, ++at) {
    if (text[at] == '.' && !point) {
      point = true;
    } else if (!isDigit(at)) {
      break;
    } else if (!point) {
      whole = whole * 10 + static_cast<uint64_t>(text[at] - '0');
    }
  }
  // Seconds that do not fit in nanoseconds overflow as the reader converts
  // them, before it finds them past 59.
  if (n == 0 || whole >= 1'000'000'000) return false;
  return at >= text.size() || text[at] != '-' || isDigit(at + 1);
}

// The stamp through date's reader, for a year an Instant holds with room for
// any offset; nothing when the text is not in the form.
std::optional<Instant> ReadInRange(std::string_view text) {
  if (!ReaderSetsItsFields(text)) return std::nullopt;
  std::istringstream in{std::string(text)};
  date::sys_time<std::chrono::nanoseconds> t;
  in >> date::parse("%FT%T%Ez", t);
  if (in.fail()) {
    in.clear();
    in.str(std::string(text));
    in >> date::parse("%FT%TZ", t);
  }
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return Instant(t);
}

}  // namespace

Result<Instant> ParseRFC3339(std::string_view text) {
  // A nanosecond instant holds the years 1677 to 2262; the reader would wrap
  // around outside them without a word, so those years are refused first.
  const std::optional<int> year = LeadingYear(text);
  if (!year) return NotRFC3339(text);
  if (*year < 1678 || *year > 2261) return Error("parsing time " + std::string(text) + ": out of range");
  const std::optional<Instant> t = ReadInRange(text);
  if (!t) return NotRFC3339(text);
  return *t;
}

Result<RFC3339Stamp> ReadRFC3339(std::string_view text) {
  const std::optional<int> year = LeadingYear(text);
  if (!year) return NotRFC3339(text);
  // The Gregorian calendar repeats every 400 years, 146097 days: the text is
  // read at the year of the same place in the cycle between 1800 and 2199,
  // where an Instant holds it, and moved back by whole cycles.
  const int stand = 1800 + ((*year - 1800) % 400 + 400) % 400;
  std::string shifted(text);
  shifted.replace(0, 4, std::to_string(stand));
  const std::optional<Instant> t = ReadInRange(shifted);
  if (!t) return NotRFC3339(text);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(*t);
  constexpr int64_t kCycleSeconds = int64_t{146097} * 86400;
  return RFC3339Stamp{seconds.time_since_epoch().count() + (*year - stand) / 400 * kCycleSeconds,
                      (*t - seconds).count()};
}

}  // namespace tamsel
