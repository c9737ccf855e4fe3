// GET and DELETE /addresses/{adr_id}: lookup and its completed reply, and the
// lenient lookup of deletion, which keeps the address stored, marked deleted,
// for the postcards that name it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/vek/mail_twin_fixture.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using testing::ErrorOf;

constexpr const char* kNotFound = "404 not_found: address not found";
constexpr const char* k1 = "adr_0000000000001001";
constexpr const char* kReturn = "adr_000000000000100f";

class AddressGetDelete : public testing::MailTwin {
 protected:
  // The stored record with "deleted" true, as deletion keeps it.
  json::value MarkedDeleted(json::object record) {
    record["deleted"] = true;
    return record;
  }
  bool IsMarkedDeleted(const std::string& key) {
    const tamsel::Record r = Stored(key);
    return r != nullptr && r->if_contains("deleted") != nullptr && r->at("deleted") == true;
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> ids;
    const json::value page = Call("GET", "/addresses?limit=100").JSON();
    for (const auto& item : page.at("data").as_array()) {
      ids.push_back(testing::Text(item.at("id")));
    }
    return ids;
  }
};

TEST_F(AddressGetDelete, GetCompletesTheStoredRecord) {
  auto reply = Call("GET", std::string("/addresses/") + k1);
  ASSERT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.headers.Has("Ratelimit-Limit"));
  json::object want = *Stored(k1);
  want.erase("deleted");
  want["recipient_moved"] = nullptr;  // seeded records lack it
  EXPECT_EQ(reply.JSON(), json::value(want));

  Seed(R"({"state_address": {
    "adr_bare": {"name": "x"},
    "adr_odd": {"id": 5, "object": "", "date_created": "", "date_modified": 3, "metadata": null,
                "company": "c", "recipient_moved": true},
    "adr_dated": {"id": "adr_dated", "date_created": "2026-01-09T00:00:00.000Z"}}})");
  const int64_t steps = Steps();
  EXPECT_EQ(Call("GET", "/addresses/adr_bare").JSON(), json::parse(R"({
      "id": "adr_bare", "object": "address", "name": "x", "metadata": {},
      "date_created": "2026-02-01T00:00:00.001Z", "date_modified": "2026-02-01T00:00:00.001Z",
      "address_line2": null, "company": null, "description": null, "email": null, "phone": null,
      "recipient_moved": null})"));
  EXPECT_EQ(Call("GET", "/addresses/adr_odd").JSON(), json::parse(R"({
      "id": "adr_odd", "object": "address", "metadata": null, "company": "c", "recipient_moved": true,
      "date_created": "2026-02-01T00:00:00.002Z", "date_modified": "2026-02-01T00:00:00.002Z",
      "address_line2": null, "description": null, "email": null, "name": null, "phone": null})"));
  const json::value dated = Call("GET", "/addresses/adr_dated").JSON();
  EXPECT_EQ(dated.at("date_modified"), "2026-01-09T00:00:00.000Z");
  EXPECT_EQ(Steps(), steps + 2);  // only the two completions read the clock
}

TEST_F(AddressGetDelete, GetFindsByKeyThenByIdAndMindsCase) {
  Seed(R"({"state_address": {"k_x": {"id": "adr_x", "name": "X"}, "k_y": {"id": "adr_y", "deleted": true}}})");
  EXPECT_EQ(Call("GET", "/addresses/adr_x").JSON().at("name"), "X");
  EXPECT_EQ(Call("GET", "/addresses/k_x").JSON().at("id"), "adr_x");
  EXPECT_EQ(ErrorOf(Call("GET", "/addresses/ADR_X")), kNotFound);
  EXPECT_EQ(ErrorOf(Call("GET", "/addresses/ADR_0000000000001001")), kNotFound);
  EXPECT_EQ(ErrorOf(Call("GET", "/addresses/adr_y")), kNotFound);
  EXPECT_EQ(ErrorOf(Call("GET", "/addresses/adr_nope")), kNotFound);
}

