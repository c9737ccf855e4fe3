// The second half of POST /postcards: once every check has passed, store the
// addresses given inline, build the postcard with every field the service
// returns, store it with its idempotency record, and reply.
#include <string>
#include <string_view>

#include "models/vek/mail.hpp"
#include "models/vek/postcard_create.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {
namespace {

namespace json = twinapi::json;

// Every asset link written here carries this signature.
constexpr std::string_view kLinkSignature = "Wq3vXt8JmZc2K";
// Asset links expire this long after the postcard is created.
constexpr int64_t kLinkLifetimeDays = 30;
// A postcard is expunged this long after it is created.
constexpr int64_t kExpungeAfterMonths = 2;

constexpr int64_t kDeliveryDaysInternational = 21;
constexpr int64_t kDeliveryDaysStandard = 14;
constexpr int64_t kDeliveryDaysFirstClass = 7;

// The asset origin, the path under /postcards/, and the query every link
// written at creation carries.
std::string AssetLink(std::string_view file, int64_t expiry) {
  std::string link(kAssetOrigin);
  link += "/postcards/";
  link += file;
  link += "?version=v1&expires=" + std::to_string(expiry) + "&signature=";
  link += kLinkSignature;
  return link;
}

bool IsNonEmptyText(const json::value* v) { return v != nullptr && v->is_string() && !v->get_string().empty(); }

json::value TextOrNull(const json::value* v) {
  if (IsNonEmptyText(v)) return *v;
  return nullptr;
}

// The address record stored for an address given inline; the sequence
// "address:id" gives its id, passing over ids already taken.
json::object iv_post_postcards_newAddress(twinapi::Ctx& c, const json::object& given, const std::string& nowText,
                                          json::value recipientMoved) {
  const std::string id = NextFreeId(c, kAddressSequence, kAddressIdPrefix, kAddressRegister);
  const json::value* metadata = given.if_contains("metadata");
  json::object record{
      {"id", id},
      {"object", "address"},
      {"address_line1", iv_post_postcards_upper(given.if_contains("address_line1"))},
      {"address_line2", iv_post_postcards_upper(given.if_contains("address_line2"))},
      {"address_city", iv_post_postcards_upper(given.if_contains("address_city"))},
      {"address_state", iv_post_postcards_upper(given.if_contains("address_state"))},
      {"address_zip", iv_post_postcards_upper(given.if_contains("address_zip"))},
      {"address_country", iv_post_postcards_country(given.if_contains("address_country"))},
      {"company", iv_post_postcards_upper(given.if_contains("company"))},
      {"name", iv_post_postcards_upper(given.if_contains("name"))},
      {"description", TextOrNull(given.if_contains("description"))},
      {"email", TextOrNull(given.if_contains("email"))},
      {"phone", TextOrNull(given.if_contains("phone"))},
      {"metadata", metadata != nullptr && metadata->is_object() ? *metadata : json::value(json::object())},
      {"deleted", false},
      {"recipient_moved", std::move(recipientMoved)},
      {"date_created", nowText},
      {"date_modified", nowText},
  };
  const twinapi::Record stored = twinapi::MakeRecord(std::move(record));
  c.Store->Put(kAddressRegister, id, stored);
  return *stored;
}

// The view of the recipient or sender: a new address for an inline one, the
// stored record (unchanged in the store) for one named by id.
json::value AddressFor(twinapi::Ctx& c, const json::object* address, bool isInline, const std::string& nowText,
                       json::value recipientMoved) {
  if (address == nullptr) return nullptr;
  if (isInline) {
    return iv_post_postcards_addressView(iv_post_postcards_newAddress(c, *address, nowText, std::move(recipientMoved)),
                                         nowText);
  }
  return iv_post_postcards_addressView(*address, nowText);
}

// absent or null: null; a text: that text; anything else: the empty text.
json::value Description(const json::object& body) {
  const json::value* v = body.if_contains("description");
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->is_string()) return *v;
  return "";
}

// absent: "core"; null: null; a non-empty text as given; anything else
// (the empty text included): "core".
json::value PrintSpeed(const json::object& body) {
  const json::value* v = body.if_contains("print_speed");
  if (v == nullptr) return "core";
  if (v->is_null()) return nullptr;
  if (IsNonEmptyText(v)) return *v;
  return "core";
}

json::value AsGiven(const json::object& body, std::string_view key) {
  const json::value* v = body.if_contains(key);
  return v != nullptr ? *v : json::value(nullptr);
}

json::value TemplateId(const std::string& artwork) {
  if (artwork.rfind("tmpl_", 0) == 0) return json::value(artwork);
  return nullptr;
}

int64_t DeliveryDays(const PostcardDraft& draft) {
  if (draft.international) return kDeliveryDaysInternational;
  return draft.mailType == "usps_standard" ? kDeliveryDaysStandard : kDeliveryDaysFirstClass;
}

}  // namespace

json::value iv_post_postcards_upper(const json::value* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  const std::string_view trimmed = TrimUnicodeSpace(v->get_string());
  if (trimmed.empty()) return nullptr;
  return json::value(ToUpperUnicode(trimmed));
}

