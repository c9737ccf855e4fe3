// DELETE /addresses/{adr_id}: finds an address leniently (ignoring letter
// case, by key or by id) and removes it.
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

bool IsDeleted(const json::object& record) {
  const json::value* v = record.if_contains("deleted");
  return v != nullptr && v->is_bool() && v->get_bool();
}

// The address an id names, ignoring case: by key (the id as given, then in
// lower case), then the first key in order that matches the id or whose
// record's id does, then any record whose id matches.
FoundAddress iv_op_delete_addresses_adr_id_find(const twinapi::Ctx& c, std::string_view id) {
  if (id.empty()) return {};
  std::vector<std::string> candidates{std::string(id)};
  std::string lower = ToLowerUnicode(id);
  if (lower != id) candidates.push_back(std::move(lower));

  for (const std::string& key : candidates) {
    if (twinapi::Record r = c.Store->Get(kAddressRegister, key)) return {key, r};
  }
  for (const std::string& key : candidates) {
    if (twinapi::Record r = c.Store->GetGlobal(kAddressRegister, key)) return {key, r};
  }
  for (const std::string& key : c.Store->Keys(kAddressRegister)) {
    twinapi::Record r = c.Store->Get(kAddressRegister, key);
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

}  // namespace

void Handle_iv_op_delete_addresses_adr_id(twinapi::Ctx& c, DeletedAddresses& deleted) {
  if (!RequireAPIKey(c, kUnauthorizedMessage)) return;

  const std::string id = c.Path("adr_id");
  const FoundAddress found = iv_op_delete_addresses_adr_id_find(c, id);
  if (found.record == nullptr || IsDeleted(*found.record)) {
    c.JSON(kStatusNotFound,
           iv_op_delete_addresses_adr_id_error(kStatusNotFound, kCodeNotFound, "address not found"));
    return;
  }

  const std::string foundId = twinapi::AsString(found.record->if_contains("id"));
  // A page cursor naming this address keeps its place in the listing.
  const AddressSortKey place = SortKeyOf(*found.record);
  if (!place.id.empty()) deleted.Note(place);

  c.Store->Delete(kAddressRegister, found.key);
  // When another record still answers to the id, a deleted copy of it takes
  // the removed key, so that lookups reaching that key first find the
  // address deleted.
  const FoundAddress again = iv_op_delete_addresses_adr_id_find(c, id);
  if (again.record != nullptr) {
    json::object tombstone = twinapi::CopyRecord(again.record);
    tombstone["deleted"] = true;
    c.Store->Put(kAddressRegister, found.key, twinapi::MakeRecord(std::move(tombstone)));
  }

  c.JSON(200, json::object{{"id", foundId.empty() ? id : foundId}, {"deleted", true}});
}

}  // namespace vek
