// POST /postcards on the canonical world: the record it builds and stores,
// the gates and checks in their order, artwork, send dates, the idempotent
// replay, and bodies of every shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/vek/mail.hpp"
#include "models/vek/postcard_create.hpp"
#include "models/vek/postcard_fixture.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using testing::ErrorOf;
using testing::USInline;
using testing::ValidPostcard;
using testing::With;

// Success goes through Created, which hands back the parsed postcard; refusals are compared as
// ErrorOf text and then checked with ExpectNothingCreated. The tests share one world per test, not
// per case, so ids and the clock carry on from one request to the next inside a loop.
class PostcardCreate : public testing::PostcardTwin {
 protected:
  // The reply of a create that must succeed.
  json::object Created(const json::value& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto reply = Create(body, std::move(headers));
    // A fatal assertion cannot be used in a function that returns a value, so a failed create is
    // recorded here and the caller gets whatever object came back, or an empty one. Its next at()
    // then throws and ends the test.
    EXPECT_EQ(reply.status, 200) << json::serialize(body) << ": " << reply.body;
    const json::value v = reply.JSON();
    return v.is_object() ? v.get_object() : json::object{};
  }
  // Nothing was created and no number drawn: the canonical world's records
  // and any addresses the test put in.
  void ExpectNothingCreated(const std::string& context, size_t addresses = 6) {
    // Five postcards, six addresses and five keys are the canonical world. The sequences must
    // still be at 0, so this holds only in a test that has not yet created anything successfully;
    // addresses stored with Put are added through the parameter.
    EXPECT_EQ(Count("state_postcard"), 5u) << context;
    EXPECT_EQ(Count("state_address"), addresses) << context;
    EXPECT_EQ(Count("state_idempotency_key"), 5u) << context;
    EXPECT_EQ(Seq("postcard:id"), 0) << context;
    EXPECT_EQ(Seq("address:id"), 0) << context;
  }
};

// The expiry is the creation time plus 30 days in whole seconds: 2026-02-01T00:00:00Z is
// 1769904000, and 30 * 86400 = 2592000 more gives 1772496000. The extra millisecond of the
// creation time is dropped.
const std::string kLink = "?version=v1&expires=1772496000&signature=Wq3vXt8JmZc2K";
// Holds the id of the first postcard drawn, so it fits only a create that no other create came
// before.
const std::string kAssets = "https://assets.vekmail.test/postcards/psc_0000000000000001";

