// The canonical world carried inside the program: it loads as the one
// scenario of the model's pack, and its records have the shape the handlers
// write, the ids, dates and stages the world promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "models/vek/twin.hpp"
#include "runtime/base/text.hpp"
#include "runtime/base/timefmt.hpp"
#include "runtime/json/json.hpp"
#include "runtime/scenarios/scenario_pack.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;

// The sender of the five postcards. Its id sorts after those of the customers although it must be
// created before them, so order by id and order by date differ here.
constexpr const char* kReturnAddress = "adr_000000000000100f";

// Compared as a whole with the keys of a record, so a field that is missing and a field that is
// extra both fail. A new stored field has to be added here and to the seeded records together.
const std::set<std::string> kAddressFields = {
    "address_city", "address_country", "address_line1", "address_line2", "address_state", "address_zip",
    "company",      "date_created",    "date_modified", "deleted",       "description",   "email",
    "id",           "metadata",        "name",          "object",        "phone",
};

// The manifest's postcard fields and the rest of what a created postcard
// stores, so handlers serve seeded postcards like their own.
const std::set<std::string> kPostcardFields = {
    "back_template_id", "back_template_version_id", "campaign_id", "carrier", "date_created", "date_modified",
    "deleted", "description", "expected_delivery_date", "failure_reason", "from", "front_template_id",
    "front_template_version_id", "fsc", "id", "mail_type", "merge_variables", "metadata", "object", "send_date",
    "size", "status", "thumbnails", "to", "tracking_events", "url", "use_type",
    // stored by creation beyond the manifest
    "completed_at", "is_creative_proof", "is_dashboard", "print_speed", "qr_code", "raw_url",
    "to_be_expunged_date", "usps_campaign_id", "vek_credits_funding_status",
};

// A function that returns a value can't use ASSERT, so failures are noted with EXPECT and the work
// goes on. A missing world comes back as an empty Scenario instead of reading past the end of the
// map.
tamsel::Scenario LoadWorld() {
  tamsel::ScenarioTable t = tamsel::loadScenarioPacks({tamsel::ScenarioPack{&EmbeddedScenarios(), "scenarios"}});
  EXPECT_TRUE(t.err.ok()) << t.err.message();
  EXPECT_EQ(t.names, std::vector<std::string>{"vek_mailroom"});
  auto it = t.scenarios.find("vek_mailroom");
  return it == t.scenarios.end() ? tamsel::Scenario{} : it->second;
}

// Returns an object of its own, so references taken into it last only as long as the caller keeps
// it. A seed that doesn't parse, or isn't an object, fails the test and gives an empty object.
json::object SeedOf(const tamsel::Scenario& world) {
  auto seed = tamsel::ParseJSON(world.Seed);
  EXPECT_TRUE(seed.ok() && seed->is_object());
  return seed.ok() && seed->is_object() ? seed->get_object() : json::object{};
}

std::set<std::string> Keys(const json::object& o) {
  std::set<std::string> out;
  for (const auto& kv : o) out.emplace(kv.key());
  return out;
}

// A value of another type becomes a marker instead of throwing, so a comparison fails with the
// marker in its message and the remaining checks still run.
std::string Text(const json::value& v) { return v.is_string() ? std::string(v.get_string()) : "<not text>"; }

// A mail time stamp: UTC, exactly three fractional digits and "Z".
tamsel::Instant Stamp(const json::value& v, const std::string& where) {
  // The form is checked apart from the reading because the reader accepts more:
  // "2026-01-05T00:00:00Z" is a valid time but has no three-digit fraction, so it fails here. The
  // expression is built once and kept between calls.
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::string text = Text(v);
  EXPECT_TRUE(std::regex_match(text, form)) << where << ": " << text;
  auto t = tamsel::ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << where << ": " << text;
  // An unreadable stamp has already failed the test; the default instant only lets the caller go
  // on.
  return t.ok() ? *t : tamsel::Instant{};
}

// The result is used unchecked, so this is for the literals in this file and not for times read
// from a record.
tamsel::Instant At(const char* text) { return *tamsel::ParseRFC3339(text); }

// A multiset keeps repeats and ignores order, so a test can state how often a value occurs, such
// as "delivered" twice, without saying which record has it. A record without the field makes at()
// throw.
std::multiset<std::string> Column(const json::object& records, const char* field) {
  std::multiset<std::string> out;
  for (const auto& kv : records) out.insert(Text(kv.value().as_object().at(field)));
  return out;
}

