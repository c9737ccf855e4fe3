// GET /postcards: the live postcards, newest first by default, with the
// service's filters, one sort option and cursors that name a postcard id.
// A pure read: no record changes, no sequence is drawn, the clock is not read.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "models/vek/mail.hpp"
#include "models/vek/postcard_time.hpp"
#include "models/vek/twin.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {
namespace {

namespace json = twinapi::json;

// The request's decoded query: name -> values in the order they came.
using QueryValues = decltype(twinapi::Ctx::Query);

constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kMaxLimit = 100;

// Sub-key -> first value (untrimmed) of every name[sub] parameter.
using DeepParams = std::map<std::string, std::string, std::less<>>;

// The first value of the parameter, trimmed; empty when it is absent.
std::string_view FirstValue(const twinapi::Ctx& c, std::string_view name) {
  auto it = c.Query.find(name);
  if (it == c.Query.end() || it->second.empty()) return {};
  return TrimUnicodeSpace(it->second.front());
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The values of a list parameter: those of name, then those of name[]; each
// stripped of surrounding brackets and split at commas, each piece trimmed
// and unquoted. So size=4x6,6x9, size[]=4x6&size[]=6x9 and size=["4x6","6x9"]
// read alike.
std::vector<std::string> iv_op_get_postcards_values(const QueryValues& query, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& key : {std::string(name), std::string(name) + "[]"}) {
    auto it = query.find(key);
    if (it == query.end()) continue;
    for (const std::string& raw : it->second) {
      std::string_view rest = TrimChars(raw, "[]");
      for (;;) {
        const size_t comma = rest.find(',');
        std::string_view piece = TrimUnicodeSpace(rest.substr(0, comma));
        piece = TrimUnicodeSpace(TrimChars(piece, "\"'"));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  return out;
}

// Every name[sub] parameter with a non-empty sub-key and a value.
DeepParams iv_op_get_postcards_deep(const QueryValues& query, std::string_view name) {
  DeepParams out;
  const std::string open = std::string(name) + "[";
  for (auto it = query.lower_bound(open); it != query.end() && it->first.rfind(open, 0) == 0; ++it) {
    const std::string& key = it->first;
    if (key.size() <= open.size() + 1 || key.back() != ']' || it->second.empty()) continue;
    out.emplace(key.substr(open.size(), key.size() - open.size() - 1), it->second.front());
  }
  return out;
}

// A text read as a time: RFC 3339, a date-time without a zone, or a date.
// Anything that is not a text, and digits alone, do not read.
std::optional<UTCInstant> iv_op_get_postcards_parseTime(const json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const std::string_view trimmed = TrimUnicodeSpace(v->get_string());
  if (trimmed.empty()) return std::nullopt;
  return ParseDateText(trimmed);
}

// A record's value read as text: the text, or the empty text.
std::string_view TextOf(const json::object& record, std::string_view key) {
  const json::value* v = record.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

// Every (operator, value) pair holds for the record's date text: as
// instants when both read as times, else as texts.
bool iv_op_get_postcards_dateMatch(std::string_view recordText, const DeepParams& ops) {
  const json::value recordValue(recordText);
  const std::optional<UTCInstant> recordTime = iv_op_get_postcards_parseTime(&recordValue);
  for (const auto& [op, value] : ops) {
    const json::value bound(value);
    const std::optional<UTCInstant> boundTime = iv_op_get_postcards_parseTime(&bound);
    std::strong_ordering order = std::strong_ordering::equal;
    if (recordTime && boundTime) {
      order = *recordTime <=> *boundTime;
    } else {
      order = recordText.compare(value) <=> 0;
    }
    bool pass = false;
    if (op == "gt") {
      pass = order > 0;
    } else if (op == "lt") {
      pass = order < 0;
    } else if (op == "gte") {
      pass = order >= 0;
    } else if (op == "lte") {
      pass = order <= 0;
    } else {
      pass = order == 0;
    }
    if (!pass) return false;
  }
  return true;
}

// "deleted" is true, or a text that reads "true" in any case.
bool iv_op_get_postcards_isDeleted(const json::object& record) {
  const json::value* deleted = record.if_contains("deleted");
  if (deleted == nullptr) return false;
  if (deleted->is_bool()) return deleted->get_bool();
  return deleted->is_string() && EqualFoldUnicode(TrimUnicodeSpace(deleted->get_string()), "true");
}

// Goes out later than it was created.
bool iv_op_get_postcards_isScheduled(const json::object& record) {
  const std::optional<UTCInstant> send = iv_op_get_postcards_parseTime(record.if_contains("send_date"));
  const std::optional<UTCInstant> created = iv_op_get_postcards_parseTime(record.if_contains("date_created"));
  if (send && created) return *send > *created;
  const json::value* sendText = record.if_contains("send_date");
  const json::value* createdText = record.if_contains("date_created");
  if (sendText == nullptr || !sendText->is_string() || sendText->get_string().empty()) return false;
  if (createdText == nullptr || !createdText->is_string() || createdText->get_string().empty()) return false;
  return std::string_view(sendText->get_string()) > std::string_view(createdText->get_string());
}

// The filters of one request, read once.
struct Filters {
  std::string_view campaignId;
  std::string_view status;
  std::string_view mailType;
  std::vector<std::string> sizes;
  DeepParams created;
  DeepParams sent;
  std::string_view scheduled;
  DeepParams metadata;
};

bool Keep(const Filters& f, const json::object& record) {
  if (!f.campaignId.empty() && TextOf(record, "campaign_id") != f.campaignId) return false;
  if (!f.status.empty() && TextOf(record, "status") != f.status) return false;
  if (!f.mailType.empty() && TextOf(record, "mail_type") != f.mailType) return false;
  if (!f.sizes.empty() && std::find(f.sizes.begin(), f.sizes.end(), TextOf(record, "size")) == f.sizes.end()) {
    return false;
  }
  if (!f.created.empty() && !iv_op_get_postcards_dateMatch(TextOf(record, "date_created"), f.created)) return false;
  if (!f.sent.empty() && !iv_op_get_postcards_dateMatch(TextOf(record, "send_date"), f.sent)) return false;
  if (!f.scheduled.empty() && (f.scheduled == "true") != iv_op_get_postcards_isScheduled(record)) return false;
  if (!f.metadata.empty()) {
    const json::value* metadata = record.if_contains("metadata");
    if (metadata == nullptr || !metadata->is_object()) return false;
    for (const auto& [key, want] : f.metadata) {
      if (twinapi::AsString(metadata->get_object().if_contains(key)) != want) return false;
    }
  }
  return true;
}

// A listed postcard: its stored record, which the handler step holds, and
// what the order reads. Only the records of the page are copied into the reply.
struct Listed {
  const json::object* record;
  std::string_view key;                // the store key, the id of a record without one
  std::optional<UTCInstant> sortTime;  // the sort field, when it reads as a time
  std::string_view sortText;           // the sort field as text
  std::string_view id;
};

// a against b on the sort field: as instants when both read, else as texts;
// equal ones by id.
std::strong_ordering Compare(const Listed& a, const Listed& b) {
  std::strong_ordering order = (a.sortTime && b.sortTime) ? *a.sortTime <=> *b.sortTime
                                                          : a.sortText.compare(b.sortText) <=> 0;
  if (order != 0) return order;
  return a.id.compare(b.id) <=> 0;
}

// A whole number from 1 to the maximum, with an optional sign.
std::optional<int64_t> ParseLimit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (n < 1 || n > kMaxLimit) return std::nullopt;
  return n;
}

std::string PageLink(int64_t limit, std::string_view direction, std::string_view id) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string link(kAPIOrigin);
  link += "/v1/postcards?limit=" + std::to_string(limit) + "&" + std::string(direction) + "=";
  link += boost::urls::encode(id, boost::urls::unreserved_chars, opts);
  return link;
}

// What a request asks of the listing, once its parameters are checked.
struct ListingRequest {
  int64_t limit = kDefaultLimit;
  std::string_view after;
  std::string_view before;
  std::string sortField = "date_created";
  bool ascending = false;
  Filters filters;
  bool filtered = false;  // some filter is given
};

// A page: its records, in order, with the keys they are stored under, the
// ids its links name and the number of records listed.
struct ListingPage {
  struct Item {
    const json::object* record;
    std::string_view key;
  };
  std::vector<Item> items;
  std::optional<std::string_view> nextId;
  std::optional<std::string_view> previousId;
  size_t total = 0;
};

// The name of the order the store keeps for a sort.
std::string OrderName(std::string_view field, bool ascending) {
  return std::string(field) + (ascending ? " asc" : " desc");
}

Listed ListedOf(const json::object& record, std::string_view key, const std::string& sortField) {
  Listed item{&record, key, iv_op_get_postcards_parseTime(record.if_contains(sortField)), TextOf(record, sortField),
              TextOf(record, "id")};
  if (item.id.empty()) item.id = key;
  return item;
}

// The page of `listed`, the listed postcards in listing order; nothing when
// the cursor names none of them.
std::optional<ListingPage> PageOfSorted(const std::vector<Listed>& listed, const ListingRequest& q) {
  const size_t n = listed.size();
  const size_t pageSize = static_cast<size_t>(q.limit);
  // Where a cursor's postcard stands. Records that share an id share its
  // cursors: "after" stands at the last of them and "before" at the first, so
  // that a walk never comes back to a record it has passed.
  auto firstOf = [&listed](std::string_view id) -> std::optional<size_t> {
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].id == id) return i;
    }
    return std::nullopt;
  };
  auto lastOf = [&listed](std::string_view id) -> std::optional<size_t> {
    for (size_t i = listed.size(); i > 0; --i) {
      if (listed[i - 1].id == id) return i - 1;
    }
    return std::nullopt;
  };
  size_t start = 0;
  size_t end = std::min(pageSize, n);
  if (!q.after.empty()) {
    std::optional<size_t> at = lastOf(q.after);
    if (!at) return std::nullopt;
    start = *at + 1;
    end = std::min(start + pageSize, n);
  } else if (!q.before.empty()) {
    std::optional<size_t> at = firstOf(q.before);
    if (!at) return std::nullopt;
    end = *at;
    start = end > pageSize ? end - pageSize : 0;
  }
  ListingPage page;
  page.total = n;
  if (end < n && start < end && !listed[end - 1].id.empty()) page.nextId = listed[end - 1].id;
  const bool cursor = !q.after.empty() || !q.before.empty();
  if (cursor && start > 0 && start < end) page.previousId = listed[start].id;
  for (size_t i = start; i < end; ++i) page.items.push_back({listed[i].record, listed[i].key});
  return page;
}

