// POST /addresses on the canonical world: the record it stores, the order of
// its checks, countries, the reference address, form bodies and bad bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/vek/mail.hpp"
#include "models/vek/mail_twin_fixture.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using testing::ErrorOf;
using testing::Text;

constexpr const char* kFormType = "application/x-www-form-urlencoded";

// Create reports a failed request but does not stop the test, because gtest's ASSERT macros work
// only in functions returning void. A reply that is not an object comes back as an empty one.
// Tests that must stop at the first failure use Call with ASSERT_EQ instead.
class AddressCreate : public testing::MailTwin {
 protected:
  // The stored reply of a create that must succeed.
  json::object Create(const json::object& body) {
    auto reply = Call("POST", "/addresses", json::serialize(body));
    EXPECT_EQ(reply.status, 200) << json::serialize(body) << ": " << reply.body;
    const json::value v = reply.JSON();
    return v.is_object() ? v.get_object() : json::object{};
  }
};

// A complete US address, to which each case adds or changes members.
json::object USAddress(json::object changes = {}) {
  json::object body{{"name", "Jo"},           {"address_line1", "1 Main St"}, {"address_city", "Portland"},
                    {"address_state", "ME"},  {"address_zip", "04101"}};
  // A change replaces the member of the same name or adds a new one: {"address_zip", "1234"} swaps
  // only the ZIP, while "company" is added beside the name. Members cannot be removed this way, so
  // cases with a missing member spell out their whole body.
  for (auto& member : changes) body[member.key()] = member.value();
  return body;
}

// One body exercises every storing rule at once, and it must be the first create in its world,
// since the expected id, dates and rate-limit count all start from boot. Outer spaces are trimmed;
// name and address lines are upper-cased, but email and phone keep their letters. Empty company
// and description become null. In the metadata, text is kept while the number and the nested
// object turn into empty text.
TEST_F(AddressCreate, FirstAddressAfterBoot) {
  auto reply = Call("POST", "/addresses", R"({
      "name": "  Zoë Quinn ", "company": "", "address_line1": " 12 rue de l'église ",
      "address_line2": "  apt 4 ", "address_city": "portland", "address_state": "me",
      "address_zip": " 04101-1234 ", "phone": " 207-555-0100 ", "email": " Zoe@Example.COM ",
      "description": "", "metadata": {"team": "north", "n": 3, "nested": {"a": "b"}},
      "id": "adr_mine", "deleted": true, "unknown": "x"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.Get("Ratelimit-Limit"), "150");
  // The limit of 150 less this one create leaves 149.
  EXPECT_EQ(reply.headers.Get("Ratelimit-Remaining"), "149");
  EXPECT_EQ(reply.headers.Get("Ratelimit-Reset"), "5");
  const json::value want = json::parse(R"({
      "id": "adr_0000000000000001", "object": "address",
      "name": "ZOË QUINN", "company": null,
      "address_line1": "12 RUE DE L'ÉGLISE", "address_line2": "APT 4",
      "address_city": "PORTLAND", "address_state": "ME", "address_zip": "04101-1234",
      "address_country": "UNITED STATES",
      "phone": "207-555-0100", "email": "Zoe@Example.COM", "description": null,
      "metadata": {"team": "north", "n": "", "nested": ""},
      "date_created": "2026-02-01T00:00:00.001Z", "date_modified": "2026-02-01T00:00:00.001Z",
      "recipient_moved": false})");
  // The whole object is compared, so a member too many fails as well: the "deleted" and "unknown"
  // sent by the client must not appear, and its "id" must give way to the drawn one.
  EXPECT_EQ(reply.JSON(), want);
  ASSERT_NE(Stored("adr_0000000000000001"), nullptr);
  EXPECT_EQ(json::value(*Stored("adr_0000000000000001")), want);

  // The next one draws the next id, one step of world time later.
  const json::object second = Create(USAddress());
  EXPECT_EQ(second.at("id"), "adr_0000000000000002");
  EXPECT_EQ(second.at("date_created"), "2026-02-01T00:00:00.002Z");
  // Absent metadata is stored as an empty object, whereas an absent text such as address_line2 is
  // stored as null.
  EXPECT_EQ(second.at("metadata"), json::object());
  EXPECT_EQ(second.at("address_line2"), nullptr);
}

