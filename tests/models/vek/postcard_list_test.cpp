// GET /postcards on the canonical world: order, pages and their links,
// filters, the rejections, and records of odd shapes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "models/vek/postcard_fixture.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using testing::ErrorOf;
using testing::Text;

const std::string kLinks = "https://api.vekmail.test/v1/postcards?";

// The seeded postcards by their last digit, newest first.
const std::string P1 = "psc_0000000000002001";
const std::string P2 = "psc_0000000000002002";
const std::string P3 = "psc_0000000000002003";
const std::string P4 = "psc_0000000000002004";
const std::string P5 = "psc_0000000000002005";

// List returns a page whole and Ids reduces it to its ids in order. Several tests request the same
// page through both, which does no harm because a listing takes no clock step.
class PostcardList : public testing::PostcardTwin {
 protected:
  // The query comes with its own question mark and already escaped; an empty one asks for the
  // plain listing.
  json::object List(const std::string& query) {
    auto reply = Call("GET", "/postcards" + query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    const json::value v = reply.JSON();
    return v.is_object() ? v.get_object() : json::object{};
  }
  std::vector<std::string> Ids(const std::string& query) {
    std::vector<std::string> ids;
    const json::object page = List(query);
    if (const json::value* data = page.if_contains("data")) {
      for (const auto& item : data->as_array()) ids.push_back(Text(item.at("id")));
    }
    return ids;
  }
};

using IdList = std::vector<std::string>;

TEST_F(PostcardList, NewestFirstAsStored) {
  const json::object page = List("");
  EXPECT_EQ(page.at("object"), "list");
  EXPECT_EQ(page.at("count"), 5);
  EXPECT_EQ(page.at("next_url"), nullptr);
  EXPECT_EQ(page.at("previous_url"), nullptr);
  EXPECT_FALSE(page.contains("total_count"));
  EXPECT_EQ(Ids(""), (IdList{P5, P4, P3, P2, P1}));
  // Items are the stored records as they are: addresses not expanded.
  EXPECT_EQ(page.at("data").at(4), Get("state_postcard", P1));
  EXPECT_EQ(Steps(), 0);  // the listing never reads the clock

  EXPECT_EQ(ErrorOf(Anonymous("GET", "/postcards")),
            "401 unauthorized: Your API key is not valid. Please sign up on vekmail.test to get a valid api key.");
}

TEST_F(PostcardList, PagesAndTheirLinks) {
  json::object page = List("?limit=2");
  EXPECT_EQ(Ids("?limit=2"), (IdList{P5, P4}));
  // The next link's cursor is the last id on the page, the previous link's the first. With two per
  // page the first page holds P5 and P4, so the link continues after P4.
  EXPECT_EQ(page.at("next_url"), json::value(kLinks + "limit=2&after=" + P4));
  EXPECT_EQ(page.at("previous_url"), nullptr);

  page = List("?limit=2&after=" + P4);
  EXPECT_EQ(Ids("?limit=2&after=" + P4), (IdList{P3, P2}));
  EXPECT_EQ(page.at("next_url"), json::value(kLinks + "limit=2&after=" + P2));
  EXPECT_EQ(page.at("previous_url"), json::value(kLinks + "limit=2&before=" + P3));

  page = List("?limit=2&after=" + P2);
  EXPECT_EQ(Ids("?limit=2&after=" + P2), (IdList{P1}));
  EXPECT_EQ(page.at("next_url"), nullptr);
  EXPECT_EQ(page.at("previous_url"), json::value(kLinks + "limit=2&before=" + P1));

  // After the last record: an empty page without links.
  page = List("?after=" + P1);
  // Cursors in links are taken from the page's own records; with none on the page there is nothing
  // to build either link from, though records precede it.
  EXPECT_EQ(page.at("count"), 0);
  EXPECT_EQ(page.at("next_url"), nullptr);
  EXPECT_EQ(page.at("previous_url"), nullptr);

  // Before the third: the two before it, a next link from the second, no
  // previous link since the page starts at the top.
  page = List("?before=" + P3);
  EXPECT_EQ(Ids("?before=" + P3), (IdList{P5, P4}));
  // The request had no limit, and the link spells out the default of 10.
  EXPECT_EQ(page.at("next_url"), json::value(kLinks + "limit=10&after=" + P4));
  EXPECT_EQ(page.at("previous_url"), nullptr);
  page = List("?limit=1&before=" + P2);
  // The page is filled from the records nearest the cursor, not from the top: with one per page,
  // P3 is shown before P2, though P5 heads the list.
  EXPECT_EQ(Ids("?limit=1&before=" + P2), (IdList{P3}));
  EXPECT_EQ(page.at("previous_url"), json::value(kLinks + "limit=1&before=" + P3));

  // An empty cursor beside a valid one is no cursor.
  EXPECT_EQ(Ids("?before=%20&after=" + P4), (IdList{P3, P2, P1}));
}

// Seeded postcards may share an id under different keys, and a cursor
// carries only the id. Following next_url (or previous_url) must still end
// and list no record twice; records sharing a cursor may be passed over.
TEST_F(PostcardList, WalksEndWhereRecordsShareAnId) {
  // The four planted records are newer than the seeded ones and come out as A, S1, B, S2.
  // Different keys make S1 and S2 separate records despite their common id.
  Put("state_postcard", "k_a", R"({"id": "psc_a", "description": "A", "date_created": "2026-01-31T00:00:04Z"})");
  Put("state_postcard", "k_s1", R"({"id": "psc_same", "description": "S1", "date_created": "2026-01-31T00:00:03Z"})");
  Put("state_postcard", "k_b", R"({"id": "psc_b", "description": "B", "date_created": "2026-01-31T00:00:02Z"})");
  Put("state_postcard", "k_s2", R"({"id": "psc_same", "description": "S2", "date_created": "2026-01-31T00:00:01Z"})");
  ASSERT_EQ(Ids(""), (IdList{"psc_a", "psc_same", "psc_b", "psc_same", P5, P4, P3, P2, P1}));

  // The pages met by following the link member, bounded at 16.
  auto walk = [this](std::string query, const char* member) {
    std::vector<json::object> pages;
    // The list has nine records, so even one per page stays below 16 pages; the bound stops a walk
    // whose links run in a circle.
    while (pages.size() < 16) {
      pages.push_back(List(query));
      const json::value& link = pages.back().at(member);
      if (link.is_null()) break;
      // The link is absolute while List adds the path itself, so the part from the question mark
      // on is passed along, escapes untouched.
      query = Text(link).substr(Text(link).find('?'));
    }
    return pages;
  };
  // A record by its id and description, which tell every record here apart.
  auto identity = [](const json::value& item) { return Text(item.at("id")) + " " + Text(item.at("description")); };
  for (const char* limit : {"1", "2", "3"}) {
    for (const char* member : {"next_url", "previous_url"}) {
      const std::string start = std::string("?limit=") + limit +
                                (member == std::string("previous_url") ? "&after=" + P1 : std::string());
      const std::vector<json::object> pages = walk(start, member);
      EXPECT_EQ(pages.back().at(member), nullptr) << limit << " " << member << ": the walk does not end";
      std::set<std::string> seen;
      for (const json::object& page : pages) {
        for (const auto& item : page.at("data").as_array()) {
          EXPECT_TRUE(seen.insert(identity(item)).second) << limit << " " << member << ": listed twice: " << identity(item);
        }
      }
      if (member == std::string("next_url")) {
        // The seeded records have ids of their own, so they must all turn up. With a limit of 2
        // the first page ends at S1, and its cursor psc_same resumes behind S2, so B is passed
        // over and P5 comes next.
        for (const std::string& id : {P5, P4, P3, P2, P1}) {
          EXPECT_EQ(seen.count(identity(Get("state_postcard", id))), 1u) << limit << ": " << id;
        }
      }
    }
  }
  // "after" stands at the last record carrying the id, "before" at the first.
  EXPECT_EQ(Ids("?limit=2&after=psc_same"), (IdList{P5, P4}));
  // The first psc_same is second in line, leaving A alone before it. If "before" stood at the last
  // one instead, the page S1, B would link back to before=psc_same and so to itself.
  EXPECT_EQ(Ids("?limit=2&before=psc_same"), (IdList{"psc_a"}));
}

TEST_F(PostcardList, DefaultLimitAndEscapedCursors) {
  // Six more make eleven records, one beyond the default page. The dates run from January 1 to 6,
  // so psc_extra1 ends the first page and psc_extra0 is left for the second.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "psc_extra" + std::to_string(i);
    Put("state_postcard", id, R"({"id": ")" + id + R"(", "date_created": "2026-01-0)" + std::to_string(i + 1) +
                                  R"(T00:00:00.000Z"})");
  }
  json::object page = List("");
  EXPECT_EQ(page.at("count"), 10);
  EXPECT_EQ(page.at("next_url"), json::value(kLinks + "limit=10&after=psc_extra1"));

  // The cursor id is escaped as a query component, and comes back whole.
  const std::string odd = "psc a+b/c&d=é~._-";
  Put("state_postcard", "k", R"({"id": "psc a+b/c&d=é~._-", "date_created": "2026-01-31T00:00:00Z"})");
  page = List("?limit=1");
  // A space becomes a plus, so a real plus has to be %2B. The é is escaped as its two UTF-8 bytes,
  // C3 and A9, and ~._- stay as they are.
  const std::string escaped = "psc+a%2Bb%2Fc%26d%3D%C3%A9~._-";
  EXPECT_EQ(page.at("next_url"), json::value(kLinks + "limit=1&after=" + escaped));
  EXPECT_EQ(Ids("?limit=1&after=" + escaped), (IdList{P5}));
  EXPECT_EQ(List("?limit=1&after=" + escaped).at("previous_url"), json::value(kLinks + "limit=1&before=" + P5));
}

