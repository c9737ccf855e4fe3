#include "runtime/base/timefmt.hpp"

#include <date/date.h>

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

Result<Instant> ParseRFC3339(std::string_view text) {
  // A nanosecond instant holds the years 1677 to 2262; the reader would wrap
  // around outside them without a word, so those years are refused first.
  int year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
      return Error("parsing time " + std::string(text) + ": not RFC 3339");
    }
    year = year * 10 + (text[i] - '0');
  }
  if (year < 1678 || year > 2261) return Error("parsing time " + std::string(text) + ": out of range");
  std::istringstream in{std::string(text)};
  date::sys_time<std::chrono::nanoseconds> t;
  in >> date::parse("%FT%T%Ez", t);
  if (in.fail()) {
    in.clear();
    in.str(std::string(text));
    in >> date::parse("%FT%TZ", t);
  }
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) {
    return Error("parsing time " + std::string(text) + ": not RFC 3339");
  }
  return Instant(t);
}

}  // namespace tamsel
