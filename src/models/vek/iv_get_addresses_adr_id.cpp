// GET /addresses/{adr_id}: one address, completed with defaults for the
// fields that a seeded record may lack.
#include <string>
#include <string_view>

#include "models/vek/mail.hpp"
#include "models/vek/twin.hpp"

namespace vek {
namespace {

namespace json = twinapi::json;

json::value iv_get_addresses_adr_id_errorBody(int status, std::string_view code, std::string_view message) {
  return ErrorEnvelope(status, code, message);
}

bool IsNonEmptyText(const json::object& o, std::string_view field) {
  const json::value* v = o.if_contains(field);
  return v != nullptr && v->is_string() && !v->get_string().empty();
}

}  // namespace

void Handle_iv_get_addresses_adr_id(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, kUnauthorizedMessage)) return;

  // By key first, then by the "id" field; letter case matters. An address
  // deleted by DELETE is retired, and looked past as though it were gone.
  const std::string id = c.Path("adr_id");
  const twinapi::Record record = c.Store->LookupUnretired(kAddressRegister, "id", id);
  const json::value* deleted = record == nullptr ? nullptr : record->if_contains("deleted");
  if (record == nullptr || (deleted != nullptr && deleted->is_bool() && deleted->get_bool())) {
    c.JSON(kStatusNotFound, iv_get_addresses_adr_id_errorBody(kStatusNotFound, kCodeNotFound, "address not found"));
    return;
  }

  json::object reply = twinapi::CopyRecord(record);
  reply.erase("deleted");
  if (!IsNonEmptyText(reply, "id")) reply["id"] = id;
  if (!IsNonEmptyText(reply, "object")) reply["object"] = "address";
  if (!IsNonEmptyText(reply, "date_created")) reply["date_created"] = FormatTimestamp(c.Now());
  if (!IsNonEmptyText(reply, "date_modified")) {
    // A copy: inserting the member may move the object's storage.
    json::value created = reply.at("date_created");
    reply["date_modified"] = std::move(created);
  }
  if (!reply.contains("metadata")) reply["metadata"] = json::object();
  for (const char* field :
       {"address_line2", "company", "description", "email", "name", "phone", "recipient_moved"}) {
    if (!reply.contains(field)) reply[field] = nullptr;
  }
  c.JSON(200, reply);
}

}  // namespace vek
