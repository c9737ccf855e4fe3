// GET /addresses: the live addresses newest first, filtered by metadata and
// creation time, a page at a time, with an optional total count.
#include <algorithm>
#include <charconv>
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

constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kMaxLimit = 100;

// A listed address: its stored record, which the handler step holds, its
// place in the order and its position in the store, which orders addresses
// of equal place as the store holds them. Only the records of the page are
// copied into the reply.
struct ListedAddress {
  const json::object* record;
  AddressPlace place;
  size_t stored;
};

bool ListedFirst(const ListedAddress& a, const ListedAddress& b) {
  const std::weak_ordering order = CompareListed(a.place, b.place);
  return order != 0 ? order < 0 : a.stored < b.stored;
}

// Moves the `count` first-listed addresses of [begin, end) to its front, in
// listing order (or the `count` last-listed ones, when `last` is set), and
// returns how many moved. The rest stay unordered: a page needs only its own
// items sorted, which over a large book is far cheaper than sorting it all.
size_t TakePage(std::vector<ListedAddress>::iterator begin, std::vector<ListedAddress>::iterator end,
                size_t count, bool last) {
  const size_t n = std::min(count, static_cast<size_t>(end - begin));
  const auto middle = begin + static_cast<std::ptrdiff_t>(n);
  if (last) {
    auto listedLater = [](const ListedAddress& a, const ListedAddress& b) { return ListedFirst(b, a); };
    std::partial_sort(begin, middle, end, listedLater);
    std::reverse(begin, middle);
  } else {
    std::partial_sort(begin, middle, end, ListedFirst);
  }
  return n;
}

json::value iv_get_addresses_error(int status, std::string_view code, std::string_view message) {
  return ErrorEnvelope(status, code, message);
}

// The text between `prefix` and a closing "]" that ends the name.
std::optional<std::string_view> Bracketed(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 1 || name.substr(0, prefix.size()) != prefix || name.back() != ']') {
    return std::nullopt;
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - 1);
}

bool MetadataMatches(const json::object& record, std::string_view member, std::string_view want) {
  const json::value* metadata = record.if_contains("metadata");
  if (metadata == nullptr || !metadata->is_object()) return false;
  return twinapi::AsString(metadata->get_object().if_contains(member)) == want;
}

bool CreatedMatches(const json::object& record, std::string_view op, std::string_view value) {
  const std::optional<int64_t> created = twinapi::ParseUnixSeconds(record.if_contains("date_created"));
  const std::optional<int64_t> bound = twinapi::ParseUnixSeconds(json::value(value));
  if (!created || !bound) return false;
  if (op == "gt") return *created > *bound;
  if (op == "lt") return *created < *bound;
  if (op == "gte") return *created >= *bound;
  if (op == "lte") return *created <= *bound;
  return true;
}

// Every metadata[NAME] and date_created[OP] parameter with a value must pass,
// on its first value; other parameters play no part.
bool iv_get_addresses_filterMatches(const twinapi::Ctx& c, const json::object& record) {
  for (const auto& [name, values] : c.Query) {
    if (values.empty()) continue;
    const std::string& value = values.front();
    if (auto member = Bracketed(name, "metadata[")) {
      if (!MetadataMatches(record, *member, value)) return false;
    } else if (auto op = Bracketed(name, "date_created[")) {
      if (!CreatedMatches(record, *op, value)) return false;
    }
  }
  return true;
}

bool IsQuote(char ch) { return ch == '"' || ch == '\''; }