TEST_F(PostcardCreate, BothAddressesInline) {
  // The blanks around the line must go, and the accented letter must be upper-cased too, which a
  // conversion limited to ASCII would leave as it is.
  json::object to = USInline("  12 rue de l'église ");
  to["address_line2"] = "  apt 4 ";
  // Trimmed, matched without regard to case and stored as the full country name, "UNITED STATES".
  to["address_country"] = " usa ";
  to["deliverable"] = true;
  to["email"] = " Ava@Example.com ";
  to["unknown"] = "dropped";
  json::object from{{"company", "Vek Mailroom"}, {"address_line1", "1 Dock Rd"}, {"metadata", {{"n", 3}}}};
  // Several members are there to be ignored: the template version id comes back null and the key
  // in the body is never used as an idempotency key. The front is a template id and the back a
  // URL, so only front_template_id is filled.
  auto reply = Create(json::object{{"to", to},
                                   {"from", from},
                                   {"front", "tmpl_front"},
                                   {"back", "https://cdn.example/back.pdf"},
                                   {"use_type", "operational"},
                                   {"metadata", {{"batch", "b1"}}},
                                   {"merge_variables", {{"first", "Ava"}}},
                                   {"front_template_version_id", "ignored"},
                                   {"idempotency_key", "not-a-key"}},
                      {{"Idempotency-Key", "  key-1 "}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.Get("Ratelimit-Limit"), "150");
  // Not a running tally: the replay in IdempotentReplay is a second request and is told 149 again.
  EXPECT_EQ(reply.headers.Get("Ratelimit-Remaining"), "149");
  EXPECT_EQ(reply.headers.Get("Ratelimit-Reset"), "5");

  // One reading of the clock serves the whole request, so the postcard, both new addresses and the
  // idempotency record carry the same millisecond. A second reading would make their dates differ.
  const std::string now = "2026-02-01T00:00:00.001Z";
  // The address lines, name and city are trimmed and upper-cased, while the email keeps its blanks
  // and its case. The "deliverable" and "unknown" members of the request do not appear at all.
  const json::value wantTo = json::parse(R"({
      "id": "adr_0000000000000001", "object": "address",
      "name": "AVA STONE", "company": null,
      "address_line1": "12 RUE DE L'ÉGLISE", "address_line2": "APT 4",
      "address_city": "PORTLAND", "address_state": "ME", "address_zip": "04101",
      "address_country": "UNITED STATES",
      "description": null, "email": " Ava@Example.com ", "phone": null, "metadata": {},
      "deleted": false, "recipient_moved": false,
      "date_created": "2026-02-01T00:00:00.001Z", "date_modified": "2026-02-01T00:00:00.001Z"})");
  // Fields the sender left out become null and are not filled with defaults; the country in
  // particular does not turn into the United States. Here recipient_moved is null, where the US
  // recipient above has false.
  const json::value wantFrom = json::parse(R"({
      "id": "adr_0000000000000002", "object": "address",
      "name": null, "company": "VEK MAILROOM",
      "address_line1": "1 DOCK RD", "address_line2": null,
      "address_city": null, "address_state": null, "address_zip": null, "address_country": null,
      "description": null, "email": null, "phone": null, "metadata": {"n": 3},
      "deleted": false, "recipient_moved": null,
      "date_created": "2026-02-01T00:00:00.001Z", "date_modified": "2026-02-01T00:00:00.001Z"})");
  // The derived dates all start from the one clock reading: the send date is five minutes later,
  // delivery is seven days after the send date's day (02-01 to 02-08), and the expunge date is two
  // calendar months on. The reply has no "deleted" member; only the stored record does.
  json::object want{
      {"id", "psc_0000000000000001"},
      {"object", "postcard"},
      {"status", "processed"},
      {"carrier", "USPS"},
      {"description", nullptr},
      {"metadata", {{"batch", "b1"}}},
      {"merge_variables", {{"first", "Ava"}}},
      {"to", wantTo},
      {"from", wantFrom},
      {"size", "4x6"},
      {"mail_type", "usps_first_class"},
      {"use_type", "operational"},
      {"print_speed", "core"},
      {"fsc", false},
      {"qr_code", nullptr},
      {"front_template_id", "tmpl_front"},
      {"back_template_id", nullptr},
      {"front_template_version_id", nullptr},
      {"back_template_version_id", nullptr},
      {"campaign_id", nullptr},
      {"usps_campaign_id", nullptr},
      {"vek_credits_funding_status", nullptr},
      {"failure_reason", nullptr},
      {"completed_at", nullptr},
      {"is_creative_proof", false},
      {"is_dashboard", false},
      {"thumbnails", json::array{json::object{{"small", kAssets + "_thumb_front_small.png" + kLink},
                                              {"medium", kAssets + "_thumb_front_medium.png" + kLink},
                                              {"large", kAssets + "_thumb_front_large.png" + kLink}},
                                 json::object{{"small", kAssets + "_thumb_back_small.png" + kLink},
                                              {"medium", kAssets + "_thumb_back_medium.png" + kLink},
                                              {"large", kAssets + "_thumb_back_large.png" + kLink}}}},
      {"tracking_events", json::array()},
      {"expected_delivery_date", "2026-02-08"},
      {"send_date", "2026-02-01T00:05:00.001Z"},
      {"date_created", now},
      {"date_modified", now},
      {"to_be_expunged_date", "2026-04-01T00:00:00.001Z"},
      {"url", kAssets + ".pdf" + kLink},
      {"raw_url", kAssets + "_raw.pdf" + kLink},
  };
  // Compared as parsed values, so the order of members is free, but one member too many or too few
  // fails.
  EXPECT_EQ(reply.JSON(), json::value(want)) << reply.body;

  // Stored: the postcard with "deleted" false, both addresses as ordinary
  // addresses (no "deliverable"), and the trimmed idempotency key.
  json::object stored = want;
  stored["deleted"] = false;
  EXPECT_EQ(Get("state_postcard", "psc_0000000000000001"), json::value(stored));
  EXPECT_EQ(Get("state_address", "adr_0000000000000001"), wantTo);
  EXPECT_EQ(Get("state_address", "adr_0000000000000002"), wantFrom);
  // The key is stored trimmed, both as the record's name and inside it; a later lookup with the
  // trimmed header has to find it there.
  EXPECT_EQ(Get("state_idempotency_key", "key-1"),
            json::parse(R"({"idempotency_key": "key-1", "postcard_id": "psc_0000000000000001",
                            "date_created": "2026-02-01T00:00:00.001Z"})"));
  EXPECT_EQ(Get("state_idempotency_key", "not-a-key"), nullptr);

  // An inline address is an ordinary address from now on.
  auto listed = Call("GET", "/addresses/adr_0000000000000001");
  EXPECT_EQ(listed.status, 200) << listed.body;
}

TEST_F(PostcardCreate, AddressesNamedByIdAreViewedNotChanged) {
  // A stored address lacking most keys is shown complete; the store keeps it
  // as it was.
  Put("state_address", "adr_bare", R"({"id": "adr_bare", "address_line1": "9 ELM", "object": ""})");
  const json::object created = Created(With(ValidPostcard(), {{"to", "adr_bare"}, {"from", nullptr}}));
  // The view fills what is missing: the empty "object" becomes "address", absent fields become
  // null, metadata an empty object, and the absent dates take the request's clock reading. None of
  // this may be written back, which the read of the store below checks.
  EXPECT_EQ(created.at("to"), json::parse(R"({
      "id": "adr_bare", "object": "address", "address_line1": "9 ELM",
      "address_line2": null, "address_city": null, "address_state": null, "address_zip": null,
      "address_country": null, "company": null, "name": null, "description": null, "email": null,
      "phone": null, "metadata": {}, "deleted": false, "recipient_moved": null,
      "date_created": "2026-02-01T00:00:00.001Z", "date_modified": "2026-02-01T00:00:00.001Z"})"));
  EXPECT_EQ(created.at("from"), nullptr);
  EXPECT_EQ(Get("state_address", "adr_bare"), json::parse(R"({"id": "adr_bare", "address_line1": "9 ELM", "object": ""})"));
  // Naming an address by its id draws no address number; only inline addresses do.
  EXPECT_EQ(Seq("address:id"), 0);
  // A seeded address keeps its own values in the view.
  const json::object seeded = Created(ValidPostcard());
  EXPECT_EQ(seeded.at("to").at("id"), "adr_0000000000001001");
  EXPECT_EQ(seeded.at("to").at("deleted"), false);
  EXPECT_EQ(seeded.at("from").at("id"), "adr_000000000000100f");
  // The second create in this test gets the second number, so the first drew exactly one.
  EXPECT_EQ(seeded.at("id"), "psc_0000000000000002");
}

