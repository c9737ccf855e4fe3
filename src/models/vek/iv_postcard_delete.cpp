// DELETE /postcards/{psc_id}: cancels a postcard that has not gone out yet,
// as a soft delete. The postcard stays stored with "deleted" true and a new
// "date_modified"; its status is unchanged. Seeded postcards come in many
// shapes, so the postcard is found ignoring case and an earlier cancellation
// is recognised by several markers.
#include <optional>
#include <string>
#include <string_view>

#include "models/vek/mail.hpp"
#include "models/vek/postcard_time.hpp"
#include "models/vek/twin.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {
namespace {

namespace json = twinapi::json;

struct FoundPostcard {
  std::string key;  // where it is stored
  twinapi::Record record;
};

// The postcard stored under the id; else, ignoring case, the first (by
// ascending key) whose key or "id" is the id.
std::optional<FoundPostcard> iv_postcard_delete_findKey(const twinapi::Ctx& c, const std::string& id) {
  if (id.empty()) return std::nullopt;
  if (twinapi::Record exact = c.Store->Get(kPostcardRegister, id)) return FoundPostcard{id, std::move(exact)};
  const std::string lower = ToLowerUnicode(id);
  for (const std::string& key : c.Store->Keys(kPostcardRegister)) {
    twinapi::Record record = c.Store->Get(kPostcardRegister, key);
    if (record == nullptr) continue;
    const json::value* recordId = record->if_contains("id");
    const bool idMatches = recordId != nullptr && recordId->is_string() && !recordId->get_string().empty() &&
                           ToLowerUnicode(recordId->get_string()) == lower;
    if (ToLowerUnicode(key) == lower || idMatches) return FoundPostcard{key, std::move(record)};
  }
  return std::nullopt;
}

std::string TrimmedLower(const json::string& text) { return ToLowerUnicode(TrimUnicodeSpace(text)); }

// true; "true", "1" or "yes" in any case; a number other than zero.
bool iv_postcard_delete_truthy(const json::value* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) {
    const std::string text = TrimmedLower(v->get_string());
    return text == "true" || text == "1" || text == "yes";
  }
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_double()) return v->get_double() != 0;
  return false;
}

// A value that is present, not null, and not a blank text.
bool IsSet(const json::value* v) {
  if (v == nullptr || v->is_null()) return false;
  return !v->is_string() || !TrimUnicodeSpace(v->get_string()).empty();
}

// Already cancelled or deleted, by any of the markers seeded records use.
bool iv_postcard_delete_isCanceled(const twinapi::Record& record) {
  if (record == nullptr) return true;
  if (iv_postcard_delete_truthy(record->if_contains("deleted"))) return true;
  if (const json::value* status = record->if_contains("status"); status != nullptr && status->is_string()) {
    const std::string s = TrimmedLower(status->get_string());
    if (s == "voided" || s == "deleted" || s == "removed" || s == "canceled" || s == "cancelled") return true;
  }
  for (std::string_view key :
       {"date_deleted", "deleted_at", "date_canceled", "canceled_at", "date_cancelled", "cancelled_at"}) {
    if (IsSet(record->if_contains(key))) return true;
  }
  return false;
}

bool iv_postcard_delete_hasSendDate(const json::object& record) { return IsSet(record.if_contains("send_date")); }

// A stored send date: a text in one of the date forms seeded records use,
// else Unix seconds (a number, or digits as text).
std::optional<UTCInstant> iv_postcard_delete_parseWhen(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    const std::string_view trimmed = TrimUnicodeSpace(v->get_string());
    if (!trimmed.empty()) {
      if (auto t = ParseDateText(trimmed, DateForms{.compactOffset = true, .spaceSeparator = true})) return t;
    }
  }
  if (std::optional<int64_t> sec = twinapi::ParseUnixSeconds(*v)) return FromUnixSeconds(*sec);
  return std::nullopt;
}

// The send date's UTC day is before today's: the postcard has gone out.
bool iv_postcard_delete_datePassed(UTCInstant send, UTCInstant now) { return DayNumber(send) < DayNumber(now); }

}  // namespace

void Handle_iv_postcard_delete(twinapi::Ctx& c) {
  const std::string requested = c.Path("psc_id");
  if (!RequireAPIKey(c, kUnauthorizedMessage)) return;

  std::optional<FoundPostcard> found = iv_postcard_delete_findKey(c, requested);
  if (!found || iv_postcard_delete_isCanceled(found->record)) {
    return WriteError(c, kStatusNotFound, kCodeNotFound, "postcard not found");
  }
  const json::object& record = *found->record;
  if (!iv_postcard_delete_hasSendDate(record)) {
    return WriteError(c, kStatusInvalid, kCodeNotDeletable, "postcard can no longer be canceled");
  }
  // A send date that cannot be read does not stand in the way.
  if (std::optional<UTCInstant> send = iv_postcard_delete_parseWhen(record.if_contains("send_date"))) {
    if (iv_postcard_delete_datePassed(*send, FromInstant(c.Now()))) {
      return WriteError(c, kStatusInvalid, kCodeNotDeletable, "postcard can no longer be canceled");
    }
  }

  json::object canceled = twinapi::CopyRecord(found->record);
  const json::value* ownId = canceled.if_contains("id");
  const std::string id = ownId != nullptr && ownId->is_string() && !ownId->get_string().empty()
                             ? std::string(ownId->get_string())
                             : requested;
  canceled["id"] = id;
  canceled["deleted"] = true;
  canceled["date_modified"] = FormatUTCTimestamp(FromInstant(c.Now()));
  c.Store->Put(kPostcardRegister, found->key, twinapi::MakeRecord(std::move(canceled)));
  c.JSON(200, json::object{{"id", id}, {"deleted", true}});
}

}  // namespace vek