// The piece without surrounding white space and quote characters, in any mix.
std::string_view TrimPiece(std::string_view piece) {
  for (;;) {
    std::string_view trimmed = TrimUnicodeSpace(piece);
    while (!trimmed.empty() && IsQuote(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && IsQuote(trimmed.back())) trimmed.remove_suffix(1);
    if (trimmed.size() == piece.size()) return trimmed;
    piece = trimmed;
  }
}

// include=total_count, include[]=total_count, include=["total_count"] and
// include=a,total_count all ask for the count.
bool iv_get_addresses_includesTotalCount(const twinapi::Ctx& c) {
  constexpr std::string_view kStrip = "[]\"'";
  for (const auto& [name, values] : c.Query) {
    if (name != "include" && name.rfind("include[", 0) != 0) continue;
    for (const std::string& raw : values) {
      std::string_view value = TrimUnicodeSpace(raw);
      while (!value.empty() && kStrip.find(value.front()) != std::string_view::npos) value.remove_prefix(1);
      while (!value.empty() && kStrip.find(value.back()) != std::string_view::npos) value.remove_suffix(1);
      for (;;) {
        const size_t comma = value.find(',');
        if (TrimPiece(value.substr(0, comma)) == "total_count") return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }
  return false;
}

// The first value of the parameter, trimmed; empty when it is absent.
std::string_view FirstValue(const twinapi::Ctx& c, std::string_view name) {
  auto it = c.Query.find(name);
  if (it == c.Query.end() || it->second.empty()) return {};
  return TrimUnicodeSpace(it->second.front());
}

// A base-10 integer (optional sign, digits) from 1 to the maximum.
std::optional<int64_t> ParseLimit(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative || n < 1 || n > kMaxLimit) return std::nullopt;
  return n;
}

// Where the cursor's address stands, read from its stored record, listed or
// not: deleted addresses stay stored, so a cursor naming one keeps its place.
// Records that share an id share its cursors: going forward the cursor
// stands at the one listed last, going backward at the one listed first, so
// that a walk never returns to a record it has passed.
std::optional<AddressPlace> CursorPlace(const std::vector<twinapi::Record>& stored, std::string_view id,
                                        bool backward) {
  std::optional<AddressPlace> at;
  for (const auto& record : stored) {
    const AddressPlace place = PlaceOf(*record);
    if (place.id != id) continue;
    if (!at || (backward ? ListedBefore(place, *at) : ListedBefore(*at, place))) at = place;
  }
  return at;
}

std::string PageLink(int64_t limit, std::string_view direction, std::string_view cursor) {
  std::string link(kAPIOrigin);
  link += "/v1/addresses?limit=" + std::to_string(limit) + "&" + std::string(direction) + "=" +
          std::string(cursor);
  return link;
}

}  // namespace

void Handle_iv_get_addresses(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, UnauthorizedSignUpMessage())) return;

  int64_t limit = kDefaultLimit;
  if (c.Query.count("limit") != 0) {
    std::optional<int64_t> parsed = ParseLimit(FirstValue(c, "limit"));
    if (!parsed) {
      c.JSON(kStatusInvalid,
             iv_get_addresses_error(kStatusInvalid, kCodeInvalid, "limit must be an integer between 1 and 100"));
      return;
    }
    limit = *parsed;
  }
  if (c.Query.count("before") != 0 && c.Query.count("after") != 0) {
    c.JSON(kStatusInvalid, iv_get_addresses_error(kStatusInvalid, kCodeInvalid,
                                                  "only one of before and after may be present in the query"));
    return;
  }

  const std::vector<twinapi::Record> stored = c.Store->All(kAddressRegister);
  std::vector<ListedAddress> listed;
  listed.reserve(stored.size());
  for (const auto& record : stored) {
    const json::value* del = record->if_contains("deleted");
    if (del != nullptr && del->is_bool() && del->get_bool()) continue;
    if (!iv_get_addresses_filterMatches(c, *record)) continue;
    listed.push_back(ListedAddress{record.get(), PlaceOf(*record), listed.size()});
  }
  const size_t total = listed.size();

  const std::string_view after = FirstValue(c, "after");
  const std::string_view before = FirstValue(c, "before");
  const bool backward = !before.empty();
  const std::string_view cursor = backward ? before : after;
  const size_t pageSize = static_cast<size_t>(limit);

  // The page is taken from the candidates moved to the front of `listed`:
  // every address without a cursor, else those listed after (or before) the
  // cursor's place.
  size_t candidates = total;
  if (!cursor.empty()) {
    std::optional<std::string> id = twinapi::decodeCursor(cursor);
    if (!id) {
      c.JSON(kStatusInvalid, iv_get_addresses_error(kStatusInvalid, kCodeInvalid,
                                                    backward ? "before is not a valid cursor"
                                                             : "after is not a valid cursor"));
      return;
    }
    // A cursor naming an address this world has never held has no place:
    // its page is empty.
    candidates = 0;
    if (std::optional<AddressPlace> place = CursorPlace(stored, *id, backward)) {
      const auto end = std::partition(listed.begin(), listed.end(), [&](const ListedAddress& a) {
        return backward ? ListedBefore(a.place, *place) : ListedBefore(*place, a.place);
      });
      candidates = static_cast<size_t>(end - listed.begin());
    }
  }
  // The first listed address, wanted only to tell whether a page is the
  // first one; found before the page is taken, which reorders the list.
  std::optional<std::string_view> firstListed;
  if (!cursor.empty() && candidates > 0) {
    firstListed = std::min_element(listed.begin(), listed.end(), ListedFirst)->place.id;
  }
  const auto begin = listed.begin();
  const size_t count = TakePage(begin, begin + static_cast<std::ptrdiff_t>(candidates), pageSize, backward);

  json::value previousURL = nullptr;
  if (firstListed && count > 0) {
    const std::string_view firstId = listed.front().place.id;
    if (!firstId.empty() && firstId != *firstListed) {
      previousURL = json::value(PageLink(limit, "before", twinapi::encodeCursor(firstId)));
    }
  }
  // Going forward, a next page exists when candidates remain past this one.
  json::value nextURL = nullptr;
  if (!backward && count < candidates) {
    nextURL = json::value(PageLink(limit, "after", twinapi::encodeCursor(listed[count - 1].place.id)));
  }

  json::array data;
  data.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    json::object item = *listed[i].record;
    item.erase("deleted");
    data.push_back(std::move(item));
  }

  const bool withTotal = iv_get_addresses_includesTotalCount(c);
  const json::object reply = ListReply(std::move(data), std::move(nextURL), std::move(previousURL),
                                       withTotal ? std::optional<size_t>(total) : std::nullopt);
  c.JSON(200, reply);
}

}  // namespace vek