// Every live postcard that passes the filters, gathered in ascending key
// order and sorted here: the listing as it reads when no order is kept for it.
// What a sorted page views: the keys and records it was gathered from.
struct Held {
  std::vector<std::string> keys;
  std::vector<twinapi::Record> records;
};

std::optional<ListingPage> SortedPage(const twinapi::Ctx& c, const ListingRequest& q, Held& held) {
  held.keys = c.Store->Keys(kPostcardRegister);
  std::vector<Listed> listed;
  for (const std::string& key : held.keys) {
    twinapi::Record stored = c.Store->Get(kPostcardRegister, key);
    if (stored == nullptr || iv_op_get_postcards_isDeleted(*stored) || !Keep(q.filters, *stored)) continue;
    listed.push_back(ListedOf(*stored, key, q.sortField));
    held.records.push_back(std::move(stored));
  }
  const bool ascending = q.ascending;
  std::stable_sort(listed.begin(), listed.end(), [ascending](const Listed& a, const Listed& b) {
    return ascending ? Compare(a, b) < 0 : Compare(a, b) > 0;
  });
  return PageOfSorted(listed, q);
}

// The listed postcards that pass the filters, in the order the store keeps:
// one pass, no sort.
std::optional<ListingPage> FilteredPage(const ListingRequest& q, const twinapi::OrderedIndex& order) {
  std::vector<Listed> listed;
  for (const twinapi::StoredRecord* r : order) {
    if (Keep(q.filters, r->fields())) listed.push_back(ListedOf(r->fields(), r->key(), q.sortField));
  }
  return PageOfSorted(listed, q);
}

