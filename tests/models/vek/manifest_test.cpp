// The mail model's seed manifest: the canonical world and sparse records pass
// it even under the strictest seed gate, and registers outside it are refused.
#include <gtest/gtest.h>

#include <mutex>

#include "models/vek/twin.hpp"
#include "runtime/scenarios/scenario_pack.hpp"
#include "support/twin_harness.hpp"

namespace vek {
namespace {

// Unlike the MailTwin fixture this twin is not booted, so each test seeds it by itself, and the
// gate setting makes a seed with faults come back as an error.
std::shared_ptr<twinapi::Server> StrictTwin() {
  return newTwin(twinapi::TwinSpec{}, tamsel::testing::FakeEnv({{"TAMSEL_SEED_GATE", "reject"}}));
}

// The world stays locked only for this call, so a caller can lock it again afterwards to read the
// store. "t" is the source name that opens the refusal message.
tamsel::Status SeedLocked(twinapi::Server& s, std::string_view body) {
  auto locked = s.LockWorld();
  return locked.seedRaw("t", body);
}

TEST(MailManifest, CanonicalWorldSeedsWithoutGaps) {
  tamsel::ScenarioTable t = tamsel::loadScenarioPacks({tamsel::ScenarioPack{&EmbeddedScenarios(), "scenarios"}});
  ASSERT_TRUE(t.err.ok()) << t.err.message();
  auto world = t.scenarios.find("vek_mailroom");
  ASSERT_NE(world, t.scenarios.end());

  tamsel::SeedParse parsed = Manifest()->ParseSeed(world->second.Seed);
  ASSERT_TRUE(parsed.errors.empty()) << parsed.errors.front().Message;
  ASSERT_TRUE(parsed.document.has_value());
  // Answers with exactly the names the record itself carries, whatever register and key it is
  // asked about.
  auto ownFields = [](std::string_view, std::string_view, const twinapi::json::object& record) {
    std::set<std::string> out;
    for (const auto& m : record) out.emplace(m.key());
    return out;
  };
  EXPECT_TRUE(Manifest()->SeedGaps(*parsed.document, ownFields).empty());

  auto s = StrictTwin();
  ASSERT_TRUE(SeedLocked(*s, world->second.Seed).ok());
  auto locked = s->LockWorld();
  // ExpectNothingCreated in the postcard create tests counts from these same numbers, so a change
  // to the canonical world has to be made in both places.
  EXPECT_EQ(locked.store().Keys("state_address").size(), 6u);
  EXPECT_EQ(locked.store().Keys("state_postcard").size(), 5u);
  EXPECT_EQ(locked.store().Keys("state_idempotency_key").size(), 5u);
}

TEST(MailManifest, SparseRecordsPassAndOtherRegistersAreRefused) {
  auto s = StrictTwin();
  // An address without a single field passes, not even an id being demanded.
  EXPECT_TRUE(SeedLocked(*s, R"({"state_address": {"adr_1": {}}, "state_postcard": {"psc_1": {"id": "psc_1"}}})").ok());

  const auto err = SeedLocked(*s, R"({"state_account": {"account": {"email": "a@b.c"}}})");
  ASSERT_FALSE(err.ok());
  // The text lists the twin's registers, so adding one to the manifest changes this expectation.
  EXPECT_EQ(err.message(),
            "t rejected: 1 invalid entries (first: state_account/: unknown register \"state_account\"; this twin "
            "has: state_address, state_idempotency_key, state_postcard)");
}

}  // namespace
}  // namespace vek
