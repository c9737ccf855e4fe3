// The two listings read the orders the store keeps; the same listings taken
// by sorting every record on each request are the oracle. Random books (ties
// on the second and on the id, ids shared by several keys, records without an
// id or with one that is no text, unreadable dates, deleted records), random
// writes between the pages (creates, deletes, seeds that merge into stored
// records and so move them), and random pages with and without filters and
// cursors: every reply must be the oracle's, byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "models/vek/mail_twin_fixture.hpp"
#include "runtime/world/cursor.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;

class ListingOrder : public testing::MailTwin {
 protected:
  void SetUp() override {
    MailTwin::SetUp();
    twinapi::Handle(*twin_, "GET", "/sorted/addresses", iv_get_addresses_sorted);
    twinapi::Handle(*twin_, "GET", "/sorted/postcards", iv_op_get_postcards_sorted);
  }

  template <class T>
  const T& Pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  bool Chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  int Between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // The listing and the oracle answer the query alike; returns the reply.
  json::value Agree(const std::string& resource, const std::string& query) {
    const testing::Reply indexed = Call("GET", "/" + resource + query);
    const testing::Reply sorted = Call("GET", "/sorted/" + resource + query);
    EXPECT_EQ(indexed.status, sorted.status) << resource << query;
    EXPECT_EQ(indexed.body, sorted.body) << resource << query;
    ++compared_;
    return indexed.JSON();
  }

  std::mt19937 rng_;
  int compared_ = 0;
};

// Dates that tie on the second in different forms, unreadable ones, and a
// few far apart.
const std::vector<std::string> kAddressDates = {
    "2026-01-04T10:00:00.000Z", "2026-01-04T10:00:00.999Z", "2026-01-04T11:00:00+01:00", "2026-01-05T09:30:00Z",
    "2025-12-31T23:59:59Z",     "2026-01-04",              "garbage",                   "",
};

std::string AddressRecord(std::mt19937& rng, const std::string& id, int variant) {
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  json::object r;
  switch (variant % 10) {
    case 0: break;                     // no id
    case 1: r["id"] = 42; break;       // an id that is no text
    case 2: r["id"] = ""; break;       // the empty id
    default: r["id"] = id; break;
  }
  if (pick(10) != 0) r["date_created"] = kAddressDates[pick(kAddressDates.size())];
  if (pick(8) == 0) r["date_created"] = 1767520800;  // whole seconds as a number
  if (pick(6) == 0) r["deleted"] = pick(2) == 0 ? json::value(true) : json::value("true");
  if (pick(3) != 0) r["metadata"] = json::object{{"segment", pick(2) == 0 ? "a" : "b"}};
  r["name"] = "N" + id;
  r["address_line1"] = "1 Main St";
  return json::serialize(json::object{{"state_address", json::object{{"k" + id, r}}}});
}

TEST_F(ListingOrder, AddressPagesAgreeWithAFullSort) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    rng_.seed(seed);
    Call("POST", "/_tamsel/reset");
    std::vector<std::string> ids = {"adr_000000000000100f", "adr_0000000000001001", "adr_nobody"};
    // Ids are shared by several keys now and then.
    for (int i = 0; i < 40; ++i) {
      const std::string id = Chance(20) && ids.size() > 3 ? Pick(ids) : "adr_r" + std::to_string(Between(0, 999));
      // A key seeded again merges into its record, which may move it.
      const std::string key = Chance(15) ? std::to_string(Between(0, 9)) : id + "_" + std::to_string(i);
      Seed(AddressRecord(rng_, key, Between(0, 19)));
      ids.push_back(id);
    }
    std::vector<std::string> cursors;
    for (int step = 0; step < 60; ++step) {
      if (Chance(10)) {
        const testing::Reply created = Call("POST", "/addresses", R"({"name":"X","address_line1":"1 A St",
            "address_city":"B","address_state":"CA","address_zip":"94107","address_country":"US"})");
        ASSERT_EQ(created.status, 200) << created.body;
        ids.push_back(testing::Text(created.JSON().at("id")));
      }
      if (Chance(10)) Call("DELETE", "/addresses/" + Pick(ids));
      if (Chance(10)) Seed(AddressRecord(rng_, std::to_string(Between(0, 9)), Between(0, 19)));

      std::string query = "?limit=" + std::to_string(Between(1, 7));
      if (Chance(25)) query += Chance(50) ? "&metadata[segment]=a" : "&date_created[gte]=2026-01-04T10:00:00Z";
      if (Chance(30)) query += "&include=total_count";
      if (Chance(70)) {
        const std::string cursor =
            !cursors.empty() && Chance(60) ? Pick(cursors) : tamsel::encodeCursor(Chance(10) ? "" : Pick(ids));
        query += (Chance(50) ? "&after=" : "&before=") + cursor;
      }
      const json::value reply = Agree("addresses", query);
      // Follow the links now and then.
      for (const char* link : {"next_url", "previous_url"}) {
        const json::value* url = reply.is_object() ? reply.get_object().if_contains(link) : nullptr;
        if (url == nullptr || !url->is_string()) continue;
        const std::string text(url->get_string());
        cursors.push_back(text.substr(text.rfind('=') + 1));
      }
    }
  }
  EXPECT_GT(compared_, 300);
}

