// The parts of POST /postcards: the readings its checks make of the request
// (artwork, send date, countries) and the building of the postcard once
// every check has passed. The handler itself, with the gates, the replay and
// the checks in their order, is iv_post_postcards.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/vek/postcard_time.hpp"
#include "runtime/twinapi.hpp"

namespace vek {

// --- artwork (postcard_artwork.cpp) ----------------------------------------

// How a "front" or "back" value reads. accepted: a template id ("tmpl_..."),
// HTML (contains "<", under 10000 bytes), an https URL, or a file name ending
// in .pdf, .png, .jpg or .jpeg (any case). Otherwise errorCode is
// "invalid_file" (not a text, or blank), "invalid_template_html" (HTML too
// long) or "invalid_file_url" (http URL, other file name). An accepted text
// is the value as received, untrimmed.
struct Artwork {
  std::string text;
  bool accepted = false;
  std::string_view errorCode;
};
Artwork iv_post_postcards_artwork(const twinapi::json::value& v);

// --- send date (send_date.cpp) ---------------------------------------------

// A send date: a text (trimmed) in RFC 3339, as a date-time without a zone
// (UTC), or a calendar date (midnight UTC); failing those, the value as
// received read as whole Unix seconds. Numbers, booleans and objects do
// not parse.
std::optional<UTCInstant> iv_post_postcards_parseDate(const twinapi::json::value& v);

// --- countries (postcard_country.cpp) -----------------------------------------

// The trimmed, upper-cased country; "US", "USA", "UNITED STATES" and
// "UNITED STATES OF AMERICA" become "UNITED STATES". Null for a value that is
// not a text or is blank (absent: pass null).
twinapi::json::value iv_post_postcards_country(const twinapi::json::value* v);
// A country other than the United States. No country is domestic.
bool iv_post_postcards_isInternational(const twinapi::json::value* v);

// --- building (postcard_record.cpp) ----------------------------------------

// What the checks hand over to building. The addresses point into the
// request body or at stored records, both of which outlive the build.
struct PostcardDraft {
  UTCInstant now;
  const twinapi::json::object* to = nullptr;  // never null
  bool toInline = false;             // an object of the body, not a stored address
  const twinapi::json::object* from = nullptr;  // null: no sender
  bool fromInline = false;
  twinapi::json::value useType;
  std::string size;
  std::string mailType;
  std::string front;  // the accepted texts
  std::string back;
  UTCInstant sendDate;
  bool international = false;
  const twinapi::json::object* body = nullptr;  // never null
  std::string idempotencyKey;          // empty: none
};

// Stores the inline addresses, the postcard and the idempotency record, and
// replies 200 with the postcard and the rate-limit headers.
// REQUIRES: world lock held; every check of the request has passed.
void iv_post_postcards_build(twinapi::Ctx& c, const PostcardDraft& draft);

// Record building's smaller operations.
// The text trimmed and upper-cased; null for a value that is not a text or
// is blank.
twinapi::json::value iv_post_postcards_upper(const twinapi::json::value* v);
// (value, recognised): booleans as they are; a text that trimmed and
// lower-cased is "true" or "1" gives true, "false" or "0" false; anything
// else is not recognised.
std::pair<bool, bool> iv_post_postcards_asBool(const twinapi::json::value* v);
// A copy of the address with the keys a postcard's "to" and "from" always
// show filled in; nowText stands for missing dates.
twinapi::json::object iv_post_postcards_addressView(twinapi::json::object address, const std::string& nowText);
// The front and back thumbnails, small, medium and large each.
twinapi::json::array iv_post_postcards_thumbnails(std::string_view id, int64_t expiry);

}  // namespace vek
