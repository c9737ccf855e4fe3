/*
 * Shared helpers for request handlers: they draw ids, turn instants into UTC text, build and send
 * error replies, and check or look up address parts. A handler calls the key check first and stops
 * if it fails. Failures leave as one JSON error shape, while lists get an envelope of their own.
 * The id sequence and the registers live in the request context, so nothing mutable is kept here.
 */
#include "models/vek/mail.hpp"

#include <chrono>
#include <cstdio>

namespace vek {

std::string FormatId(std::string_view prefix, int64_t seq) {
  // Sixteen hex digits hold any 64-bit value, plus the terminator, so nothing is cut off: 255
  // gives 00000000000000ff.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(seq));
  std::string out(prefix);
  out += digits;
  return out;
}

// Draws numbers until one gives an id not taken in the register. A skipped number is used up, and
// the id is not reserved here: the caller has to store its record under it.
std::string NextFreeId(twinapi::Ctx& c, std::string_view sequence, std::string_view prefix, std::string_view reg) {
  for (;;) {
    std::string id = FormatId(prefix, c.NextSeq(sequence));
    if (!c.Store->IdTaken(reg, id)) return id;
  }
}

namespace {

struct CivilTime {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::milliseconds> time;
};

CivilTime Civil(twinapi::Instant t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: -1 ms falls
  // on 1969-12-31 at 23:59:59.999.
  const auto day = floor<days>(ms);
  return CivilTime{year_month_day{day}, hh_mm_ss<milliseconds>{ms - day}};
}

}  // namespace

std::string FormatTimestamp(twinapi::Instant t) {
  const CivilTime c = Civil(t);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                              static_cast<int>(c.date.year()), static_cast<unsigned>(c.date.month()),
                              static_cast<unsigned>(c.date.day()), static_cast<int>(c.time.hours().count()),
                              static_cast<int>(c.time.minutes().count()), static_cast<int>(c.time.seconds().count()),
                              static_cast<int>(c.time.subseconds().count()));
  return std::string(buf, static_cast<size_t>(n));
}

std::string FormatDate(twinapi::Instant t) {
  const CivilTime c = Civil(t);
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(c.date.year()),
                              static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()));
  return std::string(buf, static_cast<size_t>(n));
}

twinapi::json::value ErrorEnvelope(int status, std::string_view code, std::string_view message) {
  return twinapi::json::object{
      {"error", twinapi::json::object{{"code", code}, {"message", message}, {"status_code", status}}}};
}

void WriteError(twinapi::Ctx& c, int status, std::string_view code, std::string_view message) {
  c.JSON(status, ErrorEnvelope(status, code, message));
}

std::string UnauthorizedSignUpMessage() {
  return "Your API key is not valid. Please sign up on " + std::string(kPublicSiteDomain) +
         " to get a valid api key.";
}

// On false the 401 reply has already been written, so the caller must return without writing
// another.
bool RequireAPIKey(twinapi::Ctx& c, std::string_view message) {
  if (c.APIKey()) return true;
  WriteError(c, kStatusUnauthorized, kCodeUnauthorized, message);
  return false;
}

const twinapi::ReplyHeaders& RateLimitHeaders() {
  static const twinapi::ReplyHeaders headers{
      {"ratelimit-limit", "150"},
      {"ratelimit-remaining", "149"},
      {"ratelimit-reset", "5"},
  };
  return headers;
}

std::optional<std::string_view> CountryName(std::string_view code) {
  for (const Country& country : kCountries) {
    // The match is exact and case-sensitive, so callers upper-case the code first.
    if (country.code == code) return country.name;
  }
  return std::nullopt;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for an empty text, so callers check the length themselves.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool IsZIPCode(std::string_view s) {
  if (s.size() == 5) return AllDigits(s);
  // The length test comes first because it keeps s[5] and substr(6) in range.
  return s.size() == 10 && AllDigits(s.substr(0, 5)) && s[5] == '-' && AllDigits(s.substr(6));
}

// Checks the shape only, in either case: "ZZ" passes.
bool IsStateCode(std::string_view s) { return s.size() == 2 && IsLetter(s[0]) && IsLetter(s[1]); }

twinapi::json::object ListReply(twinapi::json::array data, twinapi::json::value nextURL,
                                twinapi::json::value previousURL, std::optional<size_t> totalCount) {
  twinapi::json::object reply{
      {"object", "list"},
      {"count", static_cast<int64_t>(data.size())},
      {"next_url", std::move(nextURL)},
      {"previous_url", std::move(previousURL)},
  };
  // Added last because "count" above reads the array's size before it is moved away.
  reply["data"] = std::move(data);
  if (totalCount) reply["total_count"] = static_cast<int64_t>(*totalCount);
  return reply;
}

}  // namespace vek
