// GET and DELETE /postcards/{psc_id}: retrieval completes any stored shape
// (overlays, defaults, generated links, expanded addresses); cancellation
// finds leniently, recognises earlier cancellations and keeps to the send
// date's day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/vek/postcard_fixture.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using testing::ErrorOf;
using testing::USInline;
using testing::ValidPostcard;
using testing::With;

const std::string P1 = "psc_0000000000002001";
const std::string P5 = "psc_0000000000002005";
// The first request of a test that reads the clock sees this instant, and the next one sees .002.
// Expected timestamps therefore depend on how many such requests ran earlier in the same test;
// adding one in the middle shifts the later ones.
constexpr const char* kNow = "2026-02-01T00:00:00.001Z";
// An expected link is this prefix, a file name such as 1.pdf, kExpiry and 40 signature digits. The
// prefix holds the id psc_bare and the signature covers the path, so another id needs new
// signatures.
const std::string kGenerated = "https://assets.vekmail.test/postcards/psc_bare_";
const std::string kExpiry = "?expires=1893456000&signature=";

// Tests plant records with Put, send requests with Call and read the store back with Get. That
// keeps apart what a GET fills in for its reply and what a cancellation really writes.
class PostcardGetCancel : public testing::PostcardTwin {
 protected:
  // A failed status is reported and the test goes on, because gtest's fatal ASSERT macros work
  // only in functions returning void. A body that isn't an object becomes an empty one, so the
  // caller's own lookups fail instead of the conversion here.
  json::object Fetch(const std::string& id) {
    auto reply = Call("GET", "/postcards/" + id);
    EXPECT_EQ(reply.status, 200) << id << ": " << reply.body;
    const json::value v = reply.JSON();
    return v.is_object() ? v.get_object() : json::object{};
  }
};

TEST_F(PostcardGetCancel, Unauthorized) {
  for (const char* method : {"GET", "DELETE"}) {
    EXPECT_EQ(ErrorOf(Anonymous(method, "/postcards/" + P1)), "401 unauthorized: The request isn't authorized.")
        << method;
  }
  EXPECT_EQ(Get("state_postcard", P1).at("deleted"), false);
}