// The page over the order the store keeps, unfiltered: the cursor's postcard
// found by its id, and a walk of one page.
std::optional<ListingPage> IndexedPage(const twinapi::Ctx& c, const ListingRequest& q,
                                       const twinapi::OrderedIndex& order) {
  using Iterator = twinapi::OrderedIndex::iterator;
  const size_t limit = static_cast<size_t>(q.limit);
  // The listed postcard the cursor names: the last (after) or first (before)
  // in listing order of those whose id, or key when they have no id, it is.
  auto cursorAt = [&](std::string_view id, bool last) -> std::optional<Iterator> {
    std::vector<const twinapi::StoredRecord*> named = c.Store->WithId(kPostcardRegister, id);
    if (const twinapi::StoredRecord* byKey = c.Store->Find(kPostcardRegister, id);
        byKey != nullptr && order.tieOf(byKey) == id) {
      named.push_back(byKey);
    }
    std::optional<Iterator> at;
    for (const twinapi::StoredRecord* r : named) {
      const Iterator it = order.find(r);
      if (it == order.end()) continue;
      if (!at || (last ? order.before(**at, r) : order.before(r, **at))) at = it;
    }
    return at;
  };

  Iterator start = order.begin();
  Iterator end = order.end();
  if (!q.after.empty()) {
    const std::optional<Iterator> at = cursorAt(q.after, true);
    if (!at) return std::nullopt;
    start = std::next(*at);
  } else if (!q.before.empty()) {
    const std::optional<Iterator> at = cursorAt(q.before, false);
    if (!at) return std::nullopt;
    end = *at;
    start = end;
    for (size_t n = 0; n < limit && start != order.begin(); ++n) --start;
  }
  ListingPage page;
  page.total = order.size();
  Iterator it = start;
  for (; it != end && page.items.size() < limit; ++it) page.items.push_back({&(*it)->fields(), (*it)->key()});
  if (page.items.empty()) return page;
  // `it` is where the page ends; records after it make a next page.
  if (it != order.end()) {
    const std::string_view lastId = order.tieOf(*std::prev(it));
    if (!lastId.empty()) page.nextId = lastId;
  }
  const bool cursor = !q.after.empty() || !q.before.empty();
  if (cursor && start != order.begin()) page.previousId = order.tieOf(*start);
  return page;
}