const std::vector<std::string> kPostcardDates = {
    "2026-01-05",           "2026-01-05T00:00:00Z",       "2026-01-05T01:00:00+01:00", "2026-01-05T00:00:00.5Z",
    "2026-01-05T10:00:00",  "2026-01-06T08:00:00.123456789Z", "2025-11-30T12:00:00Z",  "2026-02-01T00:00:00Z",
};

std::string PostcardRecord(std::mt19937& rng, const std::string& key, const std::string& id, bool unreadable) {
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  json::object r;
  if (pick(8) != 0) r["id"] = pick(12) == 0 ? json::value("") : json::value(id);
  r["date_created"] = kPostcardDates[pick(kPostcardDates.size())];
  r["send_date"] = kPostcardDates[pick(kPostcardDates.size())];
  if (unreadable && pick(4) == 0) r[pick(2) == 0 ? "date_created" : "send_date"] = "soon";
  if (pick(6) == 0) r["deleted"] = pick(2) == 0 ? json::value(true) : json::value(" True ");
  r["status"] = pick(2) == 0 ? "processed" : "canceled";
  r["size"] = pick(2) == 0 ? "4x6" : "6x9";
  if (pick(2) == 0) r["metadata"] = json::object{{"team", pick(2) == 0 ? "x" : "y"}};
  return json::serialize(json::object{{"state_postcard", json::object{{key, r}}}});
}

TEST_F(ListingOrder, PostcardPagesAgreeWithAFullSort) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    rng_.seed(seed);
    Call("POST", "/_tamsel/reset");
    // Half the books hold a date that does not read, which the kept orders
    // cannot place: those listings sort as before.
    const bool unreadable = seed % 2 == 0;
    std::vector<std::string> ids = {"psc_nobody"};
    auto seedOne = [&](const std::string& key) {
      const std::string id = Chance(15) ? Pick(ids) : "psc_" + std::to_string(Between(0, 999));
      Seed(PostcardRecord(rng_, key, id, unreadable));
      ids.push_back(id);
      ids.push_back(key);
    };
    for (int i = 0; i < 40; ++i) seedOne("psc_k" + std::to_string(Between(0, 59)));

    const std::vector<std::string> sorts = {"", "&sort_by[date_created]=asc", "&sort_by[date_created]=desc",
                                            "&sort_by[send_date]=asc", "&sort_by[send_date]=desc"};
    const std::vector<std::string> filters = {"&status=processed", "&size=4x6", "&metadata[team]=x",
                                              "&scheduled=true", "&date_created[gte]=2026-01-05"};
    for (int step = 0; step < 80; ++step) {
      if (Chance(15)) seedOne("psc_k" + std::to_string(Between(0, 59)));
      std::string query = "?limit=" + std::to_string(Between(1, 6)) + Pick(sorts);
      if (Chance(25)) query += Pick(filters);
      if (Chance(30)) query += "&include=total_count";
      if (Chance(70)) query += (Chance(50) ? "&after=" : "&before=") + Pick(ids);
      Agree("postcards", query);
    }
  }
  EXPECT_GT(compared_, 600);
}

}  // namespace
}  // namespace vek