TEST_F(PostcardGetCancel, CreatedPostcardComesBackCompleted) {
  auto created = Create(With(ValidPostcard(), {{"to", USInline()}, {"from", nullptr}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const json::object sent = created.JSON().as_object();

  // The first postcard created in a test gets this id. The POST took the .001 clock reading, which
  // is why the sender stub below carries .002.
  const json::object got = Fetch("psc_0000000000000001");
  EXPECT_EQ(got.at("description"), "Demo Postcard");
  EXPECT_EQ(got.at("deleted"), nullptr);
  // The stored links already carry every size: returned unchanged.
  EXPECT_EQ(got.at("url"), sent.at("url"));
  EXPECT_EQ(got.at("thumbnails"), sent.at("thumbnails"));
  EXPECT_EQ(got.at("raw_url"), sent.at("raw_url"));
  EXPECT_EQ(got.at("to"), sent.at("to"));
  // No sender: a stub with the dates of now (the GET's own instant).
  EXPECT_EQ(got.at("from"), json::parse(R"({"object": "address", "date_created": "2026-02-01T00:00:00.002Z",
      "date_modified": "2026-02-01T00:00:00.002Z", "email": null, "phone": null})"));
  for (const char* key : {"send_date", "expected_delivery_date", "date_created", "status", "print_speed"}) {
    EXPECT_EQ(got.at(key), sent.at(key)) << key;
  }
  EXPECT_EQ(Get("state_postcard", "psc_0000000000000001").at("deleted"), false);  // nothing written
}

TEST_F(PostcardGetCancel, SeededPostcardExpandsItsAddresses) {
  const json::object got = Fetch(P1);
  const json::value stored = Get("state_postcard", P1);
  EXPECT_EQ(got.at("deleted"), nullptr);  // a stored false is shown as null
  EXPECT_EQ(got.at("thumbnails"), stored.at("thumbnails"));  // one entry, complete
  EXPECT_EQ(got.at("to"), Get("state_address", "adr_0000000000001001"));
  EXPECT_EQ(got.at("from"), Get("state_address", "adr_000000000000100f"));
  EXPECT_EQ(got.at("tracking_events"), stored.at("tracking_events"));

  // Retrieval matches the id exactly, including case, whereas DELETE finds this same spelling (see
  // FindsIgnoringCase).
  EXPECT_EQ(ErrorOf(Call("GET", "/postcards/PSC_0000000000002001")), "404 not_found: postcard not found");
  EXPECT_EQ(ErrorOf(Call("GET", "/postcards/psc_nope")), "404 not_found: postcard not found");
}

TEST_F(PostcardGetCancel, DefaultsAndGeneratedLinks) {
  // The first entry has one usable size, one empty and a foreign key; the second isn't an object
  // at all and is replaced by a generated one.
  json::array thumbnails{json::object{{"small", "s"}, {"medium", ""}, {"extra", 1}}, 5};
  // Ten more entries bring the list to twelve. Index 2 is named page2 while index 10 is named
  // page0, so the list has to reach past nine to show that naming.
  for (int i = 2; i < 12; ++i) thumbnails.push_back(json::object());
  // The stored id and object lose to the requested id and to "postcard", the empty description
  // counts as missing, and the null fsc counts as present. The number in "to" can't name an
  // address, so a stub takes its place.
  json::object bare{{"id", "psc_other"}, {"object", "card"}, {"description", ""}, {"fsc", nullptr},
                    {"deleted", "true"}, {"thumbnails", thumbnails}, {"to", 5}};
  Put("state_postcard", "psc_bare", json::serialize(bare));

  const json::object got = Fetch("psc_bare");
  EXPECT_EQ(got.at("id"), "psc_bare");
  EXPECT_EQ(got.at("object"), "postcard");
  EXPECT_EQ(got.at("description"), "Demo Postcard");
  EXPECT_EQ(got.at("size"), "4x6");
  EXPECT_EQ(got.at("mail_type"), "usps_first_class");
  EXPECT_EQ(got.at("carrier"), "USPS");
  EXPECT_EQ(got.at("status"), "processed");
  EXPECT_EQ(got.at("date_created"), kNow);
  EXPECT_EQ(got.at("date_modified"), kNow);
  EXPECT_EQ(got.at("send_date"), kNow);
  EXPECT_EQ(got.at("expected_delivery_date"), "2026-02-01");
  EXPECT_EQ(got.at("deleted"), nullptr);  // only the boolean true counts
  EXPECT_EQ(got.at("fsc"), nullptr);      // present: stays
  EXPECT_EQ(got.at("metadata"), json::object());
  EXPECT_EQ(got.at("tracking_events"), json::array());
  // Missing optional members fall into two groups: these are added as null, while the ones in the
  // next loop are left out of the reply.
  for (const char* key : {"use_type", "merge_variables", "failure_reason", "campaign_id", "front_template_id",
                          "back_template_id", "front_template_version_id", "back_template_version_id"}) {
    EXPECT_EQ(got.at(key), nullptr) << key;
  }
  for (const char* key : {"raw_url", "to_be_expunged_date", "print_speed", "qr_code", "is_dashboard"}) {
    EXPECT_FALSE(got.contains(key)) << key;
  }
  EXPECT_EQ(got.at("to"), json::parse(R"({"object": "address", "date_created": "2026-02-01T00:00:00.001Z",
      "date_modified": "2026-02-01T00:00:00.001Z", "email": null, "phone": null})"));

  // Signatures: the first 40 hex digits of SHA-256 over "vek-link-signing"
  // and the path.
  EXPECT_EQ(got.at("url"), json::value(kGenerated + "1.pdf" + kExpiry + "fdb89fb5651537681d7610335b2806727c06b009"));
  const json::array& thumbs = got.at("thumbnails").as_array();
  ASSERT_EQ(thumbs.size(), 12u);
  // Stored sizes and other keys stay; missing or empty ones are generated.
  EXPECT_EQ(thumbs[0].at("small"), "s");
  EXPECT_EQ(thumbs[0].at("extra"), 1);
  EXPECT_EQ(thumbs[0].at("medium"),
            json::value(kGenerated + "front_thumb_medium_1.png" + kExpiry + "f621ab2e95fa84525ff6be640eb18cc8ad38b240"));
  const std::string large = kGenerated + "front_thumb_large_1.png" + kExpiry;
  // For this link the signature digits aren't pinned: the prefix must match and exactly 40
  // characters must follow.
  EXPECT_EQ(std::string(thumbs[0].at("large").as_string()).substr(0, large.size()), large);
  EXPECT_EQ(thumbs[0].at("large").as_string().size(), large.size() + 40);
  EXPECT_EQ(thumbs[1].at("small"),
            json::value(kGenerated + "back_thumb_small_1.png" + kExpiry + "0a3eed7287eaf56f0de6e5d040bbd079c9f1baaa"));
  EXPECT_EQ(thumbs[2].at("small"),
            json::value(kGenerated + "page2_thumb_small_1.png" + kExpiry + "43475c5aed13a53ae2c351aea9cc8a84c12dc0e6"));
  EXPECT_EQ(thumbs[10].at("large"),
            json::value(kGenerated + "page0_thumb_large_1.png" + kExpiry + "24ed2693d6ffb0e2c455577ed4036cd00f62b5dd"));

  // Nothing stored: a front and a back, all sizes generated.
  Put("state_postcard", "psc_plain", R"({"thumbnails": []})");
  // The reply is kept in a variable because plain refers into it; taking the array straight from
  // Fetch's temporary would leave a dangling reference.
  const json::object plainCard = Fetch("psc_plain");
  const json::array& plain = plainCard.at("thumbnails").as_array();
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].as_object().size(), 3u);
  EXPECT_NE(std::string(plain[1].at("large").as_string()).find("psc_plain_back_thumb_large_1.png?expires="),
            std::string::npos);
  EXPECT_EQ(Get("state_postcard", "psc_plain"), json::parse(R"({"thumbnails": []})"));
}

TEST_F(PostcardGetCancel, FoundByIdFieldAndThroughOverlays) {
  Put("state_postcard", "k1", R"({"id": "psc_elsewhere", "status": "rendered"})");
  json::object got = Fetch("psc_elsewhere");
  EXPECT_EQ(got.at("id"), "psc_elsewhere");
  EXPECT_EQ(got.at("status"), "rendered");

  // Only a cancellation record: found, deleted, completed.
  Put("state_postcard_canceled", "psc_c", R"({"status": "cancelled"})");
  got = Fetch("psc_c");
  EXPECT_EQ(got.at("deleted"), true);
  EXPECT_EQ(got.at("status"), "cancelled");
  EXPECT_EQ(got.at("description"), "Demo Postcard");

  // An overlay over a stored postcard wins on common keys.
  Put("state_postcard_deleted", "zz", R"({"id": ")" + P1 + R"(", "status": "removed", "deleted": false})");
  got = Fetch(P1);
  // The overlay is stored as zz and matched through its id field. Its status replaces the stored
  // one, its own false for deleted is overruled, and the description it lacks comes from the
  // postcard beneath.
  EXPECT_EQ(got.at("status"), "removed");
  EXPECT_EQ(got.at("deleted"), true);
  EXPECT_EQ(got.at("description"), "January thaw sale");
}

TEST_F(PostcardGetCancel, AddressesExpanded) {
  Put("state_address", "adr_gone", R"({"id": "adr_gone", "name": "OLD", "deleted": true, "email": "o@x"})");
  Put("state_postcard", "psc_a", R"({"to": "adr_missing", "from": "adr_gone"})");
  // An id without a stored address still gives an object: the id is kept and the stub's defaults
  // are added around it.
  json::object got = Fetch("psc_a");
  EXPECT_EQ(got.at("to"), json::parse(R"({"id": "adr_missing", "object": "address",
      "date_created": "2026-02-01T00:00:00.001Z", "date_modified": "2026-02-01T00:00:00.001Z",
      "email": null, "phone": null})"));
  // A deleted address is still expanded.
  EXPECT_EQ(got.at("from").at("name"), "OLD");
  EXPECT_EQ(got.at("from").at("deleted"), true);

  // An embedded object over the stored address it names.
  Put("state_postcard", "psc_b", R"({"to": {"id": "adr_0000000000001002", "name": "NEW NAME", "phone": null,
      "date_created": ""}})");
  got = Fetch("psc_b");
  // The expected address starts from the stored one and takes the embedded members over it. A null
  // phone wins like any other value, but an empty date_created counts as missing and gets the
  // instant of this second GET, .002.
  json::object want = Get("state_address", "adr_0000000000001002").as_object();
  want["name"] = "NEW NAME";
  want["phone"] = nullptr;
  want["date_created"] = "2026-02-01T00:00:00.002Z";
  EXPECT_EQ(got.at("to"), json::value(want));
  Put("state_postcard", "psc_c", R"({"to": {"name": "X", "object": null}})");
  // Null is a present value here, so the default "address" must not replace it.
  EXPECT_EQ(Fetch("psc_c").at("to").at("object"), nullptr);
}