TEST_F(PostcardList, Rejections) {
  const std::string limitMsg = "422 invalid: limit must be an integer between 1 and 100";
  const std::string sortName = "422 invalid: sort_by must name exactly one of date_created or send_date";
  Put("state_postcard", "psc_gone", R"({"id": "psc_gone", "deleted": true, "date_created": "2026-01-31"})");
  struct Case {
    std::string query;
    std::string want;
  };
  // Where a query has several faults, the order of the checks decides the message: limit, then
  // both cursors at once, then the sort field, ahead of its direction and of the cursor lookup. A
  // cursor must name, in its exact spelling, a record that the filters let through; P5 isn't
  // delivered, so it is refused beside status=delivered.
  const std::vector<Case> cases = {
      {"?limit=0", limitMsg},
      {"?limit=101", limitMsg},
      {"?limit=abc", limitMsg},
      {"?limit=", limitMsg},
      {"?limit=-1", limitMsg},
      {"?limit=1.5", limitMsg},
      {"?limit=99999999999999999999", limitMsg},
      {"?limit=0&before=a&after=b", limitMsg},
      {"?before=" + P1 + "&after=" + P2, "422 invalid: only one of before and after may be supplied"},
      {"?before=x&after=y&sort_by[size]=asc", "422 invalid: only one of before and after may be supplied"},
      {"?sort_by[size]=asc", sortName},
      {"?sort_by[date_created]=asc&sort_by[send_date]=asc", sortName},
      {"?sort_by[send_date]=ASC", "422 invalid: sort_by direction must be asc or desc"},
      {"?sort_by[send_date]=%20asc", "422 invalid: sort_by direction must be asc or desc"},
      {"?sort_by[size]=ASC&after=nope", sortName},
      {"?after=nope", "422 invalid: after is not a valid cursor"},
      {"?before=nope", "422 invalid: before is not a valid cursor"},
      {"?after=psc_gone", "422 invalid: after is not a valid cursor"},              // deleted
      {"?status=delivered&after=" + P5, "422 invalid: after is not a valid cursor"},  // filtered out
      {"?after=PSC_0000000000002005", "422 invalid: after is not a valid cursor"},
  };
  for (const Case& tc : cases) EXPECT_EQ(ErrorOf(Call("GET", "/postcards" + tc.query)), tc.want) << tc.query;

  // Values that pass.
  EXPECT_EQ(List("?limit=100").at("count"), 5);
  // A plus in a query stands for a space, so this limit is a 2 with a blank in front, which is
  // ignored like the blanks around the 3 below.
  EXPECT_EQ(List("?limit=+2").at("count"), 2);
  EXPECT_EQ(List("?limit=%203%20").at("count"), 3);
  // None of these parameters is sort_by with a name in brackets, so they are ignored and the
  // default order stays.
  EXPECT_EQ(Ids("?sort_by=send_date&sort_by[]=asc&sort_byx[a]=b"), (IdList{P5, P4, P3, P2, P1}));
}