// The sequence restarts at 1 with every world, far below the seeded ids: the
// 4,097th create after boot reaches adr_...1001 and must pass over it and the
// other seeded ids rather than replace their addresses.
TEST_F(AddressCreate, IdsPassOverSeededAddresses) {
  // An address abroad passes with just these members.
  const json::object foreign{{"name", "n"}, {"address_line1", "1 A St"}, {"address_country", "FR"}};
  const tamsel::Record seeded1 = Stored("adr_0000000000001001");
  const tamsel::Record seededReturn = Stored("adr_000000000000100f");
  // The ids are hexadecimal, so these 0x1000 = 4096 creates take the numbers 1 to 0x1000 and leave
  // the sequence just below the first seeded id. ASSERT_EQ ends the test at the first failure
  // instead of repeating it thousands of times.
  for (int i = 1; i <= 0x1000; ++i) {
    auto reply = Call("POST", "/addresses", json::serialize(foreign));
    ASSERT_EQ(reply.status, 200) << i << ": " << reply.body;
  }
  EXPECT_EQ(Create(foreign).at("id"), "adr_0000000000001006");  // 1001 to 1005 are seeded
  // Eight creates, 0x1007 to 0x100e, fill the gap up to the next seeded id.
  for (int i = 0x1007; i <= 0x100e; ++i) ASSERT_EQ(Create(foreign).at("id"), json::value(FormatId("adr_", i)));
  EXPECT_EQ(Create(foreign).at("id"), "adr_0000000000001010");  // 100f is the return address

  // The seeded records are the ones stored at boot, untouched.
  EXPECT_EQ(Stored("adr_0000000000001001"), seeded1);
  EXPECT_EQ(seeded1->at("name"), "AVA THORNBURY");
  EXPECT_EQ(Stored("adr_000000000000100f"), seededReturn);
  // Six seeded addresses, 4096 from the loop and ten after it (1006, the eight from 1007 to 100e,
  // and 1010) make 4112.
  EXPECT_EQ(Call("GET", "/addresses?limit=1&include=total_count").JSON().at("total_count"), 6 + 0x1000 + 10);
  // Every number drawn is used up: the sequence stands at the last id given.
  const json::value registers = tamsel::testing::Serve(*twin_, "GET", "/_tamsel/registers").JSON();
  // 0x1010 is 4112, the same as the total above, because each number up to it belongs to either a
  // seeded or a created address. Numbers passed over count as drawn.
  EXPECT_EQ(registers.at("sequences").at("address:id"), 0x1010);
}

// A number is passed over when its id is any record's key or "id", deleted
// records included.
TEST_F(AddressCreate, IdsPassOverKeysAndIdsOfEveryRecord) {
  // Each record tests one way to occupy a number: 2 is taken only as a key, 3 only as an "id"
  // under another key, and 4 by a deleted record. The last one has its prefix in capitals, so it
  // does not occupy 5.
  Seed(R"({"state_address": {
    "adr_0000000000000002": {"id": "adr_other"},
    "k_three": {"id": "adr_0000000000000003"},
    "adr_0000000000000004": {"id": "adr_0000000000000004", "deleted": true},
    "k_five": {"id": "ADR_0000000000000005"}}})");
  // Takes number 1, which the deletion below must not free. The next create then passes over 2, 3
  // and 4 and gets 5.
  ASSERT_EQ(Call("POST", "/addresses", json::serialize(USAddress())).JSON().at("id"), "adr_0000000000000001");
  ASSERT_EQ(Call("DELETE", "/addresses/adr_0000000000000001").status, 200);
  // adr_...1 is deleted but stays stored; the letter case of an id counts.
  EXPECT_EQ(Create(USAddress()).at("id"), "adr_0000000000000005");
  EXPECT_EQ(Create(USAddress()).at("id"), "adr_0000000000000006");
  // The records that were passed over keep their contents, including an "id" that differs from its
  // key.
  EXPECT_EQ(Stored("k_three")->at("id"), "adr_0000000000000003");
  EXPECT_EQ(Stored("adr_0000000000000002")->at("id"), "adr_other");
}