TEST(CanonicalWorld, LoadsAsTheModelsOneScenario) {
  const tamsel::Scenario world = LoadWorld();
  EXPECT_EQ(world.Summary,
            "A lived-in account: six addresses, five postcards standing at every healthy stage from rendered through "
            "delivered with their tracking histories, and a replayable idempotency key behind each send.");
  EXPECT_EQ(world.Clock, "2026-02-01T00:00:00Z");
  // The scenario sets no random seed, network, tape, loop or extra of its own: it is only a
  // summary, a clock and records.
  EXPECT_FALSE(world.RngSeed);
  EXPECT_EQ(world.Network, "");
  EXPECT_TRUE(world.Tape.empty());
  EXPECT_FALSE(world.Loop);
  EXPECT_FALSE(world.Extra);
  EXPECT_EQ(Keys(SeedOf(world)), (std::set<std::string>{"state_address", "state_idempotency_key", "state_postcard"}));
}

TEST(CanonicalWorld, SixWholeUSAddressesWithTheReturnAddressFirst) {
  // Copied out of the temporary seed. A reference here would point into an object that is gone
  // after this statement.
  const json::object addresses = SeedOf(LoadWorld())["state_address"].as_object();
  EXPECT_EQ(Keys(addresses),
            (std::set<std::string>{"adr_0000000000001001", "adr_0000000000001002", "adr_0000000000001003",
                                   "adr_0000000000001004", "adr_0000000000001005", kReturnAddress}));
  // Both "12345" and "12345-6789" match, while "12345-" does not.
  const std::regex zip(R"(\d{5}(-\d{4})?)");
  const std::regex state("[A-Z]{2}");
  tamsel::Instant returnCreated{};
  // Starts later than the creation dates allowed below, so the first customer address always
  // replaces it.
  tamsel::Instant firstCustomer = At("2027-01-01T00:00:00Z");
  int emptyMetadata = 0;
  for (const auto& [key, value] : addresses) {
    const std::string id(key);
    const json::object& a = value.as_object();
    // The optional fields must be present too; an address without a second line still has the key.
    EXPECT_EQ(Keys(a), kAddressFields) << id;
    EXPECT_EQ(Text(a.at("id")), id);
    EXPECT_EQ(Text(a.at("object")), "address") << id;
    EXPECT_EQ(a.at("deleted"), json::value(false)) << id;
    EXPECT_EQ(Text(a.at("address_country")), "UNITED STATES") << id;
    EXPECT_TRUE(std::regex_match(Text(a.at("address_zip")), zip)) << id;
    EXPECT_TRUE(std::regex_match(Text(a.at("address_state")), state)) << id;
    EXPECT_FALSE(Text(a.at("address_line1")).empty()) << id;
    // Either the name or the company may be empty, but not both.
    EXPECT_FALSE(Text(a.at("name")).empty() && Text(a.at("company")).empty()) << id;
    // Text equal to its own upper-case form has no lower-case ASCII letter. Digits, spaces and an
    // empty text pass.
    for (const auto& field : {"name", "company", "address_line1", "address_line2", "address_city"}) {
      EXPECT_EQ(Text(a.at(field)), tamsel::ToUpperASCII(Text(a.at(field)))) << id << " " << field;
    }
    // With "deleted" and "metadata" set aside, an unused field has to be an empty text, not null.
    for (const auto& [field, v] : a) {
      if (field != "deleted" && field != "metadata") {
        EXPECT_TRUE(v.is_string()) << id << " " << field;
      }
    }
    // Stops the test here, because as_object() on the next line would throw for another type.
    ASSERT_TRUE(a.at("metadata").is_object()) << id;
    if (a.at("metadata").as_object().empty()) ++emptyMetadata;

    const tamsel::Instant created = Stamp(a.at("date_created"), id);
    // An address never changed since its creation may have equal stamps.
    EXPECT_GE(Stamp(a.at("date_modified"), id), created) << id;
    // The start is included and the end is not, so creation falls on 2 to 6 January, before the
    // earliest date allowed for a postcard, 8 January.
    EXPECT_GE(created, At("2026-01-02T00:00:00Z")) << id;
    EXPECT_LT(created, At("2026-01-07T00:00:00Z")) << id;
    if (id == kReturnAddress) {
      returnCreated = created;
      EXPECT_EQ(Text(a.at("metadata").as_object().at("role")), "return_address");
    } else {
      firstCustomer = std::min(firstCustomer, created);
      // Only the return address may have a role, so a metadata filter on it finds that one record.
      EXPECT_FALSE(a.at("metadata").as_object().contains("role")) << id;
    }
  }
  // Strictly earlier than the earliest customer address; a tie fails.
  EXPECT_LT(returnCreated, firstCustomer);
  // At least one address must have no metadata, so the world also covers that case.
  EXPECT_GT(emptyMetadata, 0);
}