TEST_F(PostcardList, SortOrder) {
  EXPECT_EQ(Ids("?sort_by[send_date]=asc"), (IdList{P1, P2, P3, P4, P5}));
  EXPECT_EQ(Ids("?sort_by[date_created]=desc"), (IdList{P5, P4, P3, P2, P1}));

  // Ties by id, in the sort's direction; instants compare across offsets;
  // unreadable dates compare as text, a missing one as the empty text.
  Put("state_postcard", "t1", R"({"id": "psc_t1", "date_created": "2026-01-20T00:00:00Z"})");
  // 01:00 at +01:00 is midnight UTC, the same instant as psc_t1, so the id decides: psc_t2 comes
  // first when descending and second when ascending.
  Put("state_postcard", "t2", R"({"id": "psc_t2", "date_created": "2026-01-20T01:00:00+01:00"})");
  Put("state_postcard", "odd", R"({"id": "psc_odd", "date_created": "when?"})");
  Put("state_postcard", "none", R"({"id": "psc_none"})");
  // The text "when?" ranks above the dates because w sorts after the digits, and the empty text of
  // psc_none ranks below them.
  EXPECT_EQ(Ids(""), (IdList{"psc_odd", P5, "psc_t2", "psc_t1", P4, P3, P2, P1, "psc_none"}));
  EXPECT_EQ(Ids("?sort_by[date_created]=asc"), (IdList{"psc_none", P1, P2, P3, P4, "psc_t1", "psc_t2", P5, "psc_odd"}));
}