TEST_F(AddressCreate, ChecksInOrderAndRejectionsChangeNothing) {
  const std::string n40(40, 'n');
  const std::string n41(41, 'n');
  // The length limit counts UTF-8 bytes, although its message speaks of characters. An "é" takes
  // two bytes, so 20 of them make 40 and pass, while 21 make 42 and are rejected.
  std::string e20;  // 20 accented letters, 40 bytes
  for (int i = 0; i < 20; ++i) e20 += "é";
  const std::string e21 = e20 + "é";
  const std::string line1 = "422 invalid: address_line1 is required";
  const std::string zipFormat =
      "422 invalid: address_zip must follow the ZIP format of 12345 or ZIP+4 format of 12345-1234";
  const std::string stateFormat = "422 invalid: address_state must be a valid 2 letter state short-name";
  // A text made only of white space, the ideographic space U+3000 included, counts as missing, and
  // so does a number where text is expected: ZIP 12345 without quotes is "required", not badly
  // formatted. "usa" counts as the United States, so its city is still demanded.
  const std::pair<json::object, std::string> cases[] = {
      {{}, line1},
      {{{"name", "x"}}, line1},
      {{{"address_line1", " \u3000\t"}, {"name", "x"}}, line1},
      {{{"address_line1", 42}, {"name", "x"}}, line1},
      {{{"address_line1", "1 Main"}, {"name", "x"}}, "422 invalid: address_city is required"},
      {{{"address_line1", "1 Main"}, {"name", "x"}, {"address_country", "usa"}},
       "422 invalid: address_city is required"},
      {{{"address_line1", "1 Main"}, {"address_city", "c"}}, "422 invalid: address_state is required"},
      {{{"address_line1", "1 Main"}, {"address_city", "c"}, {"address_state", "ca"}},
       "422 invalid: address_zip is required"},
      {USAddress({{"address_zip", 12345}}), "422 invalid: address_zip is required"},
      {USAddress({{"name", ""}}), "422 invalid: either name or company is required"},
      {USAddress({{"name", n41}}), "422 invalid: name must be 40 characters or less"},
      {USAddress({{"name", e21}}), "422 invalid: name must be 40 characters or less"},
      {USAddress({{"name", n41}, {"company", n41}}), "422 invalid: name must be 40 characters or less"},
      {USAddress({{"company", n41}}), "422 invalid: company must be 40 characters or less"},
      {USAddress({{"name", n41}, {"address_zip", "1"}}), "422 invalid: name must be 40 characters or less"},
      {USAddress({{"address_zip", "1234"}}), zipFormat},
      {USAddress({{"address_zip", "12345-678"}}), zipFormat},
      {USAddress({{"address_zip", "123456789"}}), zipFormat},
      {USAddress({{"address_zip", "1"}, {"address_state", "C1"}}), zipFormat},
      {USAddress({{"address_state", "C1"}}), stateFormat},
      {USAddress({{"address_state", "CAL"}}), stateFormat},
      {USAddress({{"address_state", "É1"}}), stateFormat},
  };
  // Read before the rejected requests so that the comparison after the loop shows whether one of
  // them advanced world time.
  const int64_t steps = Steps();
  for (const auto& [body, want] : cases) {
    auto reply = Call("POST", "/addresses", json::serialize(body));
    EXPECT_EQ(ErrorOf(reply), want) << json::serialize(body);
    // Unlike a successful create, a rejected one carries no rate-limit headers.
    EXPECT_FALSE(reply.headers.Has("Ratelimit-Limit")) << json::serialize(body);
  }
  EXPECT_EQ(ErrorOf(Call("POST", "/addresses")), line1);  // no body at all
  // Nothing was drawn, clocked or stored.
  EXPECT_EQ(Steps(), steps);
  // Number 1 is still free here, and the first accepted create below receives it, so the
  // rejections did not use up the sequence.
  EXPECT_EQ(Stored("adr_0000000000000001"), nullptr);

  // The boundaries that pass.
  EXPECT_EQ(Create(USAddress({{"name", n40}, {"company", n40}})).at("id"), "adr_0000000000000001");
  // Upper-casing reaches beyond ASCII: each "é" is stored as "É", which also takes two bytes.
  EXPECT_EQ(Create(USAddress({{"name", e20}})).at("name"), json::value([&] {
              std::string upper;
              for (int i = 0; i < 20; ++i) upper += "É";
              return upper;
            }()));
  // The state is checked without regard to case and stored in capitals, so "ca" passes and becomes
  // "CA".
  EXPECT_EQ(Create(USAddress({{"address_zip", "12345-6789"}, {"address_state", "ca"}})).at("address_state"), "CA");
  // An empty name is no obstacle as long as the company has text.
  EXPECT_EQ(Create(USAddress({{"name", ""}, {"company", "acme"}})).at("company"), "ACME");
}

