// DELETE /addresses/{adr_id}: finds an address leniently (ignoring letter
// case, by key or by id) and deletes it. The address stays stored, retired
// and marked "deleted", for the postcards that name it; every address route
// treats it as gone.
#include <string>
#include <string_view>
#include <vector>

#include "models/vek/address_order.hpp"
#include "models/vek/mail.hpp"
#include "models/vek/twin.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {
namespace {

namespace json = twinapi::json;

json::value iv_op_delete_addresses_adr_id_error(int status, std::string_view code, std::string_view message) {
  return ErrorEnvelope(status, code, message);
}

struct FoundAddress {
  std::string key;
  twinapi::Record record;  // null: not found
};

// The address an id names, ignoring case: by key (the id as given, then in
// lower case), then the first key in order that matches the id or whose
// record's id does, then any record whose id matches. Addresses deleted
// earlier are retired and passed over, as though they were gone; one that
// only the last step reaches is answered as deleted, the same 404.
FoundAddress iv_op_delete_addresses_adr_id_find(const twinapi::Ctx& c, std::string_view id) {
  if (id.empty()) return {};
  std::vector<std::string> candidates{std::string(id)};
  std::string lower = ToLowerUnicode(id);
  if (lower != id) candidates.push_back(std::move(lower));
  auto current = [&c](const std::string& key, twinapi::Record r) {
    return r != nullptr && !c.Store->Retired(kAddressRegister, key) ? r : nullptr;
  };

  for (const std::string& key : candidates) {
    if (twinapi::Record r = current(key, c.Store->Get(kAddressRegister, key))) return {key, r};
  }
  for (const std::string& key : candidates) {
    if (twinapi::Record r = current(key, c.Store->GetGlobal(kAddressRegister, key))) return {key, r};
  }
  for (const std::string& key : c.Store->Keys(kAddressRegister)) {
    twinapi::Record r = current(key, c.Store->Get(kAddressRegister, key));
    if (r == nullptr) continue;
    if (EqualFoldUnicode(key, id) || EqualFoldUnicode(twinapi::AsString(r->if_contains("id")), id)) {
      return {key, r};
    }
  }
  for (const twinapi::Record& r : c.Store->AllGlobal(kAddressRegister)) {
    const std::string recordId = twinapi::AsString(r->if_contains("id"));
    if (EqualFoldUnicode(recordId, id)) return {recordId, r};
  }
  return {};
}

// Keeps the address under its key, retired and marked deleted.
void Retire(twinapi::Ctx& c, const std::string& key, const twinapi::Record& record) {
  json::object marked = twinapi::CopyRecord(record);
  marked["deleted"] = true;
  c.Store->Retire(kAddressRegister, key, twinapi::MakeRecord(std::move(marked)));
}

}  // namespace

void Handle_iv_op_delete_addresses_adr_id(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, kUnauthorizedMessage)) return;

  const std::string id = c.Path("adr_id");
  const FoundAddress found = iv_op_delete_addresses_adr_id_find(c, id);
  if (found.record == nullptr || IsDeleted(*found.record)) {
    c.JSON(kStatusNotFound,
           iv_op_delete_addresses_adr_id_error(kStatusNotFound, kCodeNotFound, "address not found"));
    return;
  }

  const std::string foundId = twinapi::AsString(found.record->if_contains("id"));
  const std::string deletedId = foundId.empty() ? id : foundId;

  Retire(c, found.key, found.record);
  // Every other record that carries the same id is the same address: it goes
  // too, or a lookup by the id would still find it. Records already deleted
  // stay as they are.
  for (const twinapi::StoredRecord* r : c.Store->WithId(kAddressRegister, deletedId)) {
    if (!IsDeleted(r->fields())) Retire(c, r->key(), r->shared());
  }

  c.JSON(200, json::object{{"id", deletedId}, {"deleted", true}});
}

}  // namespace vek