TEST_F(PostcardCreate, WithoutCredentialsEvenAnEmptyBody) {
  auto reply = Anonymous("POST", "/postcards");
  // This route gives the sign-up message, where an anonymous POST /addresses gets the shorter one.
  // The missing body is not mentioned, so credentials are checked before it.
  EXPECT_EQ(ErrorOf(reply),
            "401 unauthorized: Your API key is not valid. Please sign up on vekmail.test to get a valid api key.");
  EXPECT_EQ(reply.headers.Get("Ratelimit-Limit"), "");
}

// Checks 8 to 35, one fault at a time, and requests with several faults
// answered by the earliest. Every case starts at 2026-02-01T00:00:00Z.
TEST_F(PostcardCreate, ChecksInOrder) {
  const std::string inv = "422 invalid: ";
  const std::string frontMsg = "front must be a valid HTML string, template id, https url or file";
  const std::string backMsg = "back must be a valid HTML string, template id, https url or file";
  // This record and the next raise the number of addresses from six to eight, the count handed to
  // ExpectNothingCreated in the loop. Another Put here has to change that number too.
  Put("state_address", "adr_gone", R"({"id": "adr_gone", "deleted": true})");
  Put("state_address", "adr_fr", R"({"id": "adr_fr", "address_line1": "1 RUE", "address_country": "FRANCE"})");
  json::object ca = USInline();
  ca["address_country"] = "CA";
  json::object fr = USInline();
  fr["address_country"] = "France";
  json::object undeliverable = USInline();
  undeliverable["deliverable"] = false;
  // 30 + 21 = 51 bytes over the two lines, one more than the limit of 50. PassingEdgesOfTheChecks
  // has the matching 30 + 20.
  json::object longLines = USInline(std::string(30, 'a'));
  longLines["address_line2"] = std::string(21, 'b');
  // Leaves a second line in place, so the address is not empty and the missing first line is the
  // only fault.
  json::object noLine1 = USInline();
  noLine1.erase("address_line1");
  noLine1["address_line2"] = "Suite 1";
  json::object numericLine1 = USInline();
  numericLine1["address_line1"] = 12;
  // Foreign and too long at once, to show which of the two checks comes first.
  json::object caLong = With(longLines, {{"address_country", "CA"}});
  // The 26 letters make 52 bytes. The limit is measured in bytes, so this is refused although it
  // has far fewer than 50 letters.
  std::string accented52;  // 26 two-byte letters
  for (int i = 0; i < 26; ++i) accented52 += "é";

  // The wanted text has the form ErrorOf gives, "status code: message", so one comparison covers
  // all three parts of the envelope.
  struct Case {
    const char* name;
    json::object body;
    std::string want;
  };
  // The value "<absent>" stands for a member taken out of the body, while nullptr sends a real
  // null; the two can be answered differently, as use_type shows. Edges used here: 2026-02-01 plus
  // 180 days is 2026-07-31, so one second past its midnight is too late, and "<p>" with 9997
  // letters is 10000 bytes, one more than accepted HTML may have. The prefix adr_ is matched by
  // case, so "ADR_" is no id, but a bare "adr_" is one that is not found.
  const std::vector<Case> cases = {
      {"to absent", With(ValidPostcard(), {{"to", "<absent>"}}), inv + "to is required"},
      {"to and front absent", With(ValidPostcard(), {{"to", "<absent>"}, {"front", "<absent>"}}),
       inv + "to is required"},
      {"to null", With(ValidPostcard(), {{"to", nullptr}}), inv + "to is required"},
      {"front null", With(ValidPostcard(), {{"front", nullptr}}), inv + "front is required"},
      {"back absent", With(ValidPostcard(), {{"back", "<absent>"}}), inv + "back is required"},
      {"use_type absent", With(ValidPostcard(), {{"use_type", "<absent>"}}), inv + "use_type is required"},
      {"to bare prefix", With(ValidPostcard(), {{"to", "adr_"}}), "404 not_found: to address not found"},
      {"to unknown", With(ValidPostcard(), {{"to", "adr_0000000000009999"}}), "404 not_found: to address not found"},
      {"to deleted", With(ValidPostcard(), {{"to", "adr_gone"}}), "404 not_found: to address not found"},
      {"to upper-case prefix", With(ValidPostcard(), {{"to", "ADR_0000000000001001"}}),
       inv + "to must be either an address id or an inline address object"},
      {"to number", With(ValidPostcard(), {{"to", 5}}),
       inv + "to must be either an address id or an inline address object"},
      {"to list", With(ValidPostcard(), {{"to", json::array{"adr_0000000000001001"}}}),
       inv + "to must be either an address id or an inline address object"},
      {"from unknown", With(ValidPostcard(), {{"from", "adr_nope"}}), "404 not_found: from address not found"},
      {"from deleted", With(ValidPostcard(), {{"from", "adr_gone"}}), "404 not_found: from address not found"},
      {"from empty text", With(ValidPostcard(), {{"from", ""}}),
       inv + "from must be either an address id or an inline address object"},
      {"use_type capitalised", With(ValidPostcard(), {{"use_type", "Marketing"}}),
       inv + "use_type must be one of \"marketing\" or \"operational\""},
      {"use_type number", With(ValidPostcard(), {{"use_type", 1}}),
       inv + "use_type must be one of \"marketing\" or \"operational\""},
      {"use_type null, no default", With(ValidPostcard(), {{"use_type", nullptr}}),
       "422 mail_use_type_can_not_be_null: use_type cannot be null unless a default use type is configured on "
       "your account"},
      {"front blank", With(ValidPostcard(), {{"front", "   "}}), "422 invalid_file: " + frontMsg},
      {"front http", With(ValidPostcard(), {{"front", "HTTP://example.com/a.pdf"}}),
       "422 invalid_file_url: " + frontMsg},
      {"front HTML too long", With(ValidPostcard(), {{"front", "<p>" + std::string(9997, 'x')}}),
       "422 invalid_template_html: " + frontMsg},
      {"back other extension", With(ValidPostcard(), {{"back", "back.gif"}}), "422 invalid_file_url: " + backMsg},
      {"back number", With(ValidPostcard(), {{"back", 7}}), "422 invalid_file: " + backMsg},
      {"send_date word", With(ValidPostcard(), {{"send_date", "soon"}}),
       inv + "send_date must be a valid ISO 8601 timestamp"},
      {"send_date number", With(ValidPostcard(), {{"send_date", 1770000000}}),
       inv + "send_date must be a valid ISO 8601 timestamp"},
      {"send_date now", With(ValidPostcard(), {{"send_date", "2026-02-01T00:00:00Z"}}),
       inv + "send_date must be in the future"},
      {"send_date past", With(ValidPostcard(), {{"send_date", "2026-01-31"}}), inv + "send_date must be in the future"},
      {"send_date 180 days and a second", With(ValidPostcard(), {{"send_date", "2026-07-31T00:00:01Z"}}),
       inv + "send_date must be no more than 180 days in the future"},
      {"send_date year 9999", With(ValidPostcard(), {{"send_date", "9999-12-31"}}),
       inv + "send_date must be no more than 180 days in the future"},
      {"size capital X", With(ValidPostcard(), {{"size", "4X6"}}), inv + "size must be one of \"4x6\", \"6x9\" or \"6x11\""},
      {"mail_type unknown", With(ValidPostcard(), {{"mail_type", "usps_express"}}),
       inv + "mail_type must be one of \"usps_first_class\" or \"usps_standard\""},
      {"standard at the default size", With(ValidPostcard(), {{"mail_type", "usps_standard"}}),
       inv + "mail_type usps_standard cannot be used with 4x6 postcards"},
      {"international standard", With(ValidPostcard(), {{"to", ca}, {"size", "6x9"}, {"mail_type", "usps_standard"}}),
       inv + "mail_type usps_standard cannot be used for international destinations"},
      {"international 6x9", With(ValidPostcard(), {{"to", ca}, {"size", "6x9"}}),
       inv + "only 4x6 postcards can be sent internationally"},
      {"international without sender", With(ValidPostcard(), {{"to", ca}, {"from", "<absent>"}}),
       inv + "from is required when to is an international address"},
      {"international, foreign inline sender", With(ValidPostcard(), {{"to", ca}, {"from", fr}}),
       "422 foreign_return_address: from must be a US address when to is international"},
      {"international, foreign stored sender", With(ValidPostcard(), {{"to", ca}, {"from", "adr_fr"}}),
       "422 foreign_return_address: from must be a US address when to is international"},
      {"lines over 50 bytes", With(ValidPostcard(), {{"to", longLines}}),
       "422 address_length_exceeds_limit: The combined length of address_line1 and address_line2 must be at most "
       "50 characters"},
      {"multi-byte line over 50 bytes", With(ValidPostcard(), {{"to", USInline(accented52)}}),
       "422 address_length_exceeds_limit: The combined length of address_line1 and address_line2 must be at most "
       "50 characters"},
      {"line 1 absent", With(ValidPostcard(), {{"to", noLine1}}), inv + "to.address_line1 is required"},
      {"line 1 a number", With(ValidPostcard(), {{"to", numericLine1}}), inv + "to.address_line1 is required"},
      {"domestic undeliverable", With(ValidPostcard(), {{"to", undeliverable}}),
       "422 failed_deliverability_strictness: to address failed the account's mail strictness setting"},
      // Several faults: the earliest check answers.
      {"to unknown and use_type bad", With(ValidPostcard(), {{"to", "adr_x"}, {"use_type", "x"}}),
       "404 not_found: to address not found"},
      {"use_type bad and front bad", With(ValidPostcard(), {{"use_type", "x"}, {"front", ""}}),
       inv + "use_type must be one of \"marketing\" or \"operational\""},
      {"back bad and send_date bad", With(ValidPostcard(), {{"back", ""}, {"send_date", "x"}}),
       "422 invalid_file: " + backMsg},
      {"send_date bad and size bad", With(ValidPostcard(), {{"send_date", "x"}, {"size", "x"}}),
       inv + "send_date must be a valid ISO 8601 timestamp"},
      {"size bad and international", With(ValidPostcard(), {{"to", ca}, {"size", "x"}}),
       inv + "size must be one of \"4x6\", \"6x9\" or \"6x11\""},
      {"international and lines too long", With(ValidPostcard(), {{"to", caLong}, {"from", "<absent>"}}),
       inv + "from is required when to is an international address"},
      {"lines too long and no line 1", With(ValidPostcard(), {{"to", With(noLine1, {{"address_line2", std::string(51, 'x')}})}}),
       "422 address_length_exceeds_limit: The combined length of address_line1 and address_line2 must be at most "
       "50 characters"},
  };
  for (const Case& tc : cases) {
    // The clock moves on as requests read it, and two cases sit right on an edge: a send date
    // equal to now, and one a second past 180 days. Setting it before each case keeps them there
    // whatever ran before.
    NextNow("2026-02-01T00:00:00Z");
    auto reply = Create(tc.body);
    EXPECT_EQ(ErrorOf(reply), tc.want) << tc.name;
    // A refused create carries no rate-limit headers, unlike a created or replayed postcard.
    EXPECT_EQ(reply.headers.Get("Ratelimit-Limit"), "") << tc.name;
    // Checked after every case and not once at the end, so that a record left behind is reported
    // under the case that left it.
    ExpectNothingCreated(tc.name, 8);
  }
}