TEST_F(PostcardList, Filters) {
  // The send date lies a day before the creation, which makes this the one record that
  // scheduled=no selects. The numeric batch is there for the metadata cases.
  Put("state_postcard", "psc_c1", R"({"id": "psc_c1", "campaign_id": "cmp_1", "status": "processed",
      "date_created": "2026-01-25T00:00:00Z", "send_date": "2026-01-24T00:00:00Z", "size": "6x9",
      "metadata": {"batch": 7}})");
  const std::string C = "psc_c1";
  struct Case {
    std::string query;
    IdList want;
  };
  // Different filters must all hold. Only the exact text true asks for scheduled postcards; TRUE
  // and no ask for the others. A size list with nothing in it filters nothing. Dates compare as
  // instants: 11:05:17.482+01:00 equals P3's 10:05:17.482Z, so lte includes it, and a bare day
  // means its midnight. A bound that isn't a date compares as text: 3 is above all dates starting
  // with 2.
  const std::vector<Case> cases = {
      {"?campaign_id=cmp_1", {C}},
      {"?campaign_id=", {C, P5, P4, P3, P2, P1}},
      {"?status=delivered", {P2, P1}},
      {"?status=%20delivered%20", {P2, P1}},
      {"?status=Delivered", {}},
      {"?mail_type=usps_standard", {P4}},
      {"?size=4x6,6x11", {P5, P4, P3, P1}},
      {"?size[]=6x9&size[]=6x11", {C, P4, P2}},
      {"?size=[\"6x9\",%20'6x11']", {C, P4, P2}},
      {"?size[]=6x9&size=6x11", {C, P4, P2}},
      {"?size=,,", {C, P5, P4, P3, P2, P1}},
      {"?date_created[gte]=2026-01-14", {C, P5, P4, P3}},
      {"?date_created[lt]=2026-01-14T10:05:17.482Z", {P2, P1}},
      {"?date_created[lte]=2026-01-14T11:05:17.482%2B01:00", {P3, P2, P1}},
      {"?date_created[eq]=2026-01-14T10:05:17.482Z", {P3}},
      {"?date_created[gt]=2026-01-14T10:05:17.482Z&date_created[lt]=2026-01-23", {P4}},
      {"?send_date[lte]=2026-01-12T14:00:00Z", {P2, P1}},
      {"?date_created[gt]=zzz", {}},   // no time: compared as text
      {"?date_created[lt]=3", {C, P5, P4, P3, P2, P1}},
      {"?scheduled=true", {P5, P4, P3, P2, P1}},
      {"?scheduled=TRUE", {C}},
      {"?scheduled=no", {C}},
      {"?metadata[batch]=january-thaw-sale", {P3, P1}},
      {"?metadata[batch]=january-thaw-sale&metadata[wave]=2", {P3}},
      {"?metadata[batch]=", {C}},  // a number reads as the empty text
      {"?metadata[none]=", {C, P5, P4, P3, P2, P1}},
      {"?status=delivered&size=6x9", {P2}},
      {"?size=6x9&date_created[lt]=2026-01-20&metadata[batch]=q1-policy-renewals", {P2}},
  };
  for (const Case& tc : cases) EXPECT_EQ(Ids(tc.query), tc.want) << tc.query;

  // Records without a metadata object fail every metadata filter.
  Put("state_postcard", "psc_nometa", R"({"id": "psc_nometa", "metadata": "x"})");
  // Seven records are stored now, but six pass: a key missing from a metadata object reads as
  // empty text and matches, while a metadata that is itself a text fails.
  EXPECT_EQ(Ids("?metadata[none]=").size(), 6u);
}

