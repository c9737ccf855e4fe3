/*
 * Reads an address record's creation time, id and deleted flag, and ranks two places so that
 * sorting and cursor searches share one order.
 */
#include "models/vek/address_order.hpp"

namespace vek {

AddressPlace PlaceOf(const twinapi::json::object& record) {
  AddressPlace place{twinapi::ParseUnixSeconds(record.if_contains("date_created")), {}};
  const twinapi::json::value* id = record.if_contains("id");
  if (id != nullptr && id->is_string()) place.id = id->get_string();
  return place;
}

std::weak_ordering CompareListed(const AddressPlace& a, const AddressPlace& b) {
  if (a.created.has_value() != b.created.has_value()) {
    return a.created.has_value() ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  // Both times are present or both absent here, so testing one guards both reads. The operands are
  // swapped: with a at 200 and b at 100, 100 <=> 200 is less, listing a first.
  if (a.created && *a.created != *b.created) return *b.created <=> *a.created;
  return b.id.compare(a.id) <=> 0;
}

bool IsDeleted(const twinapi::json::object& record) {
  const twinapi::json::value* deleted = record.if_contains("deleted");
  return deleted != nullptr && deleted->is_bool() && deleted->get_bool();
}

}  // namespace vek