// The other side of ChecksInOrder: values right at the limits, or in an unusual but accepted form,
// must create a postcard. Move a limit and a case in each of the two tests has to move with it.
TEST_F(PostcardCreate, PassingEdgesOfTheChecks) {
  json::object ca = USInline();
  ca["address_country"] = "CA";
  ca["deliverable"] = false;  // only domestic recipients are held to it
  // 30 + 20 = 50 bytes, the most the two lines may hold together. The lower-case "usa" has to
  // count as domestic as well, since this recipient is used with 6x9 and usps_standard, both
  // refused for international mail.
  json::object usa = USInline(std::string(30, 'a'));
  usa["address_country"] = "usa";
  usa["address_line2"] = std::string(20, 'b');
  std::string accented;  // 25 two-byte letters: 50 bytes
  for (int i = 0; i < 25; ++i) accented += "é";
  struct Case {
    const char* name;
    json::object changes;
  };
  // "<p>" with 9996 letters is 9999 bytes, the longest HTML accepted, and midnight of 2026-07-31
  // is exactly 180 days after the clock set in the loop.
  const std::vector<Case> cases = {
      {"from null is no sender", {{"from", nullptr}}},
      {"180 days exactly", {{"send_date", "2026-07-31T00:00:00Z"}}},
      {"HTML of 9999 bytes", {{"front", "<p>" + std::string(9996, 'x')}}},
      {"https in any case", {{"front", "HTTPS://cdn.example/x"}}},
      {"file ending in any case", {{"back", "card.PDF"}}},
      {"international, 4x6, US sender", {{"to", ca}}},
      {"usa is domestic; 30 + 20 bytes", {{"to", usa}, {"size", "6x9"}, {"mail_type", "usps_standard"}}},
      {"multi-byte line of 50 bytes", {{"to", USInline(accented)}}},
  };
  for (const Case& tc : cases) {
    NextNow("2026-02-01T00:00:00Z");
    // The cases share one world and each creates a postcard, so the ids differ from case to case
    // and only the status is compared.
    auto reply = Create(With(ValidPostcard(), tc.changes));
    EXPECT_EQ(reply.status, 200) << tc.name << ": " << reply.body;
  }
}

