#include "runtime/json/coerce.hpp"

#include <date/date.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace tamsel {

namespace {

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();

// A double truncated toward zero, when the result fits in 64 bits. 2^63 is
// exactly representable, and every double below it truncates into range.
std::optional<int64_t> TruncatedInt64(double d) {
  if (std::isnan(d)) return std::nullopt;
  const double t = std::trunc(d);
  if (t < -0x1p63 || t >= 0x1p63) return std::nullopt;
  return static_cast<int64_t>(t);
}

int64_t SaturatedInt64(double d) {
  if (std::isnan(d)) return 0;
  if (auto n = TruncatedInt64(d)) return *n;
  return d < 0 ? kMinInt64 : kMaxInt64;
}

// The number as a 64-bit integer, truncated toward zero; nullopt when it
// does not fit. `saturate` clamps such a number to the range instead.
std::optional<int64_t> NumberInt64(const json::value& v, bool saturate) {
  switch (v.kind()) {
    case json::kind::int64:
      return v.get_int64();
    case json::kind::uint64:
      if (v.get_uint64() <= static_cast<uint64_t>(kMaxInt64)) return static_cast<int64_t>(v.get_uint64());
      if (saturate) return kMaxInt64;
      return std::nullopt;
    case json::kind::double_:
      if (saturate) return SaturatedInt64(v.get_double());
      return TruncatedInt64(v.get_double());
    default:
      return std::nullopt;
  }
}

// Drops one leading "+"; false when what follows is empty or another sign,
// which no number allows.
bool StripPlus(std::string_view& s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return false;
  }
  return !s.empty();
}

// The whole text as a base-10 signed 64-bit integer: an optional sign, then
// digits only.
std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  if (!StripPlus(s)) return std::nullopt;
  int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// The whole text as a decimal floating-point number (an optional sign;
// exponents, "inf" and "nan" included).
std::optional<double> ParseDecimalDouble(std::string_view s) {
  if (!StripPlus(s)) return std::nullopt;
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A number too large or too small to hold, which from_chars leaves
    // unset; strtod says which (the process keeps the "C" locale).
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// The two digits at `at` as a number; the caller has checked they are digits.
int TwoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// Unix seconds of an RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional
// fraction of one or more digits, then "Z" or ±hh:mm (hh to 23, mm to 59).
// The calendar is checked (no February 30th, no hour 24, no second 60). Read
// by hand rather than through a stream: listings read one per record.
std::optional<int64_t> RFC3339UnixSeconds(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !IsDigits(s.substr(i, 1)) : s[i] != kShape[i]) return std::nullopt;
  }
  std::string_view rest = s.substr(kShape.size());
  if (!rest.empty() && rest.front() == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);  // whole seconds are wanted; the fraction goes
  }
  int64_t offsetSeconds = 0;
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !IsDigits(rest.substr(1, 2)) || rest[3] != ':' ||
        !IsDigits(rest.substr(4, 2))) {
      return std::nullopt;
    }
    const int hours = TwoDigits(rest, 1);
    const int minutes = TwoDigits(rest, 4);
    if (hours > 23 || minutes > 59) return std::nullopt;
    offsetSeconds = (rest[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  }
  const int year = TwoDigits(s, 0) * 100 + TwoDigits(s, 2);
  const date::year_month_day day{date::year{year}, date::month{static_cast<unsigned>(TwoDigits(s, 5))},
                                 date::day{static_cast<unsigned>(TwoDigits(s, 8))}};
  const int hour = TwoDigits(s, 11);
  const int minute = TwoDigits(s, 14);
  const int second = TwoDigits(s, 17);
  if (!day.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t days = date::sys_days(day).time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
}

}  // namespace

int64_t AsInt64(const json::value& v) {
  if (auto n = NumberInt64(v, /*saturate=*/true)) return *n;
  const json::string* text = v.if_string();
  if (text == nullptr) return 0;
  const std::string_view s(*text);
  if (auto n = ParseDecimalInt64(s)) return *n;
  if (auto d = ParseDecimalDouble(s)) return SaturatedInt64(*d);
  return 0;
}

int64_t AsInt64(const json::value* v) { return v == nullptr ? 0 : AsInt64(*v); }

std::optional<int64_t> ParseUnixSeconds(const json::value& v) {
  if (v.is_number()) return NumberInt64(v, /*saturate=*/false);
  const json::string* text = v.if_string();
  if (text == nullptr || text->empty()) return std::nullopt;
  const std::string_view s(*text);
  if (auto t = RFC3339UnixSeconds(s)) return t;
  return ParseDecimalInt64(s);
}

std::optional<int64_t> ParseUnixSeconds(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  return ParseUnixSeconds(*v);
}

std::string AsString(const json::value& v) {
  if (const json::string* s = v.if_string()) return std::string(*s);
  return {};
}

std::string AsString(const json::value* v) { return v == nullptr ? std::string() : AsString(*v); }

json::object CopyRecord(const Record& record) { return record == nullptr ? json::object() : *record; }

}  // namespace tamsel
