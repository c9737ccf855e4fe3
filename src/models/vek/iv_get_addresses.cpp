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

// Where the cursor's address stands, read from its stored records, listed or
// not: deleted addresses stay stored, so a cursor naming one keeps its place.
// Records that share an id share its cursors: going forward the cursor
// stands at the one listed last, going backward at the one listed first, so
// that a walk never returns to a record it has passed.
template <class Records, class FieldsOf>
std::optional<AddressPlace> CursorPlace(const Records& stored, FieldsOf fieldsOf, std::string_view id,
                                        bool backward) {
  std::optional<AddressPlace> at;
  for (const auto& record : stored) {
    const AddressPlace place = PlaceOf(fieldsOf(record));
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

// What a request asks of the listing, once its parameters are checked.
struct ListingRequest {
  int64_t limit = kDefaultLimit;
  std::optional<std::string> cursorId;  // the id the cursor names, when one was given
  bool backward = false;                // the cursor is a before cursor
  bool filtered = false;                // some filter parameter has a value
};

// A page: the listed records it holds, in order, and the ids its links name.
struct ListingPage {
  std::vector<const json::object*> items;
  std::optional<std::string_view> nextId;
  std::optional<std::string_view> previousId;
  size_t total = 0;
};

// The page taken from `listed`, every listed address in any order, with the
// cursor standing at `place` (null: a cursor naming no address this world
// has held).
ListingPage PageOfListed(std::vector<ListedAddress>& listed, const ListingRequest& q,
                         const std::optional<AddressPlace>& place) {
  ListingPage page;
  page.total = listed.size();
  const bool backward = q.backward;
  // The page is taken from the candidates moved to the front of `listed`:
  // every address without a cursor, else those listed after (or before) the
  // cursor's place.
  size_t candidates = listed.size();
  if (q.cursorId) {
    candidates = 0;
    if (place) {
      const auto end = std::partition(listed.begin(), listed.end(), [&](const ListedAddress& a) {
        return backward ? ListedBefore(a.place, *place) : ListedBefore(*place, a.place);
      });
      candidates = static_cast<size_t>(end - listed.begin());
    }
  }
  // The first listed address, wanted only to tell whether a page is the
  // first one; found before the page is taken, which reorders the list.
  std::optional<std::string_view> firstListed;
  if (q.cursorId && candidates > 0) {
    firstListed = std::min_element(listed.begin(), listed.end(), ListedFirst)->place.id;
  }
  const auto begin = listed.begin();
  const size_t count =
      TakePage(begin, begin + static_cast<std::ptrdiff_t>(candidates), static_cast<size_t>(q.limit), backward);

  if (firstListed && count > 0) {
    const std::string_view firstId = listed.front().place.id;
    if (!firstId.empty() && firstId != *firstListed) page.previousId = firstId;
  }
  // Going forward, a next page exists when candidates remain past this one.
  if (!backward && count < candidates) page.nextId = listed[count - 1].place.id;
  page.items.reserve(count);
  for (size_t i = 0; i < count; ++i) page.items.push_back(listed[i].record);
  return page;
}

// The page over every live address as the store holds them, sorted here: the
// listing as it reads when no order is kept for it.
ListingPage SortedPage(const twinapi::Ctx& c, const ListingRequest& q) {
  const std::vector<twinapi::Record> stored = c.Store->All(kAddressRegister);
  std::vector<ListedAddress> listed;
  listed.reserve(stored.size());
  for (const auto& record : stored) {
    if (IsDeleted(*record)) continue;
    if (q.filtered && !iv_get_addresses_filterMatches(c, *record)) continue;
    listed.push_back(ListedAddress{record.get(), PlaceOf(*record), listed.size()});
  }
  std::optional<AddressPlace> place;
  if (q.cursorId) {
    place = CursorPlace(stored, [](const twinapi::Record& r) -> const json::object& { return *r; }, *q.cursorId,
                        q.backward);
  }
  return PageOfListed(listed, q, place);
}

// The addresses that carry the cursor's id, wherever they stand.
std::optional<AddressPlace> IndexedCursorPlace(const twinapi::Ctx& c, const ListingRequest& q) {
  return CursorPlace(c.Store->WithId(kAddressRegister, *q.cursorId),
                     [](const twinapi::StoredRecord* r) -> const json::object& { return r->fields(); }, *q.cursorId,
                     q.backward);
}

// The page over the store's listing order, filtered: one pass in order, no
// sort.
ListingPage FilteredPage(const twinapi::Ctx& c, const ListingRequest& q, const twinapi::OrderedIndex& order) {
  std::vector<ListedAddress> listed;
  for (const twinapi::StoredRecord* r : order) {
    if (!iv_get_addresses_filterMatches(c, r->fields())) continue;
    listed.push_back(ListedAddress{&r->fields(), PlaceOf(r->fields()), listed.size()});
  }
  std::optional<AddressPlace> place;
  if (q.cursorId) place = IndexedCursorPlace(c, q);
  return PageOfListed(listed, q, place);
}

// The page over the store's listing order, unfiltered: a search for the
// cursor's place and a walk of one page.
ListingPage IndexedPage(const twinapi::Ctx& c, const ListingRequest& q, const twinapi::OrderedIndex& order) {
  ListingPage page;
  page.total = order.size();
  const size_t limit = static_cast<size_t>(q.limit);
  auto first = order.begin();
  auto last = order.end();
  if (q.cursorId) {
    const std::optional<AddressPlace> place = IndexedCursorPlace(c, q);
    if (!place) return page;  // a cursor naming no address this world has held
    const twinapi::IndexPlace at{true, place->created.has_value(), place->created.value_or(0), 0};
    if (q.backward) {
      last = order.lowerBound(at, place->id);
    } else {
      first = order.upperBound(at, place->id);
    }
  }
  if (q.backward) {
    // The last `limit` addresses before the cursor's place.
    first = last;
    for (size_t n = 0; n < limit && first != order.begin(); ++n) --first;
  }
  for (auto it = first; it != last && page.items.size() < limit; ++it) page.items.push_back(&(*it)->fields());
  if (page.items.empty()) return page;

  if (q.cursorId && first != order.begin()) {
    const std::string_view firstId = PlaceOf(*page.items.front()).id;
    if (!firstId.empty() && firstId != PlaceOf((*order.begin())->fields()).id) page.previousId = firstId;
  }
  if (!q.backward) {
    auto next = first;
    std::advance(next, static_cast<std::ptrdiff_t>(page.items.size()));
    if (next != last) page.nextId = PlaceOf(*page.items.back()).id;
  }
  return page;
}

}  // namespace

twinapi::IndexSpec AddressListingIndex() {
  twinapi::IndexSpec spec;
  spec.name = kAddressListingIndex;
  spec.descending = true;
  spec.place = [](const json::object& record) {
    const AddressPlace place = PlaceOf(record);
    return twinapi::IndexPlace{!IsDeleted(record), place.created.has_value(), place.created.value_or(0), 0};
  };
  return spec;
}

namespace {

// Checks the parameters; on a refusal writes the reply and returns nothing.
std::optional<ListingRequest> ReadListingRequest(twinapi::Ctx& c) {
  auto reject = [&c](std::string_view message) {
    c.JSON(kStatusInvalid, iv_get_addresses_error(kStatusInvalid, kCodeInvalid, message));
    return std::nullopt;
  };
  ListingRequest q;
  if (c.Query.count("limit") != 0) {
    std::optional<int64_t> parsed = ParseLimit(FirstValue(c, "limit"));
    if (!parsed) return reject("limit must be an integer between 1 and 100");
    q.limit = *parsed;
  }
  if (c.Query.count("before") != 0 && c.Query.count("after") != 0) {
    return reject("only one of before and after may be present in the query");
  }
  const std::string_view after = FirstValue(c, "after");
  const std::string_view before = FirstValue(c, "before");
  q.backward = !before.empty();
  const std::string_view cursor = q.backward ? before : after;
  if (!cursor.empty()) {
    q.cursorId = twinapi::decodeCursor(cursor);
    if (!q.cursorId) return reject(q.backward ? "before is not a valid cursor" : "after is not a valid cursor");
  }
  for (const auto& [name, values] : c.Query) {
    if (!values.empty() && (Bracketed(name, "metadata[") || Bracketed(name, "date_created["))) q.filtered = true;
  }
  return q;
}

void WriteListing(twinapi::Ctx& c, const ListingRequest& q, const ListingPage& page) {
  json::array data;
  data.reserve(page.items.size());
  for (const json::object* record : page.items) {
    json::object item = *record;
    item.erase("deleted");
    data.push_back(std::move(item));
  }
  json::value nextURL = nullptr;
  if (page.nextId) nextURL = json::value(PageLink(q.limit, "after", twinapi::encodeCursor(*page.nextId)));
  json::value previousURL = nullptr;
  if (page.previousId) {
    previousURL = json::value(PageLink(q.limit, "before", twinapi::encodeCursor(*page.previousId)));
  }
  const bool withTotal = iv_get_addresses_includesTotalCount(c);
  const json::object reply = ListReply(std::move(data), std::move(nextURL), std::move(previousURL),
                                       withTotal ? std::optional<size_t>(page.total) : std::nullopt);
  c.JSON(200, reply);
}

}  // namespace

void Handle_iv_get_addresses(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, UnauthorizedSignUpMessage())) return;
  const std::optional<ListingRequest> q = ReadListingRequest(c);
  if (!q) return;
  const twinapi::OrderedIndex* order = c.Store->Index(kAddressRegister, kAddressListingIndex);
  // A cursor naming the empty id stands with the addresses that have no id
  // text, which the store's id index does not hold.
  if (order == nullptr || (q->cursorId && q->cursorId->empty())) {
    WriteListing(c, *q, SortedPage(c, *q));
  } else if (q->filtered) {
    WriteListing(c, *q, FilteredPage(c, *q, *order));
  } else {
    WriteListing(c, *q, IndexedPage(c, *q, *order));
  }
}

void iv_get_addresses_sorted(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, UnauthorizedSignUpMessage())) return;
  if (const std::optional<ListingRequest> q = ReadListingRequest(c)) WriteListing(c, *q, SortedPage(c, *q));
}

}  // namespace vek