TEST_F(PostcardCreate, AccountGates) {
  const std::string signUp = "Your API key is not valid. Please sign up on vekmail.test to get a valid api key.";
  const std::string limited =
      "429 rate_limit_exceeded: Rate limit exceeded. Please wait 5 seconds and try your request again.";
  struct Case {
    std::string account;
    std::string want;  // empty: the postcard is created
  };
  // A flag closes its gate only as a real JSON true or false: the text "false" and the number 0
  // leave the API key valid. The remaining rate is read more loosely. Null counts as not set, 1
  // and the text "12" pass, and 0.9, "0", true and a word that is no number are all limited.
  const std::vector<Case> cases = {
      {R"({"api_key_valid": false})", "401 invalid_api_key: " + signUp},
      {R"({"api_key_valid": "false"})", ""},
      {R"({"api_key_valid": 0})", ""},
      {R"({"email_verified": false})", "401 email_required: Please verify your email address before sending live mail."},
      {R"({"publishable_key": true})",
       "403 publishable_key_not_allowed: Your publishable key cannot be used for this request."},
      {R"({"billing_address_configured": false})",
       "403 billing_address_required: A billing address is required to send live mail."},
      {R"({"feature_limit_reached": true})",
       "403 feature_limit_reached: You have reached the limit for this feature on your account."},
      {R"({"rate_limit_remaining": 1})", ""},
      {R"({"rate_limit_remaining": null})", ""},
      {R"({"rate_limit_remaining": 0})", limited},
      {R"({"rate_limit_remaining": -4})", limited},
      {R"({"rate_limit_remaining": 0.9})", limited},
      {R"({"rate_limit_remaining": "0"})", limited},
      {R"({"rate_limit_remaining": true})", limited},
      {R"({"rate_limit_remaining": "plenty"})", limited},
      {R"({"api_key_valid": true, "email_verified": true, "publishable_key": false,
           "billing_address_configured": true, "feature_limit_reached": false, "rate_limit_remaining": "12"})", ""},
      // In the order of the gates.
      {R"({"rate_limit_remaining": 0, "publishable_key": true, "email_verified": false})",
       "401 email_required: Please verify your email address before sending live mail."},
      {R"({"feature_limit_reached": true, "rate_limit_remaining": 0})",
       "403 feature_limit_reached: You have reached the limit for this feature on your account."},
  };
  for (const Case& tc : cases) {
    // Replaces the account of the case before, so its flags do not linger. If they did, the
    // unverified email would go on answering in place of the gates after it.
    Put("state_account", "account", tc.account);
    // Steps and the sequence are noted anew for each case because the accepted ones before it have
    // moved both.
    const int64_t steps = Steps();
    const int64_t postcards = Seq("postcard:id");
    auto reply = Create(ValidPostcard());
    if (tc.want.empty()) {
      EXPECT_EQ(reply.status, 200) << tc.account << ": " << reply.body;
      // A created postcard reads the clock and draws a number, so the checks below apply to
      // refusals only.
      continue;
    }
    EXPECT_EQ(ErrorOf(reply), tc.want) << tc.account;
    // A closed gate answers before the clock is read.
    EXPECT_EQ(Steps(), steps) << tc.account;
    // The number must not be spent either, or the next postcard would skip an id.
    EXPECT_EQ(Seq("postcard:id"), postcards) << tc.account;
  }
}