std::pair<bool, bool> iv_post_postcards_asBool(const json::value* v) {
  if (v == nullptr) return {false, false};
  if (v->is_bool()) return {v->get_bool(), true};
  if (!v->is_string()) return {false, false};
  const std::string text = ToLowerUnicode(TrimUnicodeSpace(v->get_string()));
  if (text == "true" || text == "1") return {true, true};
  if (text == "false" || text == "0") return {false, true};
  return {false, false};
}

json::object iv_post_postcards_addressView(json::object address, const std::string& nowText) {
  json::object view = std::move(address);
  if (!IsNonEmptyText(view.if_contains("object"))) view["object"] = "address";
  for (std::string_view key : {"address_line1", "address_line2", "address_city", "address_state", "address_zip",
                               "address_country", "company", "name", "description", "email", "phone"}) {
    if (!view.contains(key)) view[key] = nullptr;
  }
  if (!view.contains("metadata")) view["metadata"] = json::object();
  if (!view.contains("deleted")) view["deleted"] = false;
  if (!view.contains("recipient_moved")) view["recipient_moved"] = nullptr;
  for (std::string_view key : {"date_created", "date_modified"}) {
    if (!IsNonEmptyText(view.if_contains(key))) view[key] = nowText;
  }
  return view;
}

json::array iv_post_postcards_thumbnails(std::string_view id, int64_t expiry) {
  json::array thumbnails;
  for (std::string_view side : {"front", "back"}) {
    json::object entry;
    for (std::string_view size : {"small", "medium", "large"}) {
      entry[size] = AssetLink(std::string(id) + "_thumb_" + std::string(side) + "_" + std::string(size) + ".png",
                              expiry);
    }
    thumbnails.push_back(std::move(entry));
  }
  return thumbnails;
}

void iv_post_postcards_build(twinapi::Ctx& c, const PostcardDraft& draft) {
  const json::object& body = *draft.body;
  const std::string nowText = FormatUTCTimestamp(draft.now);

  // The recipient first, so that an inline recipient always gets the lower
  // address number of the two.
  json::value to = AddressFor(c, draft.to, draft.toInline, nowText, false);
  json::value from = AddressFor(c, draft.from, draft.fromInline, nowText, nullptr);

  const std::string id = NextFreeId(c, kPostcardSequence, kPostcardIdPrefix, kPostcardRegister);
  const int64_t expiry = AddDays(draft.now, kLinkLifetimeDays).sec;

  json::object record{
      {"front_template_version_id", nullptr},
      {"back_template_version_id", nullptr},
      {"campaign_id", nullptr},
      {"usps_campaign_id", nullptr},
      {"vek_credits_funding_status", nullptr},
      {"failure_reason", nullptr},
      {"completed_at", nullptr},
      {"id", id},
      {"object", "postcard"},
      // Processed even when it is to go out later: the service schedules it.
      {"status", "processed"},
      {"carrier", "USPS"},
      {"description", Description(body)},
      {"metadata", body.contains("metadata") && body.at("metadata").is_object() ? body.at("metadata")
                                                                               : json::value(json::object())},
      {"merge_variables", AsGiven(body, "merge_variables")},
      {"to", std::move(to)},
      {"from", std::move(from)},
      {"size", draft.size},
      {"mail_type", draft.mailType},
      {"use_type", draft.useType},
      {"print_speed", PrintSpeed(body)},
      {"fsc", iv_post_postcards_asBool(body.if_contains("fsc")) == std::pair<bool, bool>{true, true}},
      {"qr_code", AsGiven(body, "qr_code")},
      {"front_template_id", TemplateId(draft.front)},
      {"back_template_id", TemplateId(draft.back)},
      {"is_creative_proof", false},
      {"is_dashboard", false},
      {"thumbnails", iv_post_postcards_thumbnails(id, expiry)},
      {"tracking_events", json::array()},
      {"expected_delivery_date", FormatUTCDate(AddDays(draft.sendDate, DeliveryDays(draft)))},
      {"send_date", FormatUTCTimestamp(draft.sendDate)},
      {"date_created", nowText},
      {"date_modified", nowText},
      {"to_be_expunged_date", FormatUTCTimestamp(AddMonths(draft.now, kExpungeAfterMonths))},
      {"url", AssetLink(id + ".pdf", expiry)},
      {"raw_url", AssetLink(id + "_raw.pdf", expiry)},
  };

  json::object stored = record;
  stored["deleted"] = false;
  c.Store->Put(kPostcardRegister, id, twinapi::MakeRecord(std::move(stored)));

  if (!draft.idempotencyKey.empty()) {
    c.Store->Put(kIdempotencyRegister, draft.idempotencyKey,
                 twinapi::MakeRecord(json::object{
                     {"idempotency_key", draft.idempotencyKey},
                     {"postcard_id", id},
                     {"date_created", nowText},
                 }));
  }
  c.JSONWithHeaders(200, record, RateLimitHeaders());
}

}  // namespace vek
