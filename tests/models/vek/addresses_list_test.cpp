// GET /addresses on the canonical world: order, parameter errors, filters,
// the total count, and paging with cursors while the address book changes.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "models/vek/mail_twin_fixture.hpp"
#include "runtime/world/cursor.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using testing::ErrorOf;
using testing::Text;

constexpr const char* kR = "adr_000000000000100f";  // the return address, created first
constexpr const char* k1 = "adr_0000000000001001";
constexpr const char* k2 = "adr_0000000000001002";
constexpr const char* k3 = "adr_0000000000001003";
constexpr const char* k4 = "adr_0000000000001004";
constexpr const char* k5 = "adr_0000000000001005";
constexpr const char* kNew = "adr_0000000000000001";  // the first address created

using Ids = std::vector<std::string>;

struct Listing {
  Ids ids;
  json::object reply;

  std::string Link(const char* member) const {
    const json::value& v = reply.at(member);
    return v.is_null() ? "null" : Text(v);
  }
};

class AddressList : public testing::MailTwin {
 protected:
  Listing List(const std::string& query) {
    auto reply = Call("GET", "/addresses" + query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    Listing out;
    const json::value v = reply.JSON();
    if (!v.is_object()) return out;
    out.reply = v.get_object();
    for (const auto& item : out.reply.at("data").as_array()) {
      const json::value* id = item.as_object().if_contains("id");
      out.ids.push_back(id != nullptr ? Text(*id) : "<absent>");
    }
    EXPECT_EQ(out.reply.at("count"), static_cast<int64_t>(out.ids.size()));
    return out;
  }
  std::string Create() {
    auto reply = Call("POST", "/addresses", R"({"name": "n", "address_line1": "1 A St", "address_country": "FR"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Text(reply.JSON().at("id"));
  }
  void Delete(const std::string& id) { EXPECT_EQ(Call("DELETE", "/addresses/" + id).status, 200) << id; }
  // The pages met by following one link member from the first query; a
  // walk that does not end within 16 pages stops there.
  std::vector<Listing> Walk(std::string query, const char* member) {
    std::vector<Listing> pages;
    while (pages.size() < 16) {
      pages.push_back(List(query));
      const std::string link = pages.back().Link(member);
      if (link == "null") return pages;
      query = link.substr(link.find('?'));
    }
    return pages;
  }
};

std::string Link(int limit, const char* direction, const std::string& id) {
  return "https://api.vekmail.test/v1/addresses?limit=" + std::to_string(limit) + "&" + direction + "=" +
         tamsel::encodeCursor(id);
}

std::string Query(const char* direction, const std::string& id) {
  return std::string(direction) + "=" + tamsel::encodeCursor(id);
}

TEST_F(AddressList, BootListsTheSixSeededAddressesNewestFirst) {
  const Listing page = List("");
  EXPECT_EQ(page.ids, (Ids{k5, k4, k3, k2, k1, kR}));
  EXPECT_EQ(page.reply.at("object"), "list");
  EXPECT_EQ(page.Link("next_url"), "null");
  EXPECT_EQ(page.Link("previous_url"), "null");
  EXPECT_FALSE(page.reply.contains("total_count"));
  // Items are the stored records without "deleted", otherwise unchanged.
  json::object stored = *Stored(k1);
  ASSERT_TRUE(stored.erase("deleted"));
  EXPECT_EQ(page.reply.at("data").at(4), json::value(stored));
}

TEST_F(AddressList, ParameterErrorsInOrder) {
  const std::string limit = "422 invalid: limit must be an integer between 1 and 100";
  const std::string both = "422 invalid: only one of before and after may be present in the query";
  const std::string badAfter = "422 invalid: after is not a valid cursor";
  const std::string badBefore = "422 invalid: before is not a valid cursor";
  const std::string cursor = tamsel::encodeCursor(k3);
  std::string altered = cursor;
  altered.back() = altered.back() == '0' ? '1' : '0';
  // The same checksum in upper case.
  std::string upper = cursor;
  for (size_t i = upper.rfind('.'); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  ASSERT_NE(upper, cursor) << "the checksum has no letter";

  const std::pair<std::string, std::string> cases[] = {
      {"?limit=0", limit},
      {"?limit=101", limit},
      {"?limit=abc", limit},
      {"?limit=", limit},
      {"?limit", limit},
      {"?limit=1.5", limit},
      {"?limit=-3", limit},
      {"?limit=99999999999999999999", limit},
      {"?limit=abc&limit=5", limit},  // the first value counts
      {"?limit=0&before=&after=", limit},
      {"?before=&after=", both},
      {"?after=xyz&before=" + cursor, both},
      {"?after=xyz", badAfter},
      {"?after=" + altered, badAfter},
      {"?after=" + upper, badAfter},
      {"?after=YWJj.1a47e90b=", badAfter},
      {"?before=xyz", badBefore},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(ErrorOf(Call("GET", "/addresses" + query)), want) << query;

  EXPECT_EQ(List("?limit=%207%20").ids.size(), 6u);
  EXPECT_EQ(List("?limit=+2").ids, (Ids{k5, k4}));
  EXPECT_EQ(List("?limit=100&limit=abc").ids.size(), 6u);
  EXPECT_EQ(List("?after=").ids.size(), 6u);  // an empty cursor is the first page
  EXPECT_EQ(List("?before=").ids.size(), 6u);
}

TEST_F(AddressList, PagesForwardAndBackward) {
  ASSERT_EQ(Create(), kNew);  // seven addresses, the new one newest

  Listing p1 = List("?limit=3");
  EXPECT_EQ(p1.ids, (Ids{kNew, k5, k4}));
  EXPECT_EQ(p1.Link("next_url"), Link(3, "after", k4));
  EXPECT_EQ(p1.Link("previous_url"), "null");

  Listing p2 = List("?limit=3&" + Query("after", k4));
  EXPECT_EQ(p2.ids, (Ids{k3, k2, k1}));
  EXPECT_EQ(p2.Link("next_url"), Link(3, "after", k1));
  EXPECT_EQ(p2.Link("previous_url"), Link(3, "before", k3));

  Listing p3 = List("?limit=3&" + Query("after", k1));
  EXPECT_EQ(p3.ids, (Ids{kR}));
  EXPECT_EQ(p3.Link("next_url"), "null");
  EXPECT_EQ(p3.Link("previous_url"), Link(3, "before", kR));

  // Backward: the items just before the cursor's, never a next link.
  Listing b2 = List("?limit=3&" + Query("before", kR));
  EXPECT_EQ(b2.ids, (Ids{k3, k2, k1}));
  EXPECT_EQ(b2.Link("next_url"), "null");
  EXPECT_EQ(b2.Link("previous_url"), Link(3, "before", k3));
  Listing b1 = List("?limit=3&" + Query("before", k3));
  EXPECT_EQ(b1.ids, (Ids{kNew, k5, k4}));
  EXPECT_EQ(b1.Link("previous_url"), "null");  // the page starts the list
  Listing b0 = List("?limit=3&" + Query("before", k5));
  EXPECT_EQ(b0.ids, (Ids{kNew}));

  // A page that exactly fills the limit at the end has no next link.
  Listing last = List("?limit=2&" + Query("after", k2));
  EXPECT_EQ(last.ids, (Ids{k1, kR}));
  EXPECT_EQ(last.Link("next_url"), "null");
}

// Pages are taken from the unsorted book one at a time; walking them with
// next and previous links must give back the single-page order exactly.
TEST_F(AddressList, WalkingPagesGivesTheWholeOrder) {
  for (int i = 0; i < 25; ++i) Create();  // created within one second: ordered by id
  const Ids all = List("?limit=100").ids;
  ASSERT_EQ(all.size(), 31u);

  // Eight pages are needed each way; a walk stops at 16.
  Ids forward;
  for (const Listing& page : Walk("?limit=4", "next_url")) {
    forward.insert(forward.end(), page.ids.begin(), page.ids.end());
  }
  EXPECT_EQ(forward, all);

  Ids backward = {all.back()};
  for (const Listing& page : Walk("?limit=4&" + Query("before", all.back()), "previous_url")) {
    backward.insert(backward.begin(), page.ids.begin(), page.ids.end());
  }
  EXPECT_EQ(backward, all);
}

// Seeded records may share an id, or have none; a cursor carries only the
// id. Walking by next_url, or back by previous_url, must still end and list
// no record twice; records sharing a cursor may be passed over.
TEST_F(AddressList, WalksEndWhereRecordsShareAnIdOrHaveNone) {
  Seed(R"({"state_address": {
    "k_a": {"id": "adr_a", "name": "A", "date_created": "2026-01-31T00:00:04Z"},
    "k_s1": {"id": "adr_same", "name": "S1", "date_created": "2026-01-31T00:00:03Z"},
    "k_b": {"id": "adr_b", "name": "B", "date_created": "2026-01-31T00:00:02Z"},
    "k_s2": {"id": "adr_same", "name": "S2", "date_created": "2026-01-31T00:00:01Z"},
    "k_n1": {"name": "N1", "date_created": "2026-01-07T00:00:03Z"},
    "k_m": {"id": "adr_m", "name": "M", "date_created": "2026-01-07T00:00:02Z"},
    "k_n2": {"name": "N2", "date_created": "2026-01-07T00:00:01Z"}}})");
  ASSERT_EQ(List("?limit=100").ids,
            (Ids{"adr_a", "adr_same", "adr_b", "adr_same", "<absent>", "adr_m", "<absent>", k5, k4, k3, k2, k1, kR}));

  // An item by its id and name, which tell every record here apart.
  auto identity = [](const json::value& item) {
    const json::value* id = item.as_object().if_contains("id");
    return (id != nullptr ? Text(*id) : "<absent>") + " " + Text(item.at("name"));
  };

  for (const char* limit : {"1", "2", "3"}) {
    for (const char* member : {"next_url", "previous_url"}) {
      const std::string start =
          std::string("?limit=") + limit + (member == std::string("previous_url") ? "&" + Query("before", kR) : "");
      const std::vector<Listing> pages = Walk(start, member);
      EXPECT_EQ(pages.back().Link(member), "null") << limit << " " << member << ": the walk does not end";
      std::set<std::string> seen;
      for (const Listing& page : pages) {
        for (const auto& item : page.reply.at("data").as_array()) {
          EXPECT_TRUE(seen.insert(identity(item)).second) << limit << " " << member << ": listed twice: " << identity(item);
        }
      }
      // The seeded addresses, which have ids of their own, are all met.
      for (const char* id : {k5, k4, k3, k2, k1}) {
        EXPECT_EQ(seen.count(identity(json::value(*Stored(id)))), 1u) << limit << " " << member << ": " << id;
      }
    }
  }
}

TEST_F(AddressList, CursorsKeepTheirPlaceWhileAddressesAreDeleted) {
  Listing p1 = List("?limit=2");
  ASSERT_EQ(p1.ids, (Ids{k5, k4}));
  Delete(k5);
  Delete(k4);
  // The deleted item named by next_url still says where the next page starts.
  Listing p2 = List("?limit=2&" + Query("after", k4));
  EXPECT_EQ(p2.ids, (Ids{k3, k2}));
  EXPECT_EQ(p2.Link("previous_url"), "null");  // k3 now starts the list
  Delete(k3);
  Delete(k2);
  Listing p3 = List("?limit=2&" + Query("after", k2));
  EXPECT_EQ(p3.ids, (Ids{k1, kR}));
  EXPECT_EQ(List("?limit=2&" + Query("before", k5)).ids, Ids{});

  // A cursor naming an address filtered out of the list is placed too.
  EXPECT_EQ(List("?metadata[role]=return_address&" + Query("after", k1)).ids, (Ids{kR}));
  EXPECT_EQ(List("?metadata[role]=return_address&" + Query("before", k1)).ids, Ids{});
}

TEST_F(AddressList, UnknownCursorGivesAnEmptyPage) {
  for (const std::string& query : {Query("after", "adr_ffffffffffffffff"), Query("before", "adr_nope"),
                                   Query("after", "")}) {
    Listing page = List("?" + query);
    EXPECT_EQ(page.ids, Ids{}) << query;
    EXPECT_EQ(page.Link("next_url"), "null") << query;
    EXPECT_EQ(page.Link("previous_url"), "null") << query;
  }
}

TEST_F(AddressList, ResetForgetsDeletedAddresses) {
  ASSERT_EQ(Create(), kNew);
  Delete(kNew);
  EXPECT_EQ(List("?limit=1&" + Query("after", kNew)).ids, (Ids{k5}));
  ASSERT_EQ(tamsel::testing::Serve(*twin_, "POST", "/_tamsel/reset").status, 204);
  EXPECT_EQ(List("?limit=1&" + Query("after", kNew)).ids, Ids{});
  // Seeded addresses deleted before the reset are back in the world.
  EXPECT_EQ(List("?limit=1&" + Query("after", k5)).ids, (Ids{k4}));
}

TEST_F(AddressList, Filters) {
  const std::pair<std::string, Ids> cases[] = {
      {"metadata[segment]=business", {k2}},
      {"metadata[customer_id]=cus_4471&metadata[source]=web_signup", {k1}},
      {"metadata[customer_id]=cus_4471&metadata[source]=other", {}},
      {"metadata[segment]=", {k5, k4, k3, k1, kR}},  // a missing member reads as empty
      {"metadata[]=x", {}},
      {"metadata[segment]=business&metadata[segment]=x", {k2}},  // the first value counts
      {"date_created[gt]=2026-01-04T00:00:00Z", {k5, k4, k3}},
      {"date_created[gt]=2026-01-04", {}},  // a date alone does not read
      {"date_created[lte]=2026-01-03T10:22:51Z", {k2, k1, kR}},  // whole seconds
      {"date_created[lt]=2026-01-03T10:22:51Z", {k1, kR}},
      {"date_created[gte]=1767571200", {k5, k4}},  // 2026-01-05T00:00:00Z
      {"date_created[gt]=2026-01-02T12:00:00%2B02:00", {k5, k4, k3, k2, k1}},
      {"date_created[eq]=2026-01-01T00:00:00Z", {k5, k4, k3, k2, k1, kR}},
      {"date_created[eq]=junk", {}},
      {"date_created=2026-01-04T00:00:00Z&meta=1&metadata=x", {k5, k4, k3, k2, k1, kR}},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(List("?" + query).ids, want) << query;
}

TEST_F(AddressList, OddRecordsSortLastAndFailFilters) {
  Seed(R"({"state_address": {
    "k_a": {"id": "adr_a", "date_created": "2026-01-04T16:08:12.000Z", "metadata": {}},
    "k_b": {"id": "adr_b", "date_created": "not a time", "metadata": null},
    "k_c": {"id": "adr_c"},
    "k_d": {"id": 7, "date_created": "2026-01-04T16:08:12.999Z"},
    "k_e": {"id": "adr_e", "deleted": true, "date_created": "2026-02-01T00:00:00Z"},
    "k_f": {"id": "adr_f", "deleted": "yes", "date_created": "2026-01-01T00:00:00Z"}}})");
  // adr_a ties with k3 on the second and sorts before it by id; the record
  // without a text id ties too and sorts after both.
  const Listing all = List("?limit=20");
  EXPECT_EQ(all.ids, (Ids{k5, k4, "adr_a", k3, "<7>", k2, k1, kR, "adr_f", "adr_c", "adr_b"}));
  EXPECT_EQ(List("").ids.size(), 10u);  // the default limit
  for (const auto& item : all.reply.at("data").as_array()) EXPECT_FALSE(item.as_object().contains("deleted"));
  EXPECT_EQ(List("?metadata[x]=").ids, (Ids{k5, k4, "adr_a", k3, k2, k1, kR}));
  EXPECT_EQ(List("?date_created[gte]=2026-01-04T16:08:12Z").ids, (Ids{k5, k4, "adr_a", k3, "<7>"}));
  // Deleted records still give their cursors a place.
  EXPECT_EQ(List("?limit=1&" + Query("before", "adr_e")).ids, (Ids{}));
  EXPECT_EQ(List("?limit=1&" + Query("after", "adr_e")).ids, (Ids{k5}));
}

TEST_F(AddressList, TotalCountWhenAskedFor) {
  const std::pair<std::string, int> cases[] = {
      {"include=total_count", 6},
      {"include[]=total_count", 6},
      {"include[0]=total_count", 6},
      {"include=%5B%22total_count%22%5D", 6},              // ["total_count"]
      {"include=%5B%22a%22,%20%22total_count%22%5D", 6},   // ["a", "total_count"]
      {"include=a,total_count", 6},
      {"include=a&include=%27total_count%27", 6},
      {"include=total_count&metadata[segment]=business", 1},
      {"include=total_count&limit=1", 6},
      {"include=total", -1},
      {"include=total_count_x", -1},
      {"includes=total_count", -1},
      {"total_count=1", -1},
  };
  for (const auto& [query, want] : cases) {
    const Listing page = List("?" + query);
    if (want < 0) {
      EXPECT_FALSE(page.reply.contains("total_count")) << query;
    } else {
      EXPECT_EQ(page.reply.at("total_count"), want) << query;
    }
  }
}

}  // namespace
}  // namespace vek