TEST_F(PostcardCreate, AccountUnderAnotherKeyAndDefaultUseType) {
  // Without a record under "account", any record of the register serves.
  Put("state_account", "acct_1", R"({"default_use_type": "marketing"})");
  // A null use_type asks for the account's default, whereas leaving the member out is refused in
  // ChecksInOrder as "use_type is required".
  const json::object created = Created(With(ValidPostcard(), {{"use_type", nullptr}}));
  EXPECT_EQ(created.at("use_type"), "marketing");
  // The default is taken as it is, unvalidated; "account" wins over others.
  Put("state_account", "account", R"({"default_use_type": "bulk"})");
  EXPECT_EQ(Created(With(ValidPostcard(), {{"use_type", nullptr}})).at("use_type"), "bulk");
  Put("state_account", "account", R"({"default_use_type": ""})");
  // An empty default counts as none. The record under "acct_1" still says "marketing", so this
  // also shows that the other record is not consulted once "account" exists.
  EXPECT_EQ(ErrorOf(Create(With(ValidPostcard(), {{"use_type", nullptr}}))),
            "422 mail_use_type_can_not_be_null: use_type cannot be null unless a default use type is configured on "
            "your account");
  Put("state_account", "account", R"({"publishable_key": true})");
  // The gates read the same account record as the default use type does.
  EXPECT_EQ(ErrorOf(Create(ValidPostcard())),
            "403 publishable_key_not_allowed: Your publishable key cannot be used for this request.");
}

TEST_F(PostcardCreate, IdempotentReplay) {
  const json::object first = Created(ValidPostcard(), {{"Idempotency-Key", "k1"}});
  ASSERT_EQ(first.at("id"), "psc_0000000000000001");

  // The same key with an empty, invalid body: the stored postcard, with the
  // rate-limit headers, and nothing new.
  auto replay = Call("POST", "/postcards", "", {{"Idempotency-Key", "k1"}});
  EXPECT_EQ(replay.status, 200) << replay.body;
  EXPECT_EQ(replay.JSON(), json::value(first));
  EXPECT_EQ(replay.headers.Get("Ratelimit-Remaining"), "149");
  // Still 1: the replay drew no number for a postcard it did not create.
  EXPECT_EQ(Seq("postcard:id"), 1);

  // A blank header falls back to the query; a key in the body is ignored.
  auto byQuery = Call("POST", "/postcards?idempotency_key=%20k1%20", "{}", {{"Idempotency-Key", "   "}});
  EXPECT_EQ(byQuery.JSON(), json::value(first));
  auto byBody = Create(json::object{{"idempotency_key", "k1"}});
  // The key k1 is known by now, so if the body's key were used this would be a replay and not an
  // error.
  EXPECT_EQ(ErrorOf(byBody), "422 invalid: to is required");

  // A seeded key replays its seeded postcard, without "deleted".
  auto seeded = Call("POST", "/postcards", "", {{"Idempotency-Key", "thaw-ava-0108"}});
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  // The stored record has "deleted" and the reply leaves it out, so it is removed before the
  // comparison.
  json::object want = Get("state_postcard", "psc_0000000000002001").as_object();
  want.erase("deleted");
  EXPECT_EQ(seeded.JSON(), json::value(want));

  // A key whose postcard is gone, or whose record names none usable,
  // creates anew and is pointed at the new postcard.
  Put("state_idempotency_key", "stale", R"({"idempotency_key": "stale", "postcard_id": "psc_gone"})");
  // An empty postcard_id does not end the search: resource_id is tried next, so this key replays a
  // seeded postcard even with an empty body.
  Put("state_idempotency_key", "by-resource", R"({"postcard_id": "", "resource_id": "psc_0000000000002002"})");
  EXPECT_EQ(Created(ValidPostcard(), {{"Idempotency-Key", "stale"}}).at("id"), "psc_0000000000000002");
  // The record is rewritten to name the new postcard, so the next request with this key replays
  // it. Without that each retry would create another one.
  EXPECT_EQ(Get("state_idempotency_key", "stale").at("postcard_id"), "psc_0000000000000002");
  auto byResource = Call("POST", "/postcards", "", {{"Idempotency-Key", "by-resource"}});
  EXPECT_EQ(byResource.JSON().at("id"), "psc_0000000000002002");
}

// Both sequences restart at 1 below the seeded ids. Once they reach them,
// each draw passes over a taken id: the inline recipient, the inline sender
// (drawn after the recipient is stored) and the postcard itself.
TEST_F(PostcardCreate, IdsPassOverSeededRecords) {
  {
    // The lock has to be released at the end of this block, since the reads and requests below
    // take the world's lock themselves.
    auto locked = twin_->LockWorld();
    tamsel::Registers& regs = locked.regs();
    // Leaves the address sequence at 0x100d, so the next draws are 0x100e, which is free, 0x100f,
    // which is seeded, and 0x1010.
    for (int i = 0; i < 0x100d; ++i) regs.NextSeq("address:id");
    // Leaves the postcard sequence at 0x2000, right below the five seeded ids 0x2001 to 0x2005, so
    // five draws are passed over before 0x2006.
    for (int i = 0; i < 0x2000; ++i) regs.NextSeq("postcard:id");
  }
  // Copies taken before the create, to prove further down that the seeded records were passed over
  // and not overwritten.
  const json::value seededPostcard = Get("state_postcard", "psc_0000000000002001");
  const json::value seededReturn = Get("state_address", "adr_000000000000100f");

  const json::object body = With(ValidPostcard(), {{"to", USInline("1 A St")}, {"from", USInline("2 B St")}});
  const json::object first = Created(body, {{"Idempotency-Key", "past-the-seeds"}});
  EXPECT_EQ(first.at("to").at("id"), "adr_000000000000100e");
  EXPECT_EQ(first.at("from").at("id"), "adr_0000000000001010");  // 100f is the return address
  EXPECT_EQ(first.at("id"), "psc_0000000000002006");
  EXPECT_EQ(Get("state_address", "adr_000000000000100e").at("address_line1"), "1 A ST");
  EXPECT_EQ(Get("state_address", "adr_0000000000001010").at("address_line1"), "2 B ST");
  EXPECT_EQ(Get("state_postcard", "psc_0000000000002001"), seededPostcard);
  EXPECT_EQ(Get("state_address", "adr_000000000000100f"), seededReturn);
  // The draw that hit a taken id stays spent: three draws from 0x100d end at 0x1010 although only
  // two addresses were made.
  EXPECT_EQ(Seq("address:id"), 0x1010);
  EXPECT_EQ(Seq("postcard:id"), 0x2006);

  // The key names the id given; a replay draws nothing.
  EXPECT_EQ(Get("state_idempotency_key", "past-the-seeds").at("postcard_id"), "psc_0000000000002006");
  auto replay = Create(body, {{"Idempotency-Key", "past-the-seeds"}});
  EXPECT_EQ(replay.JSON(), json::value(first));
  EXPECT_EQ(Seq("address:id"), 0x1010);
  EXPECT_EQ(Seq("postcard:id"), 0x2006);
  // Five seeded postcards and the one created; the replay added none.
  EXPECT_EQ(Count("state_postcard"), 6u);
  // The sequence is past the seeded ids now, so a single draw is enough.
  EXPECT_EQ(Created(ValidPostcard()).at("id"), "psc_0000000000002007");
}

