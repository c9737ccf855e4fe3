// POST /postcards: the credential gate, the account gates, the idempotent
// replay, and the checks of the request in their fixed order; a request with
// several faults is answered with the first. Nothing is written to the world
// (no record, no sequence number) before every check has passed; building
// and storing the postcard is postcard_record.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/vek/address_order.hpp"
#include "models/vek/mail.hpp"
#include "models/vek/postcard_create.hpp"
#include "models/vek/twin.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {
namespace {

namespace json = twinapi::json;

// A send date may lie at most this far ahead.
constexpr int64_t kMaxSendAheadDays = 180;
// Without a send date a postcard goes out this many seconds after creation.
constexpr int64_t kDefaultSendDelaySeconds = 300;
// Inline recipients: address_line1 and address_line2 together, in bytes.
constexpr size_t kMaxAddressLinesBytes = 50;

constexpr int kStatusForbidden = 403;
constexpr int kStatusTooManyRequests = 429;

// A failed gate or check: the reply's status, code and message.
struct Fault {
  int status;
  std::string_view code;
  std::string message;
};

Fault Invalid(std::string message) { return Fault{kStatusInvalid, kCodeInvalid, std::move(message)}; }

// The account whose flags the gates read: the record under "account", else
// any record of the register, else none (every gate open).
twinapi::Record iv_post_postcards_account(const twinapi::Ctx& c) {
  if (twinapi::Record account = c.Store->Get(kAccountRegister, "account")) return account;
  std::vector<twinapi::Record> all = c.Store->All(kAccountRegister);
  return all.empty() ? nullptr : all.front();
}

// The flag is a boolean equal to want; absent, null or any other type is not.
bool FlagIs(const twinapi::Record& account, std::string_view key, bool want) {
  if (account == nullptr) return false;
  const json::value* v = account->if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool() == want;
}

// Gates 2 to 7 in order, on the account's flags.
std::optional<Fault> AccountGate(const twinapi::Record& account) {
  if (FlagIs(account, "api_key_valid", false)) {
    return Fault{kStatusUnauthorized, kCodeInvalidAPIKey, UnauthorizedSignUpMessage()};
  }
  if (FlagIs(account, "email_verified", false)) {
    return Fault{kStatusUnauthorized, kCodeEmailRequired, "Please verify your email address before sending live mail."};
  }
  if (FlagIs(account, "publishable_key", true)) {
    return Fault{kStatusForbidden, kCodePublishableKeyNotAllowed,
                 "Your publishable key cannot be used for this request."};
  }
  if (FlagIs(account, "billing_address_configured", false)) {
    return Fault{kStatusForbidden, kCodeBillingAddressRequired, "A billing address is required to send live mail."};
  }
  if (FlagIs(account, "feature_limit_reached", true)) {
    return Fault{kStatusForbidden, kCodeFeatureLimitReached,
                 "You have reached the limit for this feature on your account."};
  }
  if (account != nullptr) {
    const json::value* remaining = account->if_contains("rate_limit_remaining");
    // Any non-null reading counts: true or a word reads as 0 and closes it.
    if (remaining != nullptr && !remaining->is_null() && twinapi::AsInt64(*remaining) <= 0) {
      return Fault{kStatusTooManyRequests, kCodeRateLimitExceeded,
                   "Rate limit exceeded. Please wait 5 seconds and try your request again."};
    }
  }
  return std::nullopt;
}

// The "Idempotency-Key" header, trimmed; when that is blank, the first
// "idempotency_key" query value, trimmed. The body never names a key.
std::string IdempotencyKey(const twinapi::Ctx& c) {
  std::string key(TrimUnicodeSpace(c.Headers.Get("Idempotency-Key")));
  if (!key.empty()) return key;
  auto it = c.Query.find("idempotency_key");
  if (it == c.Query.end() || it->second.empty()) return {};
  return std::string(TrimUnicodeSpace(it->second.front()));
}

// The postcard an earlier request with this key created, as stored, if it
// still exists.
twinapi::Record ReplayedPostcard(const twinapi::Ctx& c, const std::string& key) {
  if (key.empty()) return nullptr;
  twinapi::Record entry = c.Store->Get(kIdempotencyRegister, key);
  if (entry == nullptr) return nullptr;
  std::string id = twinapi::AsString(entry->if_contains("postcard_id"));
  if (id.empty()) id = twinapi::AsString(entry->if_contains("resource_id"));
  if (id.empty()) return nullptr;
  return c.Store->Get(kPostcardRegister, id);
}

bool IsAddressId(const json::value& v) {
  return v.is_string() && std::string_view(v.get_string()).substr(0, kAddressIdPrefix.size()) == kAddressIdPrefix;
}

// One end of the postcard, "to" or "from": a stored address named by id, or
// an object of the body.
struct Party {
  const json::object* address = nullptr;  // null: none given
  bool isInline = false;
  twinapi::Record stored;  // keeps a stored address alive
};

// Reads "to" or "from" (present and not null): checks 13 to 15 or 16 to 18.
std::optional<Fault> ReadParty(const twinapi::Ctx& c, const json::value& v, std::string_view role, Party& out) {
  if (IsAddressId(v)) {
    twinapi::Record stored = c.Store->Get(kAddressRegister, std::string_view(v.get_string()));
    if (stored == nullptr || IsDeleted(*stored)) {
      return Fault{kStatusNotFound, kCodeNotFound, std::string(role) + " address not found"};
    }
    out.address = stored.get();
    out.stored = std::move(stored);
    return std::nullopt;
  }
  if (const json::object* given = v.if_object()) {
    out.address = given;
    out.isInline = true;
    return std::nullopt;
  }
  return Invalid(std::string(role) + " must be either an address id or an inline address object");
}

size_t TextBytes(const json::value* v) { return v != nullptr && v->is_string() ? v->get_string().size() : 0; }

// Everything after the replay: the body's checks 8 to 35 in order. On
// success, draft holds what building needs.
std::optional<Fault> CheckRequest(twinapi::Ctx& c, const twinapi::Record& account, PostcardDraft& draft,
                                  Party& to, Party& from) {
  const twinapi::BodyOutcome decoded = c.BodyResult();
  if (decoded.decode != twinapi::BodyDecoded) return Invalid("to, front, back and use_type are required");
  static const json::object kNoBody;
  const json::object& body = decoded.body != nullptr ? *decoded.body : kNoBody;
  draft.body = &body;

  auto given = [&body](std::string_view key) -> const json::value* {
    const json::value* v = body.if_contains(key);
    return v != nullptr && !v->is_null() ? v : nullptr;
  };

  // Presence, 9 to 12.
  if (given("to") == nullptr) return Invalid("to is required");
  if (given("front") == nullptr) return Invalid("front is required");
  if (given("back") == nullptr) return Invalid("back is required");
  if (!body.contains("use_type")) return Invalid("use_type is required");

  // Recipient and sender, 13 to 18.
  if (auto fault = ReadParty(c, *given("to"), "to", to)) return fault;
  if (const json::value* sender = given("from")) {
    if (auto fault = ReadParty(c, *sender, "from", from)) return fault;
  }

  // Use type, 19 and 20.
  const json::value& useType = body.at("use_type");
  if (!useType.is_null()) {
    if (!(useType.is_string() && (useType.get_string() == "marketing" || useType.get_string() == "operational"))) {
      return Invalid("use_type must be one of \"marketing\" or \"operational\"");
    }
    draft.useType = useType;
  } else {
    const json::value* fallback = account != nullptr ? account->if_contains("default_use_type") : nullptr;
    if (fallback == nullptr || !fallback->is_string() || fallback->get_string().empty()) {
      return Fault{kStatusInvalid, kCodeMailUseTypeCanNotBeNull,
                   "use_type cannot be null unless a default use type is configured on your account"};
    }
    draft.useType = *fallback;
  }

  // Artwork, 21 and 22.
  const Artwork front = iv_post_postcards_artwork(*given("front"));
  if (!front.accepted) {
    return Fault{kStatusInvalid, front.errorCode, "front must be a valid HTML string, template id, https url or file"};
  }
  const Artwork back = iv_post_postcards_artwork(*given("back"));
  if (!back.accepted) {
    return Fault{kStatusInvalid, back.errorCode, "back must be a valid HTML string, template id, https url or file"};
  }
  draft.front = front.text;
  draft.back = back.text;

  // Send date, 23 to 25.
  if (const json::value* sendDate = given("send_date")) {
    std::optional<UTCInstant> when = iv_post_postcards_parseDate(*sendDate);
    if (!when) return Invalid("send_date must be a valid ISO 8601 timestamp");
    if (*when <= draft.now) return Invalid("send_date must be in the future");
    if (*when > AddDays(draft.now, kMaxSendAheadDays)) {
      return Invalid("send_date must be no more than 180 days in the future");
    }
    draft.sendDate = *when;
  } else {
    draft.sendDate = UTCInstant{draft.now.sec + kDefaultSendDelaySeconds, draft.now.nsec};
  }

  draft.international = iv_post_postcards_isInternational(to.address->if_contains("address_country"));

  // Size and mail type, 26 to 28.
  draft.size = "4x6";
  if (const json::value* size = given("size")) {
    if (!(size->is_string() &&
          (size->get_string() == "4x6" || size->get_string() == "6x9" || size->get_string() == "6x11"))) {
      return Invalid("size must be one of \"4x6\", \"6x9\" or \"6x11\"");
    }
    draft.size = std::string(size->get_string());
  }
  draft.mailType = "usps_first_class";
  if (const json::value* mailType = given("mail_type")) {
    if (!(mailType->is_string() &&
          (mailType->get_string() == "usps_first_class" || mailType->get_string() == "usps_standard"))) {
      return Invalid("mail_type must be one of \"usps_first_class\" or \"usps_standard\"");
    }
    draft.mailType = std::string(mailType->get_string());
  }
  if (draft.mailType == "usps_standard" && draft.size == "4x6") {
    return Invalid("mail_type usps_standard cannot be used with 4x6 postcards");
  }

  // International destinations, 29 to 32.
  if (draft.international) {
    if (draft.mailType == "usps_standard") {
      return Invalid("mail_type usps_standard cannot be used for international destinations");
    }
    if (draft.size != "4x6") return Invalid("only 4x6 postcards can be sent internationally");
    if (from.address == nullptr) return Invalid("from is required when to is an international address");
    if (iv_post_postcards_isInternational(from.address->if_contains("address_country"))) {
      return Fault{kStatusInvalid, kCodeForeignReturnAddress, "from must be a US address when to is international"};
    }
  }

  // Inline recipients, 33 to 35, on the raw values.
  if (to.isInline) {
    const json::object& address = *to.address;
    const size_t line1 = TextBytes(address.if_contains("address_line1"));
    if (line1 + TextBytes(address.if_contains("address_line2")) > kMaxAddressLinesBytes) {
      return Fault{kStatusInvalid, kCodeAddressLengthExceedsLimit,
                   "The combined length of address_line1 and address_line2 must be at most 50 characters"};
    }
    if (line1 == 0) return Invalid("to.address_line1 is required");
    const json::value* deliverable = address.if_contains("deliverable");
    if (!draft.international && deliverable != nullptr && deliverable->is_bool() && !deliverable->get_bool()) {
      return Fault{kStatusInvalid, kCodeFailedDeliverabilityStrictness,
                   "to address failed the account's mail strictness setting"};
    }
  }

  draft.to = to.address;
  draft.toInline = to.isInline;
  draft.from = from.address;
  draft.fromInline = from.isInline;
  return std::nullopt;
}

void WriteFault(twinapi::Ctx& c, const Fault& fault) { WriteError(c, fault.status, fault.code, fault.message); }

}  // namespace

void Handle_iv_post_postcards(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, UnauthorizedSignUpMessage())) return;
  const twinapi::Record account = iv_post_postcards_account(c);
  if (auto fault = AccountGate(account)) return WriteFault(c, *fault);

  // The one reading of the clock: every date of the request counts from it.
  PostcardDraft draft;
  draft.now = FromInstant(c.Now());

  draft.idempotencyKey = IdempotencyKey(c);
  if (twinapi::Record earlier = ReplayedPostcard(c, draft.idempotencyKey)) {
    json::object replay = twinapi::CopyRecord(earlier);
    replay.erase("deleted");
    c.JSONWithHeaders(200, replay, RateLimitHeaders());
    return;
  }

  Party to;
  Party from;
  if (auto fault = CheckRequest(c, account, draft, to, from)) return WriteFault(c, *fault);
  iv_post_postcards_build(c, draft);
}

}  // namespace vek