TEST_F(PostcardList, TotalCount) {
  for (std::string include : {"include=total_count", "include[]=total_count", "include=[%22total_count%22]",
                                     "include=x,%20total_count"}) {
    const json::object page = List("?limit=1&status=delivered&" + include);
    EXPECT_EQ(page.at("count"), 1) << include;
    // Two postcards are delivered and one is on the page, so the total is counted after filtering
    // and before the limit.
    EXPECT_EQ(page.at("total_count"), 2) << include;
  }
  EXPECT_FALSE(List("?include=total").contains("total_count"));
}

TEST_F(PostcardList, DeletedAndOddRecords) {
  // Listing takes the text true, trimmed and whatever its case, as deleted, while the text false
  // leaves the record listed. psc_t has the newest date and would otherwise come first.
  Put("state_postcard", "psc_t", R"({"id": "psc_t", "deleted": " True ", "date_created": "2026-01-31"})");
  Put("state_postcard", "psc_f", R"({"id": "psc_f", "deleted": "false", "date_created": "2026-01-30"})");
  Put("state_postcard", "psc_keyed", R"({"id": "", "object": 5, "date_created": "2026-01-29"})");
  const json::object page = List("?limit=3");
  EXPECT_EQ(Ids("?limit=3"), (IdList{"psc_f", "psc_keyed", P5}));
  // The item shows the key in place of the empty id and "postcard" in place of the number.
  EXPECT_EQ(page.at("data").at(1).at("object"), "postcard");
  EXPECT_EQ(Get("state_postcard", "psc_keyed").at("id"), "");  // the store keeps its own

  // A cancelled postcard is no longer listed.
  NextNow("2026-01-01T00:00:00Z");
  // The clock was just set back because P5's January send date would otherwise refuse the DELETE.
  // P4 then moves up into third place.
  ASSERT_EQ(Call("DELETE", "/postcards/" + P5).status, 200);
  EXPECT_EQ(Ids("?limit=3"), (IdList{"psc_f", "psc_keyed", P4}));
}

}  // namespace
}  // namespace vek