TEST_F(PostcardCreate, FieldsReadFromTheBody) {
  struct Case {
    const char* name;
    json::object changes;
    const char* field;
    json::value want;
  };
  // Some forms that look alike are read differently. An empty or numeric print_speed becomes
  // "core" but null stays null, and a description that is a number becomes empty text. For fsc the
  // text "1" is true and the number 1 is false. For the send date, digits as text are accepted
  // where ChecksInOrder has the same number refused. Delivery days: 02-28 plus 7 is 03-07, 02-10
  // plus 14 is 02-24, and 02-10 plus 21 is 03-03, February having 28 days in 2026.
  const std::vector<Case> cases = {
      {"description absent", {}, "description", nullptr},
      {"description number", {{"description", 5}}, "description", ""},
      {"description text", {{"description", " Hi "}}, "description", " Hi "},
      {"print_speed empty", {{"print_speed", ""}}, "print_speed", "core"},
      {"print_speed null", {{"print_speed", nullptr}}, "print_speed", nullptr},
      {"print_speed other", {{"print_speed", "rush"}}, "print_speed", "rush"},
      {"print_speed number", {{"print_speed", 2}}, "print_speed", "core"},
      {"fsc true", {{"fsc", true}}, "fsc", true},
      {"fsc text", {{"fsc", " TRUE "}}, "fsc", true},
      {"fsc text 1", {{"fsc", "1"}}, "fsc", true},
      {"fsc number 1", {{"fsc", 1}}, "fsc", false},
      {"fsc yes", {{"fsc", "yes"}}, "fsc", false},
      {"metadata not an object", {{"metadata", "x"}}, "metadata", json::object()},
      {"merge_variables any value", {{"merge_variables", json::array{1, "a"}}}, "merge_variables", json::array{1, "a"}},
      {"qr_code any value", {{"qr_code", 3}}, "qr_code", 3},
      {"template id", {{"back", "tmpl_b"}}, "back_template_id", "tmpl_b"},
      {"template id after a space", {{"front", " tmpl_f"}}, "front_template_id", nullptr},
      {"offset send date in UTC", {{"send_date", "2026-03-01T03:00:00+05:00"}}, "send_date",
       "2026-02-28T22:00:00.000Z"},
      {"delivery counts from the UTC date", {{"send_date", "2026-03-01T03:00:00+05:00"}}, "expected_delivery_date",
       "2026-03-07"},
      {"calendar date send date", {{"send_date", "2026-02-10"}}, "send_date", "2026-02-10T00:00:00.000Z"},
      {"digits as text are Unix seconds", {{"send_date", "1770000000"}}, "send_date", "2026-02-02T02:40:00.000Z"},
      {"fraction kept to the millisecond", {{"send_date", " 2026-02-03T04:05:06.789999Z "}}, "send_date",
       "2026-02-03T04:05:06.789Z"},
      {"standard 6x9 takes 14 days", {{"size", "6x9"}, {"mail_type", "usps_standard"}, {"send_date", "2026-02-10"}},
       "expected_delivery_date", "2026-02-24"},
      {"international takes 21 days", {{"to", With(USInline(), {{"address_country", "Canada"}})}, {"send_date", "2026-02-10"}},
       "expected_delivery_date", "2026-03-03"},
  };
  for (const Case& tc : cases) {
    const json::object created = Created(With(ValidPostcard(), tc.changes));
    // Several cases want null, so the member must be shown to be present first; a missing one is
    // reported by name here and would make at() throw.
    ASSERT_TRUE(created.contains(tc.field)) << tc.name;
    EXPECT_EQ(created.at(tc.field), tc.want) << tc.name;
  }
}

