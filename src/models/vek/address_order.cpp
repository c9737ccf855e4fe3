#include "models/vek/address_order.hpp"

namespace vek {

AddressSortKey SortKeyOf(const twinapi::json::object& record) {
  return AddressSortKey{twinapi::ParseUnixSeconds(record.if_contains("date_created")),
                        twinapi::AsString(record.if_contains("id"))};
}

bool ListedBefore(const AddressSortKey& a, const AddressSortKey& b) {
  if (a.created && b.created && *a.created != *b.created) return *a.created > *b.created;
  if (a.created.has_value() != b.created.has_value()) return a.created.has_value();
  return a.id > b.id;
}

const AddressSortKey* DeletedAddresses::Find(std::string_view id) const {
  auto it = keys_.find(id);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace vek
