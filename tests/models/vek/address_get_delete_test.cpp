// GET and DELETE /addresses/{adr_id}: lookup and its completed reply, and the
// lenient lookup and removal of deletion.
#include <gtest/gtest.h>

#include <string>

#include "models/vek/mail_twin_fixture.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using testing::ErrorOf;

constexpr const char* kNotFound = "404 not_found: address not found";
constexpr const char* k1 = "adr_0000000000001001";

using AddressGetDelete = testing::MailTwin;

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
  auto reply = Call("DELETE", std::string("/addresses/") + k1);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"deleted\":true,\"id\":\"adr_0000000000001001\"}\n");
  EXPECT_FALSE(reply.headers.Has("Ratelimit-Limit"));
  EXPECT_EQ(Stored(k1), nullptr);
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
    const char* removedKey;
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
    EXPECT_EQ(Stored(c.removedKey), nullptr) << c.path;
  }
  EXPECT_EQ(ErrorOf(Call("DELETE", "/addresses/ADR_GONE")), kNotFound);
  EXPECT_NE(Stored("adr_gone"), nullptr);
}

TEST_F(AddressGetDelete, DeletingOneOfTwoRecordsWithTheSameIdLeavesAMarker) {
  Seed(R"({"state_address": {
    "adr_dup": {"id": "adr_dup", "name": "FIRST"},
    "k_dup": {"id": "adr_dup", "name": "SECOND"}}})");
  ASSERT_EQ(Call("DELETE", "/addresses/adr_dup").status, 200);
  // The other record answers to the id, so a deleted copy of it takes the
  // removed key: lookups by that key find the address deleted.
  ASSERT_NE(Stored("adr_dup"), nullptr);
  EXPECT_EQ(Stored("adr_dup")->at("name"), "SECOND");
  EXPECT_EQ(Stored("adr_dup")->at("deleted"), true);
  EXPECT_EQ(ErrorOf(Call("GET", "/addresses/adr_dup")), kNotFound);
  EXPECT_EQ(ErrorOf(Call("DELETE", "/addresses/adr_dup")), kNotFound);
  EXPECT_FALSE(Stored("k_dup")->contains("deleted"));
}

}  // namespace
}  // namespace vek