TEST_F(AddressGetDelete, DeleteOnceThenNotFound) {
  const int64_t steps = Steps();
  const json::object seeded = *Stored(k1);
  auto reply = Call("DELETE", std::string("/addresses/") + k1);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"deleted\":true,\"id\":\"adr_0000000000001001\"}\n");
  EXPECT_FALSE(reply.headers.Has("Ratelimit-Limit"));
  ASSERT_NE(Stored(k1), nullptr);
  EXPECT_EQ(json::value(*Stored(k1)), MarkedDeleted(seeded));
  EXPECT_EQ(Steps(), steps);
  EXPECT_EQ(ErrorOf(Call("DELETE", std::string("/addresses/") + k1)), kNotFound);
  EXPECT_EQ(ErrorOf(Call("GET", std::string("/addresses/") + k1)), kNotFound);
  EXPECT_EQ(ErrorOf(Call("DELETE", "/addresses/adr_nope")), kNotFound);
}

TEST_F(AddressGetDelete, DeleteIgnoresCase) {
  Seed(R"({"state_address": {
    "K_Y": {"id": "adr_y"},
    "adr_num": {"id": 5},
    "adr_gone": {"id": "adr_gone", "deleted": true},
    "k_σ": {"id": "adr_σ"}}})");
  struct Case {
    const char* path;
    const char* repliedId;
    const char* markedKey;
  };
  const Case cases[] = {
      {"ADR_0000000000001002", "adr_0000000000001002", "adr_0000000000001002"},  // the lower-case key
      {"Adr_0000000000001003", "adr_0000000000001003", "adr_0000000000001003"},
      {"ADR_Y", "adr_y", "K_Y"},          // by the id field, under another key
      {"adr_num", "adr_num", "adr_num"},  // no text id: the path's
      {"ADR_Σ", "adr_σ", "k_σ"},          // case folding beyond ASCII
  };
  for (const Case& c : cases) {
    auto reply = Call("DELETE", std::string("/addresses/") + c.path);
    ASSERT_EQ(reply.status, 200) << c.path << ": " << reply.body;
    EXPECT_EQ(reply.JSON(), json::value(json::object{{"id", c.repliedId}, {"deleted", true}})) << c.path;
    EXPECT_TRUE(IsMarkedDeleted(c.markedKey)) << c.path;
  }
  EXPECT_EQ(ErrorOf(Call("DELETE", "/addresses/ADR_GONE")), kNotFound);
  EXPECT_NE(Stored("adr_gone"), nullptr);
}

TEST_F(AddressGetDelete, DeletingAnIdMarksEveryRecordThatCarriesIt) {
  Seed(R"({"state_address": {
    "adr_dup": {"id": "adr_dup", "name": "FIRST", "date_created": "2026-01-31T00:00:00Z"},
    "k_dup": {"id": "adr_dup", "name": "SECOND", "date_created": "2026-01-31T00:00:00Z"},
    "k_case": {"id": "ADR_DUP", "name": "THIRD", "date_created": "2026-01-30T00:00:00Z"}}})");
  ASSERT_EQ(Call("DELETE", "/addresses/adr_dup").status, 200);
  // Both records with the id byte for byte are kept, marked, each as it was.
  EXPECT_EQ(Stored("adr_dup")->at("name"), "FIRST");
  EXPECT_EQ(Stored("k_dup")->at("name"), "SECOND");
  EXPECT_TRUE(IsMarkedDeleted("adr_dup"));
  EXPECT_TRUE(IsMarkedDeleted("k_dup"));
  EXPECT_FALSE(IsMarkedDeleted("k_case"));
  EXPECT_EQ(ErrorOf(Call("GET", "/addresses/adr_dup")), kNotFound);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"ADR_DUP", "adr_0000000000001005", "adr_0000000000001004",
                                                "adr_0000000000001003", "adr_0000000000001002", k1, kReturn}));

  // Deleted addresses are looked past as though they were gone: deletion,
  // ignoring case, reaches the record whose id differs only in case.
  auto again = Call("DELETE", "/addresses/adr_dup");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.JSON().at("id"), "ADR_DUP");
  EXPECT_TRUE(IsMarkedDeleted("k_case"));
  EXPECT_EQ(ErrorOf(Call("DELETE", "/addresses/adr_dup")), kNotFound);
}