TEST_F(AddressCreate, Countries) {
  struct Case {
    json::value country;  // null: the member is absent
    const char* stored;
    bool us;
  };
  // Missing, empty and non-text countries fall back to the United States. Two-letter codes are
  // trimmed, matched in any case and replaced by the country's name, so " us " becomes "UNITED
  // STATES" and "Gb" becomes "UNITED KINGDOM". Other texts are only upper-cased: "uk" is not
  // replaced and stays "UK", and "usa" stays "USA" though it is treated as a US address.
  const Case cases[] = {
      {nullptr, "UNITED STATES", true},
      {"", "UNITED STATES", true},
      {12, "UNITED STATES", true},
      {"US", "UNITED STATES", true},
      {" us ", "UNITED STATES", true},
      {"usa", "USA", true},
      {"United States", "UNITED STATES", true},
      {"fr", "FRANCE", false},
      {"Gb", "UNITED KINGDOM", false},
      {"ae", "UNITED ARAB EMIRATES", false},
      {"Atlantis", "ATLANTIS", false},
      {"österreich", "ÖSTERREICH", false},
      {"uk", "UK", false},
  };
  for (const Case& c : cases) {
    json::object body = USAddress();
    // The null row leaves the member out altogether; it does not send a JSON null.
    if (!c.country.is_null()) body["address_country"] = c.country;
    const json::object stored = Create(body);
    EXPECT_EQ(stored.at("address_country"), c.stored) << c.country;
    // recipient_moved is false for US addresses and null for those abroad, so it shows which way
    // the country was classified even where the stored text differs, as with "USA".
    EXPECT_EQ(stored.at("recipient_moved"), c.us ? json::value(false) : json::value(nullptr)) << c.country;
  }

  // A non-US address needs only line 1 and a name or company; its city, state
  // and ZIP are stored as empty texts.
  const json::object fr = Create({{"address_line1", "8 rue Cler"}, {"company", "Café"}, {"address_country", "FR"}});
  EXPECT_EQ(fr.at("address_country"), "FRANCE");
  EXPECT_EQ(fr.at("address_city"), "");
  EXPECT_EQ(fr.at("address_state"), "");
  EXPECT_EQ(fr.at("address_zip"), "");
  EXPECT_EQ(fr.at("company"), "CAFÉ");
  // A missing name is null, in contrast to the empty texts stored for the missing city, state and
  // ZIP.
  EXPECT_EQ(fr.at("name"), nullptr);
  EXPECT_EQ(fr.at("recipient_moved"), nullptr);
  // Nor are its ZIP and state checked.
  EXPECT_EQ(Create({{"address_line1", "1"}, {"name", "x"}, {"address_country", "CA"}, {"address_zip", "K1A 0B1"},
                    {"address_state", "Ontario"}})
                .at("address_zip"),
            "K1A 0B1");
}

