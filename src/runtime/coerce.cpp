#include "runtime/coerce.hpp"

#include <date/date.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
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

// Unix seconds of an RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS, an optional
// fraction of one or more digits, then "Z" or ±hh:mm. The layout is checked
// here, since the calendar parser alone takes single digits, signs and
// offsets such as +25:00; it then checks the calendar (no February 30th, no
// hour 24, no second 60) and does the arithmetic.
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
  std::string offset;
  if (rest == "Z") {
    offset = "+00:00";
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && IsDigits(rest.substr(1, 2)) &&
             rest[3] == ':' && IsDigits(rest.substr(4, 2)) && rest.substr(1, 2) <= "23" &&
             rest.substr(4, 2) <= "59") {
    offset = std::string(rest);
  } else {
    return std::nullopt;
  }
  std::istringstream in(std::string(s.substr(0, kShape.size())) + offset);
  date::sys_seconds t;
  in >> date::parse("%FT%T%Ez", t);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return t.time_since_epoch().count();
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