// Checks the parameters; on a refusal writes the reply and returns nothing.
std::optional<ListingRequest> ReadListingRequest(twinapi::Ctx& c) {
  auto reject = [&c](std::string_view message) {
    WriteError(c, kStatusInvalid, kCodeInvalid, message);
    return std::nullopt;
  };
  ListingRequest q;
  if (c.Query.count("limit") != 0) {
    std::optional<int64_t> parsed = ParseLimit(FirstValue(c, "limit"));
    if (!parsed) return reject("limit must be an integer between 1 and 100");
    q.limit = *parsed;
  }
  q.after = FirstValue(c, "after");
  q.before = FirstValue(c, "before");
  if (!q.after.empty() && !q.before.empty()) return reject("only one of before and after may be supplied");

  const DeepParams sortBy = iv_op_get_postcards_deep(c.Query, "sort_by");
  if (!sortBy.empty()) {
    const auto& [field, direction] = *sortBy.begin();
    if (sortBy.size() > 1 || (field != "date_created" && field != "send_date")) {
      return reject("sort_by must name exactly one of date_created or send_date");
    }
    if (direction != "asc" && direction != "desc") return reject("sort_by direction must be asc or desc");
    q.sortField = field;
    q.ascending = direction == "asc";
  }

  Filters& f = q.filters;
  f.campaignId = FirstValue(c, "campaign_id");
  f.status = FirstValue(c, "status");
  f.mailType = FirstValue(c, "mail_type");
  f.sizes = iv_op_get_postcards_values(c.Query, "size");
  f.created = iv_op_get_postcards_deep(c.Query, "date_created");
  f.sent = iv_op_get_postcards_deep(c.Query, "send_date");
  f.scheduled = FirstValue(c, "scheduled");
  f.metadata = iv_op_get_postcards_deep(c.Query, "metadata");
  q.filtered = !f.campaignId.empty() || !f.status.empty() || !f.mailType.empty() || !f.sizes.empty() ||
               !f.created.empty() || !f.sent.empty() || !f.scheduled.empty() || !f.metadata.empty();
  return q;
}