TEST_F(PostcardCreate, DatesCountFromTheClock) {
  // No send date: five minutes after now; the expunge date two calendar
  // months on, a day past the month's end carrying over.
  NextNow("2025-12-31T10:00:00Z");
  json::object created = Created(ValidPostcard());
  EXPECT_EQ(created.at("send_date"), "2025-12-31T10:05:00.000Z");
  EXPECT_EQ(created.at("expected_delivery_date"), "2026-01-07");
  // Two months after 12-31 is 02-31. February 2026 has 28 days, so the three days left over lead
  // to 03-03, and the time of day stays.
  EXPECT_EQ(created.at("to_be_expunged_date"), "2026-03-03T10:00:00.000Z");
  // 2025-12-31T10:00:00Z + 30 days = 2026-01-30T10:00:00Z.
  EXPECT_NE(std::string(created.at("url").as_string()).find("&expires=1769767200&"), std::string::npos)
      << created.at("url");

  NextNow("2027-12-31T23:59:59.999Z");
  created = Created(ValidPostcard());
  // 2028 is a leap year, so 02-31 is only two days past the end of February and becomes 03-02. The
  // milliseconds are kept as well.
  EXPECT_EQ(created.at("to_be_expunged_date"), "2028-03-02T23:59:59.999Z");
}

// Calls the classifier directly, without a request, so it sees what the front and back checks of a
// create rest on: accepted or not, the error code, and the text handed on.
TEST_F(PostcardCreate, ArtworkClassification) {
  struct Case {
    json::value artwork;
    bool accepted;
    std::string_view code;
  };
  // The kinds are told apart on the trimmed text. A "<" anywhere makes it HTML, even in the middle
  // of plain words. An http address is refused even though it ends in .pdf, while the ftp one
  // passes by that same ending, so the http test has to come before the test of the ending. The
  // last three cases set the HTML limit: 1 + 9998 = 9999 bytes pass, 10000 do not, and blanks
  // around it are not counted.
  const std::vector<Case> cases = {
      {"tmpl_123", true, ""},
      {"  tmpl_123 ", true, ""},
      {"TMPL_123", false, kCodeInvalidFileURL},
      {"<html>hi</html>", true, ""},
      {"not <b>html</b> but has <", true, ""},
      {"https://example.com/anything", true, ""},
      {"HtTpS://example.com/anything", true, ""},
      {"http://example.com/a.pdf", false, kCodeInvalidFileURL},
      {"ftp://example.com/a.pdf", true, ""},  // a file name by its ending
      {"card.pdf", true, ""},
      {"card.PNG", true, ""},
      {"card.jpg", true, ""},
      {"card.JPEG", true, ""},
      {"card.pdf.txt", false, kCodeInvalidFileURL},
      {"card", false, kCodeInvalidFileURL},
      {"", false, kCodeInvalidFile},
      {" \t\n", false, kCodeInvalidFile},
      {42, false, kCodeInvalidFile},
      {true, false, kCodeInvalidFile},
      {json::object{{"url", "https://x"}}, false, kCodeInvalidFile},
      {json::value("<" + std::string(9998, 'x')), true, ""},
      {json::value("<" + std::string(9999, 'x')), false, kCodeInvalidTemplateHTML},
      {json::value("  <" + std::string(9998, 'x') + "  "), true, ""},  // measured trimmed
  };
  for (const Case& tc : cases) {
    const Artwork got = iv_post_postcards_artwork(tc.artwork);
    // Cut to 40 characters, or a failure in one of the long HTML cases would print thousands of
    // them.
    const std::string label = json::serialize(tc.artwork).substr(0, 40);
    EXPECT_EQ(got.accepted, tc.accepted) << label;
    EXPECT_EQ(got.errorCode, tc.code) << label;
    // The text is compared only for accepted artwork. Because it keeps its blanks, " tmpl_f"
    // passes as artwork and yet yields no front_template_id in FieldsReadFromTheBody.
    if (got.accepted) {
      EXPECT_EQ(json::value(got.text), tc.artwork) << label;  // handed on untrimmed
    }
  }
}

// Bodies of every shape are answered, never a crash; form bodies work too.
TEST_F(PostcardCreate, BodiesOfEveryShape) {
  const std::vector<std::pair<std::string, std::string>> asJSON = {{"Content-Type", "application/json"}};
  // None of these is a JSON object, so each counts as a body without fields and meets the first
  // required-field check. The list is not unwrapped even though its element has a "to", and the
  // 100000 open brackets must not exhaust the stack of a parser that recurses.
  const std::vector<std::string> bodies = {
      "",           "null",        "[]",    "[{\"to\": \"adr_0000000000001001\"}]", "123", "\"text\"", "{",
      "{\"to\":",   "not json at all", "\xff\xfe", std::string(100000, '['),
  };
  for (const std::string& body : bodies) {
    auto reply = Call("POST", "/postcards", body, asJSON);
    EXPECT_EQ(ErrorOf(reply), "422 invalid: to is required") << body.substr(0, 40);
  }
  // A megabyte of HTML is refused by its size, a deep "to" by its shape.
  auto huge = Create(With(ValidPostcard(), {{"front", "<div>" + std::string(1 << 20, 'x') + "</div>"}}));
  EXPECT_EQ(ErrorOf(huge),
            "422 invalid_template_html: front must be a valid HTML string, template id, https url or file");
  // Has to stand before the form request below, which creates a postcard and draws numbers.
  ExpectNothingCreated("bad bodies");

  // A form: every value arrives as text, so fsc=1 is true; nested names
  // make an inline address.
  auto form = Call("POST", "/postcards",
                   "to[name]=Ava&to[address_line1]=1+Main+St&to[address_country]=US&from=adr_000000000000100f"
                   "&front=tmpl_f&back=card.pdf&use_type=marketing&fsc=1&size=6x9",
                   {{"Content-Type", "application/x-www-form-urlencoded"}});
  // Fatal, because the lines below read members that an error reply does not have.
  ASSERT_EQ(form.status, 200) << form.body;
  const json::value created = form.JSON();
  EXPECT_EQ(created.at("fsc"), true);
  EXPECT_EQ(created.at("size"), "6x9");
  EXPECT_EQ(created.at("to").at("address_line1"), "1 MAIN ST");
}

}  // namespace
}  // namespace vek