TEST_F(PostcardGetCancel, CancelAFreshPostcard) {
  ASSERT_EQ(Create(ValidPostcard(), {{"Idempotency-Key", "k"}}).status, 200);
  const std::string id = "psc_0000000000000001";

  auto reply = Call("DELETE", "/postcards/" + id);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.JSON(), json::parse(R"({"id": "psc_0000000000000001", "deleted": true})"));
  const json::value stored = Get("state_postcard", id);
  // Cancelling marks the record in place: deleted and date_modified change, while creation date
  // and status stay. The .002 is the DELETE's own clock reading after the POST's .001.
  EXPECT_EQ(stored.at("deleted"), true);
  EXPECT_EQ(stored.at("date_modified"), "2026-02-01T00:00:00.002Z");
  EXPECT_EQ(stored.at("date_created"), "2026-02-01T00:00:00.001Z");
  EXPECT_EQ(stored.at("status"), "processed");

  const json::object got = Fetch(id);
  EXPECT_EQ(got.at("deleted"), true);
  EXPECT_EQ(got.at("status"), "processed");
  EXPECT_EQ(ErrorOf(Call("DELETE", "/postcards/" + id)), "404 not_found: postcard not found");

  // The creating request's replay gives the stored record without "deleted".
  auto replay = Call("POST", "/postcards", "", {{"Idempotency-Key", "k"}});
  // The replay is built from the record as it stands now, not from the first reply: it carries the
  // .002 date_modified left by the cancellation.
  json::object want = stored.as_object();
  want.erase("deleted");
  EXPECT_EQ(replay.JSON(), json::value(want));
}