TEST(CanonicalWorld, FivePostcardsAtEveryStage) {
  const json::object seed = SeedOf(LoadWorld());
  // These references point into seed, which therefore has to live to the end of the test.
  const json::object& addresses = seed.at("state_address").as_object();
  const json::object& postcards = seed.at("state_postcard").as_object();
  EXPECT_EQ(Keys(postcards),
            (std::set<std::string>{"psc_0000000000002001", "psc_0000000000002002", "psc_0000000000002003",
                                   "psc_0000000000002004", "psc_0000000000002005"}));

  EXPECT_EQ(Column(postcards, "status"), (std::multiset<std::string>{"delivered", "delivered", "in_transit",
                                                                       "processed_for_delivery", "rendered"}));
  EXPECT_EQ(Column(postcards, "size"), (std::multiset<std::string>{"4x6", "4x6", "4x6", "6x11", "6x9"}));
  EXPECT_EQ(Column(postcards, "use_type"),
            (std::multiset<std::string>{"marketing", "marketing", "marketing", "marketing", "operational"}));
  // Each customer address receives exactly one postcard, and the return address receives none.
  EXPECT_EQ(Column(postcards, "to"),
            (std::multiset<std::string>{"adr_0000000000001001", "adr_0000000000001002", "adr_0000000000001003",
                                        "adr_0000000000001004", "adr_0000000000001005"}));

  const std::regex templ("tmpl_[0-9a-f]{16}");
  const std::regex version("vrsn_[0-9a-f]{16}");
  const std::regex date(R"(\d{4}-\d\d-\d\d)");
  const std::string assets = "https://assets.vekmail.test/";
  // Kept outside the loop, as are the event ids: the counts are compared after the last postcard,
  // and an event id may not repeat even between two postcards.
  std::map<std::string, size_t> eventCounts;
  std::set<std::string> eventIds;
  int fsc = 0;
  for (const auto& [key, value] : postcards) {
    const std::string id(key);
    const json::object& p = value.as_object();
    EXPECT_EQ(Keys(p), kPostcardFields) << id;
    EXPECT_EQ(Text(p.at("id")), id);
    EXPECT_EQ(Text(p.at("object")), "postcard") << id;
    EXPECT_EQ(p.at("deleted"), json::value(false)) << id;
    EXPECT_EQ(Text(p.at("from")), kReturnAddress) << id;
    EXPECT_TRUE(addresses.contains(Text(p.at("to")))) << id;
    // The mail type follows from the size: the single 6x11 card goes as usps_standard, and the
    // four cards of size 4x6 or 6x9 as usps_first_class.
    EXPECT_EQ(Text(p.at("mail_type")), Text(p.at("size")) == "6x11" ? "usps_standard" : "usps_first_class") << id;
    ASSERT_TRUE(p.at("fsc").is_bool()) << id;
    if (p.at("fsc").get_bool()) ++fsc;

    for (const auto& field : {"front_template_id", "back_template_id"}) {
      EXPECT_TRUE(std::regex_match(Text(p.at(field)), templ)) << id << " " << field;
    }
    for (const auto& field : {"front_template_version_id", "back_template_version_id"}) {
      EXPECT_TRUE(std::regex_match(Text(p.at(field)), version)) << id << " " << field;
    }
    EXPECT_TRUE(p.at("merge_variables").is_object() && !p.at("merge_variables").as_object().empty()) << id;
    ASSERT_TRUE(p.at("metadata").is_object()) << id;
    // if_contains gives null for a missing member, so a postcard without a batch fails the check
    // below instead of throwing.
    const json::value* batch = p.at("metadata").as_object().if_contains("batch");
    EXPECT_TRUE(batch != nullptr && batch->is_string() && !batch->get_string().empty()) << id;
    // rfind from position 0 can match only at the start, so this tests a prefix. The "?" in it
    // means that the link must carry a query.
    EXPECT_EQ(Text(p.at("url")).rfind(assets + "postcards/" + id + ".pdf?", 0), 0u) << id;

    const json::array& thumbs = p.at("thumbnails").as_array();
    ASSERT_EQ(thumbs.size(), 1u) << id;
    EXPECT_EQ(Keys(thumbs[0].as_object()), (std::set<std::string>{"large", "medium", "small"})) << id;
    for (const auto& [size, link] : thumbs[0].as_object()) {
      EXPECT_EQ(Text(link).rfind(assets, 0), 0u) << id << " " << size;
    }

    const tamsel::Instant created = Stamp(p.at("date_created"), id);
    const tamsel::Instant sent = Stamp(p.at("send_date"), id);
    EXPECT_GE(Stamp(p.at("date_modified"), id), created) << id;
    // The result is dropped: only the form of this stamp is checked, not its place among the other
    // dates.
    Stamp(p.at("to_be_expunged_date"), id);
    // The upper bound is the world's clock, so no postcard was created or sent in the future as
    // seen from the booted world.
    for (tamsel::Instant t : {created, sent}) {
      EXPECT_GE(t, At("2026-01-08T00:00:00Z")) << id;
      EXPECT_LT(t, At("2026-02-01T00:00:00Z")) << id;
    }
    EXPECT_GT(sent, created) << id;
    const std::string expected = Text(p.at("expected_delivery_date"));
    EXPECT_TRUE(std::regex_match(expected, date)) << id << ": " << expected;
    // Dates of this fixed width, year first, sort as text in the order of time, so no parsing is
    // needed: "2026-01-16" is below "2026-01-31".
    EXPECT_GE(expected, "2026-01-16") << id;
    EXPECT_LE(expected, "2026-01-31") << id;

    const json::array& events = p.at("tracking_events").as_array();
    eventCounts[id] = events.size();
    // Starting from the send date puts the first event after it, and each later event then has to
    // come after the one before; equal times fail. A postcard with no events skips the loop.
    tamsel::Instant previous = sent;
    for (const auto& e : events) {
      const json::object& ev = e.as_object();
      EXPECT_EQ(Keys(ev), (std::set<std::string>{"id", "location", "object", "time", "type"})) << id;
      EXPECT_EQ(Text(ev.at("id")).rfind("evnt_", 0), 0u) << id;
      // insert() reports false in second when the id was already in the set, which makes a repeat
      // fail.
      EXPECT_TRUE(eventIds.insert(Text(ev.at("id"))).second) << id << ": event ids repeat";
      EXPECT_EQ(Text(ev.at("object")), "postcard_tracking_event") << id;
      EXPECT_EQ(Text(ev.at("type")), "normal") << id;
      EXPECT_FALSE(Text(ev.at("location")).empty()) << id;
      const tamsel::Instant at = Stamp(ev.at("time"), id);
      EXPECT_GT(at, previous) << id << ": events out of order or before the send date";
      previous = at;
    }
  }
  EXPECT_EQ(fsc, 1);
  std::vector<size_t> counts;
  // The map is ordered by id, so the counts run from psc_0000000000002001 with four events to
  // psc_0000000000002005 with none, whatever the order in the file.
  for (const auto& [id, n] : eventCounts) counts.push_back(n);
  EXPECT_EQ(counts, (std::vector<size_t>{4, 3, 3, 2, 0}));
}