// A postcard's "to" and "from" name addresses by id; deleting an address
// must not erase it from them. Retrieval shows it as stored, "deleted"
// included, the same on every fetch.
TEST_F(AddressGetDelete, DeletedAddressesStayInThePostcardsThatNameThem) {
  const json::object recipient = *Stored(k1);
  const json::object sender = *Stored(kReturn);
  ASSERT_EQ(Call("DELETE", std::string("/addresses/") + k1).status, 200);
  ASSERT_EQ(Call("DELETE", std::string("/addresses/") + kReturn).status, 200);

  const json::value first = Call("GET", "/postcards/psc_0000000000002001").JSON();
  EXPECT_EQ(first.at("to"), MarkedDeleted(recipient));
  EXPECT_EQ(Call("GET", "/postcards/psc_0000000000002001").JSON(), first);
  for (const char* id : {"psc_0000000000002001", "psc_0000000000002002", "psc_0000000000002003",
                         "psc_0000000000002004", "psc_0000000000002005"}) {
    EXPECT_EQ(Call("GET", std::string("/postcards/") + id).JSON().at("from"), MarkedDeleted(sender)) << id;
  }

  // The control plane shows it as stored.
  const json::value inspected =
      tamsel::testing::Serve(*twin_, "GET", std::string("/_tamsel/inspect?register=state_address&key=") + k1)
          .JSON();
  EXPECT_EQ(inspected.at("registers").at("state_address").at(k1), MarkedDeleted(recipient));

  // Every address route treats it as gone.
  EXPECT_EQ(ErrorOf(Call("GET", std::string("/addresses/") + k1)), kNotFound);
  EXPECT_EQ(ErrorOf(Call("DELETE", std::string("/addresses/") + k1)), kNotFound);
  EXPECT_EQ(Call("GET", "/addresses?include=total_count").JSON().at("total_count"), 4);
  auto postcard = Call("POST", "/postcards",
                       R"({"to": "adr_0000000000001001", "front": "tmpl_a", "back": "tmpl_b", "use_type": null})");
  EXPECT_EQ(ErrorOf(postcard), "404 not_found: to address not found");
}

// A seed for the key of a deleted address lands as on an empty key: the
// seeded record comes back whole, and a partial one is not merged with what
// was deleted. A record seeded as deleted still takes a merge.
TEST_F(AddressGetDelete, ReseedingBringsADeletedAddressBack) {
  const json::object seeded = *Stored(k1);
  ASSERT_EQ(Call("DELETE", std::string("/addresses/") + k1).status, 200);
  Seed(R"({"state_address": {")" + std::string(k1) + R"(": )" + json::serialize(seeded) + "}}");
  EXPECT_EQ(json::value(*Stored(k1)), json::value(seeded));
  EXPECT_EQ(Call("GET", std::string("/addresses/") + k1).status, 200);
  EXPECT_EQ(Listed().size(), 6u);

  ASSERT_EQ(Call("DELETE", std::string("/addresses/") + k1).status, 200);
  Seed(R"({"state_address": {"adr_0000000000001001": {"name": "BACK"}}})");
  EXPECT_EQ(json::value(*Stored(k1)), json::parse(R"({"name": "BACK"})"));
  EXPECT_EQ(Call("GET", std::string("/addresses/") + k1).JSON().at("name"), "BACK");

  Seed(R"({"state_address": {"adr_gone": {"id": "adr_gone", "deleted": true}}})");
  Seed(R"({"state_address": {"adr_gone": {"name": "STILL GONE"}}})");
  EXPECT_TRUE(IsMarkedDeleted("adr_gone"));
  EXPECT_EQ(ErrorOf(Call("GET", "/addresses/adr_gone")), kNotFound);
}

}  // namespace
}  // namespace vek