TEST_F(PostcardGetCancel, FindsIgnoringCase) {
  // P1 has a January send date, so the clock must stand before it or the DELETE would be refused
  // with 422.
  NextNow("2026-01-01T00:00:00Z");
  auto reply = Call("DELETE", "/postcards/PSC_0000000000002001");
  EXPECT_EQ(reply.JSON(), json::parse(R"({"id": "psc_0000000000002001", "deleted": true})")) << reply.body;
  EXPECT_EQ(Get("state_postcard", P1).at("deleted"), true);
  // The change has to land on the existing key; writing under the requested spelling would leave a
  // second record.
  EXPECT_EQ(Get("state_postcard", "PSC_0000000000002001"), nullptr);

  // By the "id" field, stored under another key; by the key of a record
  // without an id, which then takes the requested one.
  Put("state_postcard", "K_UPPER", R"({"id": "psc_Mixed", "send_date": "2026-06-01"})");
  Put("state_postcard", "psc_noid", R"({"send_date": "2026-06-01"})");
  reply = Call("DELETE", "/postcards/PSC_MIXED");
  EXPECT_EQ(reply.JSON(), json::parse(R"({"id": "psc_Mixed", "deleted": true})")) << reply.body;
  EXPECT_EQ(Get("state_postcard", "K_UPPER").at("deleted"), true);
  reply = Call("DELETE", "/postcards/PSC_NoId");
  EXPECT_EQ(reply.JSON(), json::parse(R"({"id": "PSC_NoId", "deleted": true})")) << reply.body;
  // The key keeps its lower case, and the requested spelling is written into the record as its id.
  EXPECT_EQ(Get("state_postcard", "psc_noid").at("id"), "PSC_NoId");
}