TEST(CanonicalWorld, AnIdempotencyKeyBehindEachSend) {
  const json::object seed = SeedOf(LoadWorld());
  const json::object& postcards = seed.at("state_postcard").as_object();
  const json::object& keys = seed.at("state_idempotency_key").as_object();
  EXPECT_EQ(keys.size(), 5u);
  // Lower-case letters and digits in groups joined by single hyphens: "a-1" matches, while "-a"
  // and "a--1" do not.
  const std::regex slug("[a-z0-9]+(-[a-z0-9]+)*");
  std::set<std::string> targets;
  for (const auto& [key, value] : keys) {
    const std::string k(key);
    const json::object& r = value.as_object();
    EXPECT_TRUE(std::regex_match(k, slug) && k.size() <= 32) << k;
    EXPECT_EQ(Text(r.at("idempotency_key")), k);
    const std::string target = Text(r.at("postcard_id"));
    // An unknown target ends the test here, before the lookup by that id below would throw.
    ASSERT_TRUE(postcards.contains(target)) << k;
    // The stored values are compared, not the instants, so the two stamps must be written alike.
    EXPECT_EQ(r.at("date_created"), postcards.at(target).as_object().at("date_created")) << k;
    targets.insert(target);
  }
  // There are five keys and five postcards, so equal sets mean that each postcard has exactly one
  // key; two keys for the same postcard would leave another without.
  EXPECT_EQ(targets, Keys(postcards));
}

}  // namespace
}  // namespace vek
