// Where an address stands in the address listing, and where addresses
// deleted since the last reset stood, so that a page cursor naming one of them
// still finds its place.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/twinapi.hpp"

namespace vek {

// An address's place in the listing: its creation time in whole seconds
// (when "date_created" reads as a time) and its id ("id" when it is a text,
// else the empty text). The id is a view into the record it was read from.
struct AddressPlace {
  std::optional<int64_t> created;
  std::string_view id;
};

AddressPlace PlaceOf(const twinapi::json::object& record);

// The same place, holding its own copy of the id.
struct AddressSortKey {
  std::optional<int64_t> created;
  std::string id;

  AddressPlace place() const { return AddressPlace{created, id}; }
};

AddressSortKey SortKeyOf(const twinapi::json::object& record);

// The listing order, newest first: a readable creation time before an
// unreadable one, the later second before the earlier; on a tie (the same
// second, or neither readable) the larger id (bytewise) first. Less means
// listed earlier; equal places share creation time and id.
std::weak_ordering CompareListed(const AddressPlace& a, const AddressPlace& b);

inline bool ListedBefore(const AddressPlace& a, const AddressPlace& b) { return CompareListed(a, b) < 0; }

// The sort keys of the addresses deleted since the last reset, by id. Kept
// outside the world, so that the world's records and seeds are unaffected;
// the model clears it whenever the world is reset.
// REQUIRES: world lock held, for every operation.
class DeletedAddresses {
 public:
  void Note(const AddressSortKey& key) { keys_.insert_or_assign(key.id, key); }
  // The noted key of the id, or null.
  const AddressSortKey* Find(std::string_view id) const;
  void Clear() { keys_.clear(); }

 private:
  std::map<std::string, AddressSortKey, std::less<>> keys_;
};

}  // namespace vek