// This reading is wider than the GET's, where only the boolean true in a stored postcard shows as
// deleted.
TEST_F(PostcardGetCancel, EarlierCancellationMarkers) {
  struct Case {
    std::string marker;  // members added to a cancellable record
    bool canceled;
  };
  // Status is compared trimmed and without regard to case. For deleted, the texts yes, true and 1
  // count, as does a number other than zero, so -0.5 cancels but the text "2" doesn't. A
  // cancellation date counts by being there: 0, false and {} do, null and blank text don't.
  const std::vector<Case> cases = {
      {R"("status": " Cancelled ")", true},   {R"("status": "VOIDED")", true},
      {R"("status": "deleted")", true},       {R"("status": "removed")", true},
      {R"("status": "canceled")", true},      {R"("deleted": "yes")", true},
      {R"("deleted": " TRUE ")", true},       {R"("deleted": "1")", true},
      {R"("deleted": 1)", true},              {R"("deleted": -0.5)", true},
      {R"("canceled_at": "2026-01-01")", true}, {R"("date_deleted": 0)", true},
      {R"("cancelled_at": false)", true},     {R"("deleted_at": "x")", true},
      {R"("date_canceled": {})", true},       {R"("date_cancelled": "  y ")", true},
      {R"("status": "processed")", false},    {R"("status": 5)", false},
      {R"("deleted": "no")", false},          {R"("deleted": 0)", false},
      {R"("deleted": "0")", false},           {R"("deleted": false)", false},
      {R"("deleted": "2")", false},           {R"("canceled_at": "")", false},
      {R"("canceled_at": "  ")", false},      {R"("canceled_at": null)", false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    // Each case gets a fresh key, since a successful DELETE marks its record. The June send date
    // lies after the clock, so the marker alone decides the outcome.
    const std::string key = "psc_m" + std::to_string(n++);
    Put("state_postcard", key, R"({"send_date": "2026-06-01T00:00:00Z", )" + tc.marker + "}");
    auto reply = Call("DELETE", "/postcards/" + key);
    if (tc.canceled) {
      EXPECT_EQ(ErrorOf(reply), "404 not_found: postcard not found") << tc.marker;
    } else {
      EXPECT_EQ(reply.status, 200) << tc.marker << ": " << reply.body;
    }
  }
}

TEST_F(PostcardGetCancel, SendDateDay) {
  const std::string notDeletable = "422 not_deletable: postcard can no longer be canceled";
  struct Case {
    std::string sendDate;  // JSON member value; empty: no member
    bool cancels;
  };
  // The send date's UTC day must not be before the clock's, 2026-02-01; the time within the day
  // plays no part. 2026-01-31T23:59:59-0100 is 00:59:59Z on February 1 and cancels. A missing,
  // null or blank date refuses, but one that can't be read, such as "soon" or false, doesn't.
  // Digits in a text are read as Unix seconds, hence the refusal for "1769903999".
  const std::vector<Case> cases = {
      {"", false},
      {"null", false},
      {R"("   ")", false},
      {R"("2026-01-31T23:59:59Z")", false},
      {R"("2026-01-31")", false},
      {R"("2026-02-01T01:00:00+02:00")", false},  // 2026-01-31 in UTC
      {R"("2026-02-01T00:00:00Z")", true},         // earlier the same day
      {R"("2026-02-01")", true},
      {R"("2026-01-31T23:59:59-0100")", true},
      {R"("2026-01-31T23:30:00.000-0100")", true},
      {R"("2026-02-01 05:00:00")", true},
      {R"("2026-01-31 23:00:00")", false},
      {R"("soon")", true},  // unreadable: no obstacle
      {"false", true},
      {"1769904000", true},   // 2026-02-01T00:00:00Z in Unix seconds
      {"1769903999", false},  // one second before
      {R"("1769903999")", false},
      {"1769904000.9", true},
  };
  int n = 0;
  for (const Case& tc : cases) {
    const std::string key = "psc_s" + std::to_string(n++);
    const std::string record = tc.sendDate.empty() ? R"({"status": "x"})" : R"({"send_date": )" + tc.sendDate + "}";
    Put("state_postcard", key, record);
    // Sets the clock anew for each case, so the expected date_modified doesn't drift with the
    // number of requests.
    NextNow("2026-02-01T00:00:00.001Z");
    auto reply = Call("DELETE", "/postcards/" + key);
    if (tc.cancels) {
      EXPECT_EQ(reply.status, 200) << tc.sendDate << ": " << reply.body;
      EXPECT_EQ(Get("state_postcard", key).at("date_modified"), "2026-02-01T00:00:00.001Z") << tc.sendDate;
    } else {
      EXPECT_EQ(ErrorOf(reply), notDeletable) << tc.sendDate;
      EXPECT_EQ(Get("state_postcard", key), json::parse(record)) << tc.sendDate;  // nothing written
    }
  }
  // Every seeded postcard went out in January.
  EXPECT_EQ(ErrorOf(Call("DELETE", "/postcards/" + P5)), notDeletable);
}

}  // namespace
}  // namespace vek