// One US address is recognised in many spellings and rewritten to a single form with its full
// ZIP+4. Recognition needs street, city and ZIP to fit together; a difference in one of them
// leaves the address as entered apart from the usual trimming and capitals.
TEST_F(AddressCreate, ReferenceAddressIsStoredInOneForm) {
  struct Case {
    const char* line1;
    const char* line2;
    const char* zip;
    const char* city;
    const char* wantLine1;
    json::value wantLine2;
    const char* wantZip;
  };
  const char* kSuite = "742 EVERGREEN ST # 3300";
  const char* kPlus4 = "97477-4120";
  const Case cases[] = {
      {"742 Evergreen St", "", "97477", "Springfield", "742 EVERGREEN ST", nullptr, kPlus4},
      {"742 Evergreen Street", "Suite 3300", "97477", "springfield", kSuite, nullptr, kPlus4},
      {"742  evergreen \t street", "", "97477-4120", "SPRINGFIELD", "742 EVERGREEN ST", nullptr, kPlus4},
      {"742 EVERGREEN ST #3300", "Attn: billing", "97477", "Springfield", kSuite, nullptr, kPlus4},
      {"742 evergreen street # 3300", "", "97477", "Springfield", kSuite, nullptr, kPlus4},
      {"742 Evergreen St\u00a0#3300", "", "97477", "Springfield", kSuite, nullptr, kPlus4},
      {"742 Evergreen St", "ste #3300", "97477", "Springfield", kSuite, nullptr, kPlus4},
      {"742 Evergreen St", "  floor   2 ", "97477", "Springfield", "742 EVERGREEN ST FLOOR 2", nullptr, kPlus4},
      // Not the reference address: stored as entered, upper-cased.
      {"742 Evergreen St", "Suite 3300", "97478", "Springfield", "742 EVERGREEN ST", "SUITE 3300", "97478"},
      {"742 Evergreen St", "Suite 3300", "97477-0000", "Springfield", "742 EVERGREEN ST", "SUITE 3300",
       "97477-0000"},
      {"742 Evergreen St", "", "97477", "Shelbyville", "742 EVERGREEN ST", nullptr, "97477"},
      {"742 Evergreen Ave", "", "97477", "Springfield", "742 EVERGREEN AVE", nullptr, "97477"},
      {"742 Evergreen St #3301", "", "97477", "Springfield", "742 EVERGREEN ST #3301", nullptr, "97477"},
      {"742 Evergreen St Apt 3300", "", "97477", "Springfield", "742 EVERGREEN ST APT 3300", nullptr, "97477"},
  };
  for (const Case& c : cases) {
    const json::object stored = Create(USAddress({{"address_line1", c.line1},
                                                  {"address_line2", c.line2},
                                                  {"address_city", c.city},
                                                  {"address_state", "or"},
                                                  {"address_zip", c.zip}}));
    EXPECT_EQ(stored.at("address_line1"), c.wantLine1) << c.line1 << " / " << c.line2;
    EXPECT_EQ(stored.at("address_line2"), c.wantLine2) << c.line1 << " / " << c.line2;
    EXPECT_EQ(stored.at("address_zip"), c.wantZip) << c.line1 << " / " << c.line2;
  }
  // Only US addresses are normalised.
  const json::object abroad = Create({{"address_line1", "742 Evergreen St"}, {"address_line2", "Suite 3300"},
                                      {"address_city", "Springfield"}, {"address_state", "OR"},
                                      {"address_zip", "97477"}, {"name", "x"}, {"address_country", "CA"}});
  EXPECT_EQ(abroad.at("address_line2"), "SUITE 3300");
  EXPECT_EQ(abroad.at("address_zip"), "97477");
}