void WriteListing(twinapi::Ctx& c, const ListingRequest& q, const std::optional<ListingPage>& page) {
  if (!page) {
    WriteError(c, kStatusInvalid, kCodeInvalid,
               !q.after.empty() ? "after is not a valid cursor" : "before is not a valid cursor");
    return;
  }
  json::value nextURL = nullptr;
  if (page->nextId) nextURL = json::value(PageLink(q.limit, "after", *page->nextId));
  json::value previousURL = nullptr;
  if (page->previousId) previousURL = json::value(PageLink(q.limit, "before", *page->previousId));

  json::array data;
  data.reserve(page->items.size());
  for (const ListingPage::Item& item : page->items) {
    json::object record = *item.record;
    const json::value* id = record.if_contains("id");
    if (id == nullptr || !id->is_string() || id->get_string().empty()) record["id"] = item.key;
    const json::value* object = record.if_contains("object");
    if (object == nullptr || !object->is_string() || object->get_string().empty()) record["object"] = "postcard";
    data.push_back(std::move(record));
  }
  const std::vector<std::string> include = iv_op_get_postcards_values(c.Query, "include");
  const bool withTotal = std::find(include.begin(), include.end(), "total_count") != include.end();
  const json::object reply = ListReply(std::move(data), std::move(nextURL), std::move(previousURL),
                                       withTotal ? std::optional<size_t>(page->total) : std::nullopt);
  c.JSON(200, reply);
}

}  // namespace

std::vector<twinapi::IndexSpec> PostcardListingIndexes() {
  std::vector<twinapi::IndexSpec> specs;
  for (const char* field : {"date_created", "send_date"}) {
    for (const bool ascending : {true, false}) {
      twinapi::IndexSpec spec;
      spec.name = OrderName(field, ascending);
      spec.descending = !ascending;
      spec.keyForMissingId = true;
      spec.place = [field = std::string(field)](const json::object& record) {
        const std::optional<UTCInstant> t = iv_op_get_postcards_parseTime(record.if_contains(field));
        return twinapi::IndexPlace{!iv_op_get_postcards_isDeleted(record), t.has_value(), t ? t->sec : 0,
                                   t ? t->nsec : 0};
      };
      specs.push_back(std::move(spec));
    }
  }
  return specs;
}

void Handle_iv_op_get_postcards(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, UnauthorizedSignUpMessage())) return;
  const std::optional<ListingRequest> q = ReadListingRequest(c);
  if (!q) return;
  const twinapi::OrderedIndex* order = c.Store->Index(kPostcardRegister, OrderName(q->sortField, q->ascending));
  // The kept order agrees with the listing's own only while every listed
  // postcard's sort field reads as a time: a text that does not is compared
  // as text against each neighbour, which no single order can hold.
  if (order == nullptr || order->unranked() != 0) {
    Held held;
    WriteListing(c, *q, SortedPage(c, *q, held));
  } else if (q->filtered) {
    WriteListing(c, *q, FilteredPage(*q, *order));
  } else {
    WriteListing(c, *q, IndexedPage(c, *q, *order));
  }
}

void iv_op_get_postcards_sorted(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, UnauthorizedSignUpMessage())) return;
  const std::optional<ListingRequest> q = ReadListingRequest(c);
  if (!q) return;
  Held held;
  WriteListing(c, *q, SortedPage(c, *q, held));
}

}  // namespace vek
