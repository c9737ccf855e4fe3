// What the mail model's handlers share: register and sequence names,
// identifiers, time stamps, the error envelope and its codes, the answers to
// unauthenticated requests, the rate-limit headers of successful creates, the
// country table, the address patterns and the model's constants.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/twinapi.hpp"

namespace vek {

// --- the model's constants ---------------------------------------------------

// Scheme and host of the page links that the listings write.
inline constexpr std::string_view kAPIOrigin = "https://api.vekmail.test";
// The public site named by the long 401 message.
inline constexpr std::string_view kPublicSiteDomain = "vekmail.test";
// Origin of postcard document and thumbnail links.
inline constexpr std::string_view kAssetOrigin = "https://assets.vekmail.test";

// The one street address that address creation stores in a canonical form,
// however it is spelled.
struct ReferenceAddress {
  std::string_view shortStreet;
  std::string_view longStreet;
  std::string_view suite;
  std::string_view city;
  std::string_view state;
  std::string_view zip;
  std::string_view zipPlus4;
};
inline constexpr ReferenceAddress kReferenceAddress{
    "742 EVERGREEN ST", "742 EVERGREEN STREET", "3300", "SPRINGFIELD", "OR", "97477", "97477-4120",
};

// --- registers, sequences, identifiers ----------------------------------------

inline constexpr std::string_view kAddressRegister = "state_address";
inline constexpr std::string_view kPostcardRegister = "state_postcard";
inline constexpr std::string_view kIdempotencyRegister = "state_idempotency_key";
inline constexpr std::string_view kAccountRegister = "state_account";

inline constexpr std::string_view kAddressSequence = "address:id";
inline constexpr std::string_view kPostcardSequence = "postcard:id";

inline constexpr std::string_view kAddressIdPrefix = "adr_";
inline constexpr std::string_view kPostcardIdPrefix = "psc_";

// The prefix and the sequence value as 16 lower-case hexadecimal digits with
// leading zeros: ("adr_", 1) gives "adr_0000000000000001".
std::string FormatId(std::string_view prefix, int64_t seq);

// The id of a new record of the register: the prefix and the next value of
// the sequence, drawn again for as long as that id is taken there (a key of
// the register, or the "id" of any record in it, deleted and cancelled ones
// included), so that a create never replaces a seeded record. Every value
// drawn is used up: the sequence is left at the value of the id returned.
std::string NextFreeId(twinapi::Ctx& c, std::string_view sequence, std::string_view prefix, std::string_view reg);

// --- time stamps ---------------------------------------------------------------

// UTC with exactly three fractional digits (milliseconds, truncated) and
// "Z": 2026-02-01T00:00:00.001Z.
std::string FormatTimestamp(twinapi::Instant t);
// The UTC date alone: 2026-02-01.
std::string FormatDate(twinapi::Instant t);

// --- errors --------------------------------------------------------------------

// Error codes of the mail API, with the status each goes with.
inline constexpr std::string_view kCodeUnauthorized = "unauthorized";  // 401
inline constexpr std::string_view kCodeInvalid = "invalid";            // 422
inline constexpr std::string_view kCodeNotFound = "not_found";         // 404
// Account gates of postcard creation.
inline constexpr std::string_view kCodeInvalidAPIKey = "invalid_api_key";                       // 401
inline constexpr std::string_view kCodeEmailRequired = "email_required";                        // 401
inline constexpr std::string_view kCodePublishableKeyNotAllowed = "publishable_key_not_allowed";  // 403
inline constexpr std::string_view kCodeBillingAddressRequired = "billing_address_required";     // 403
inline constexpr std::string_view kCodeFeatureLimitReached = "feature_limit_reached";           // 403
inline constexpr std::string_view kCodeRateLimitExceeded = "rate_limit_exceeded";               // 429
// Checks of postcard creation (422).
inline constexpr std::string_view kCodeMailUseTypeCanNotBeNull = "mail_use_type_can_not_be_null";
inline constexpr std::string_view kCodeForeignReturnAddress = "foreign_return_address";
inline constexpr std::string_view kCodeAddressLengthExceedsLimit = "address_length_exceeds_limit";
inline constexpr std::string_view kCodeFailedDeliverabilityStrictness = "failed_deliverability_strictness";
inline constexpr std::string_view kCodeInvalidFile = "invalid_file";
inline constexpr std::string_view kCodeInvalidFileURL = "invalid_file_url";
inline constexpr std::string_view kCodeInvalidTemplateHTML = "invalid_template_html";
// Postcard cancellation (422).
inline constexpr std::string_view kCodeNotDeletable = "not_deletable";

inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusInvalid = 422;

// The mail error envelope: {"error": {"code", "message", "status_code"}},
// where status_code is the reply's status.
twinapi::json::value ErrorEnvelope(int status, std::string_view code, std::string_view message);
// Writes the envelope with its status and no extra headers.
void WriteError(twinapi::Ctx& c, int status, std::string_view code, std::string_view message);

// The two answers to a request without an API key. The listings and postcard
// creation give the long one; every other route the short one.
std::string UnauthorizedSignUpMessage();  // "Your API key is not valid. Please sign up on ..."
inline constexpr std::string_view kUnauthorizedMessage = "The request isn't authorized.";

// The first step of every handler: true when the request carries an API key;
// otherwise it answers 401 "unauthorized" with the message and returns false.
bool RequireAPIKey(twinapi::Ctx& c, std::string_view message);

// --- rate-limit headers ----------------------------------------------------------

// The fixed headers of a successful create (and its idempotent replays):
// ratelimit-limit 150, ratelimit-remaining 149, ratelimit-reset 5.
const twinapi::ReplyHeaders& RateLimitHeaders();

// --- countries and address patterns -------------------------------------------

struct Country {
  std::string_view code;  // ISO 3166-1 alpha-2, upper case
  std::string_view name;  // the upper-case name stored in "address_country"
};
inline constexpr std::array<Country, 39> kCountries{{
    {"US", "UNITED STATES"}, {"CA", "CANADA"},       {"MX", "MEXICO"},
    {"GB", "UNITED KINGDOM"}, {"IE", "IRELAND"},     {"FR", "FRANCE"},
    {"DE", "GERMANY"},       {"ES", "SPAIN"},        {"IT", "ITALY"},
    {"NL", "NETHERLANDS"},   {"BE", "BELGIUM"},      {"CH", "SWITZERLAND"},
    {"AT", "AUSTRIA"},       {"SE", "SWEDEN"},       {"NO", "NORWAY"},
    {"DK", "DENMARK"},       {"FI", "FINLAND"},      {"PT", "PORTUGAL"},
    {"PL", "POLAND"},        {"CZ", "CZECHIA"},      {"GR", "GREECE"},
    {"JP", "JAPAN"},         {"CN", "CHINA"},        {"KR", "SOUTH KOREA"},
    {"IN", "INDIA"},         {"SG", "SINGAPORE"},    {"HK", "HONG KONG"},
    {"AU", "AUSTRALIA"},     {"NZ", "NEW ZEALAND"},  {"BR", "BRAZIL"},
    {"AR", "ARGENTINA"},     {"CL", "CHILE"},        {"CO", "COLOMBIA"},
    {"ZA", "SOUTH AFRICA"},  {"IL", "ISRAEL"},       {"AE", "UNITED ARAB EMIRATES"},
    {"TR", "TURKEY"},        {"RU", "RUSSIA"},       {"UA", "UKRAINE"},
}};

// The name of the country with this code (exact, upper case), if any.
std::optional<std::string_view> CountryName(std::string_view code);

// A ZIP code or ZIP+4, the whole text: five ASCII digits, optionally "-" and
// four more.
bool IsZIPCode(std::string_view s);
// A state short-name, the whole text: exactly two ASCII letters.
bool IsStateCode(std::string_view s);

// --- list replies ----------------------------------------------------------------

// The reply of a listing: {"object": "list", "count", "next_url",
// "previous_url", "data"}, with "total_count" when one is given.
twinapi::json::object ListReply(twinapi::json::array data, twinapi::json::value nextURL,
                                twinapi::json::value previousURL, std::optional<size_t> totalCount);

}  // namespace vek