TEST_F(AddressCreate, FormBodiesWorkLikeJSON) {
  // Covers the form encoding: "+" stands for a space, "%40" for "@", and brackets nest members.
  // metadata[tags][] builds a list, which is not text and is therefore stored as an empty text, as
  // in a JSON body.
  const std::string form =
      "name=jo+smith&address_line1=1+main+st&address_city=portland&address_state=me&address_zip=04101"
      "&metadata[team]=north&metadata[tags][]=a&email=Jo%40Example.com";
  const json::value want = json::parse(R"({
      "name": "JO SMITH", "address_line1": "1 MAIN ST", "address_city": "PORTLAND", "address_state": "ME",
      "address_zip": "04101", "email": "Jo@Example.com", "metadata": {"team": "north", "tags": ""}})");
  // The second round sends no Content-Type header, and the form must still be recognised from the
  // body itself.
  for (const char* type : {kFormType, ""}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (*type != '\0') headers.emplace_back("Content-Type", type);
    auto reply = Call("POST", "/addresses", form, headers);
    ASSERT_EQ(reply.status, 200) << type << ": " << reply.body;
    const json::object got = reply.JSON().as_object();
    // Only the members listed in want are compared, because the two rounds create separate
    // addresses with their own ids and dates.
    for (const auto& member : want.as_object()) {
      EXPECT_EQ(got.at(member.key()), member.value()) << type << " " << member.key();
    }
  }
  // A JSON body labelled as a form is read as a form: one odd member name.
  EXPECT_EQ(ErrorOf(Call("POST", "/addresses", json::serialize(USAddress()), {{"Content-Type", kFormType}})),
            "422 invalid: address_line1 is required");
}

TEST_F(AddressCreate, BadBodiesGetAnAnswer) {
  // 100,000 open brackets and, below, a form name nested 5,000 levels deep: a parser that recurses
  // once per level without a bound could exhaust the stack and take the test process down.
  std::string deepJSON(100000, '[');
  std::string deepForm = "address_line1";
  for (int i = 0; i < 5000; ++i) deepForm += "[a]";
  deepForm += "=x";
  // The line is 1 << 20 = 1,048,576 letters long. The country is France, so city, state and ZIP
  // are not needed and the body is accepted.
  const std::string huge = R"({"address_line1": ")" + std::string(1 << 20, 'a') + R"(", "name": "x",
      "address_country": "FR"})";
  // The explicit length of 3 matters for the zero bytes, since a plain C string would end at the
  // first one and send an empty body. The later entries are malformed inside their values: lists
  // and objects where text belongs, lone surrogates, and bytes that are not valid UTF-8.
  const std::string bodies[] = {
      "not json", "[1,2]", "{", "null", "123", "\"text\"", "{\"address_line1\": }", deepJSON, deepForm,
      "a=1;b=2", "a=%zz", "=&&=", "%", std::string("\0\0\0", 3), "\xff\xfe{\"name\": 1}",
      R"({"address_line1": ["1 Main"], "name": {"first": "x"}, "address_country": "FR"})",
      R"({"address_line1": "1", "name": "x", "address_country": "FR", "metadata": [1, 2]})",
      R"({"address_line1": "1", "name": "x", "address_country": ["FR"]})",
      R"({"address_line1": "1\u0000\ud800", "name": "\u00e9\udfff", "address_country": "F\u0000R"})",
      "{\"address_line1\": \"1 \xff\xc3 St\", \"name\": \"\xe9t\xe9\", \"address_country\": \"fr\"}",
      huge,
  };
  for (const std::string& body : bodies) {
    auto reply = Call("POST", "/addresses", body);
    // Whether a given body is accepted or rejected is left open here; the rule is only that the
    // answer is 200 or 422 and its body a JSON object.
    EXPECT_TRUE(reply.status == 200 || reply.status == 422) << body.substr(0, 80) << ": " << reply.status;
    EXPECT_TRUE(reply.JSON().is_object()) << body.substr(0, 80) << ": " << reply.body.substr(0, 200);
  }
  // A JSON list has no members to offer, so it fails the first check, like an empty body.
  EXPECT_EQ(ErrorOf(Call("POST", "/addresses", "[1,2]")), "422 invalid: address_line1 is required");
  // A huge accepted body is stored whole.
  auto reply = Call("POST", "/addresses", huge);
  ASSERT_EQ(reply.status, 200);
  // Upper-casing ASCII letters keeps the length, so a shorter result would mean that the text was
  // cut.
  EXPECT_EQ(Text(reply.JSON().at("address_line1")).size(), size_t{1} << 20);
}

}  // namespace
}  // namespace vek
