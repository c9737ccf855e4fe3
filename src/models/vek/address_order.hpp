// Where an address stands in the address listing.
#pragma once

#include <compare>
#include <cstdint>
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

// The listing order, newest first: a readable creation time before an
// unreadable one, the later second before the earlier; on a tie (the same
// second, or neither readable) the larger id (bytewise) first. Less means
// listed earlier; equal places share creation time and id.
std::weak_ordering CompareListed(const AddressPlace& a, const AddressPlace& b);

inline bool ListedBefore(const AddressPlace& a, const AddressPlace& b) { return CompareListed(a, b) < 0; }

// Whether the address is deleted: its "deleted" is the boolean true.
bool IsDeleted(const twinapi::json::object& record);

// The listing order of the live addresses, which the store keeps under this
// name for "state_address".
inline constexpr const char* kAddressListingIndex = "listing";
twinapi::IndexSpec AddressListingIndex();

}  // namespace vek
