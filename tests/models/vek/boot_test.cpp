// The mail twin's boot: the canonical world it boots into and that a reset
// returns to, and the boot's scenario, seed and network choices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/vek/twin.hpp"
#include "runtime/json/json.hpp"
#include "runtime/process/run.hpp"
#include "runtime/scenarios/scenario_pack.hpp"
#include "support/twin_harness.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using tamsel::testing::FakeEnv;
using tamsel::testing::Serve;

using World = std::map<std::string, std::set<std::string>>;  // register -> keys

// The registers and keys the canonical world's file seeds.
World CanonicalRecords() {
  // The expected keys come from the embedded pack itself, not from a booted twin, so a change to
  // the world's records needs no edit here. If the pack holds no vek_mailroom, at() throws.
  tamsel::ScenarioTable t = tamsel::loadScenarioPacks({tamsel::ScenarioPack{&EmbeddedScenarios(), "scenarios"}});
  World out;
  auto seed = tamsel::ParseJSON(t.scenarios.at("vek_mailroom").Seed);
  // A register gets an entry only once it has a record, because out[...] is touched in the inner
  // loop alone. Stored builds its map the same way, so an empty register is absent from both sides
  // of a comparison.
  for (const auto& reg : seed->as_object()) {
    for (const auto& rec : reg.value().as_object()) out[std::string(reg.key())].insert(std::string(rec.key()));
  }
  return out;
}

// The world lock is held until the return, so the tests end the block of their own lock before
// they call this. Records in a register other than the three named here go unseen.
World Stored(twinapi::Server& twin) {
  auto locked = twin.LockWorld();
  World out;
  for (const char* reg : {"state_address", "state_idempotency_key", "state_postcard"}) {
    for (auto& key : locked.store().Keys(reg)) out[reg].insert(key);
  }
  return out;
}

// Gives the operations in the order the log holds them. An event whose "op" is missing or not text
// makes the read throw.
std::vector<std::string> Ops(twinapi::Server& twin) {
  std::vector<std::string> out;
  for (const auto& ev : twin.activity().Events()) out.push_back(std::string(ev.Data.at("op").as_string()));
  return out;
}

std::string ErrText(const tamsel::Status& s) { return s.ok() ? "<none>" : s.message(); }

// A file in a directory of the test's own, removed with it.
class TempDir {
 public:
  // The process id keeps test programs that run at once apart, and the counter keeps the
  // directories of one process apart: the first name ends in _0, the next in _1.
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("boot_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }
  // The stream is a temporary, destroyed and so closed at the end of its statement. The bytes are
  // therefore in the file before the caller gets its path.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// The canonical world has no address with this id, so seeding it adds exactly one key to
// state_address.
constexpr const char* kExtraAddress =
    R"({"state_address": {"adr_00000000000000aa": {"id": "adr_00000000000000aa", "name": "EXTRA"}}})";

TEST(MailBoot, BootsIntoTheCanonicalWorldAndResetReturnsToIt) {
  auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv());
  ::testing::internal::CaptureStderr();
  const tamsel::Status booted = tamsel::Boot(*twin, {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(ErrText(booted), "<none>");
  EXPECT_NE(log.find("tamsel: world \"vek_mailroom\" loaded — A lived-in account: six addresses, five postcards"),
            std::string::npos)
      << log;
  EXPECT_EQ(Stored(*twin), CanonicalRecords());
  EXPECT_EQ(Ops(*twin), (std::vector<std::string>{"reset", "scenario"}));
  EXPECT_EQ(twin->ActiveScenario()->Name, "vek_mailroom");

  {
    // One record is added and one removed, so the reset has to drop what is extra and also bring
    // back what is gone. The lock ends with the block, before the reset is served.
    auto locked = twin->LockWorld();
    ASSERT_EQ(ErrText(locked.seedRaw("test", kExtraAddress)), "<none>");
    locked.store().Delete("state_postcard", "psc_0000000000002001");
  }
  // Taken after the edits and before the reset, so that the numbers of the reset's own events can
  // be compared with it.
  const int64_t lastSeq = twin->activity().Events().back().Seq;
  auto reply = Serve(*twin, "POST", "/_tamsel/reset");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(Stored(*twin), CanonicalRecords());
  const auto events = twin->activity().Events();
  // The log again holds just two events, yet their numbers go on from before the reset: with
  // lastSeq at 7 they would be 8 and 9.
  EXPECT_EQ(Ops(*twin), (std::vector<std::string>{"reset", "scenario"}));
  EXPECT_EQ(events[0].Seq, lastSeq + 1);
  EXPECT_EQ(events[1].Seq, lastSeq + 2);
  // The event is stamped with the clock the canonical scenario sets, not with the time of the
  // machine.
  EXPECT_EQ(events[1].At, "2026-02-01T00:00:00Z");
}

TEST(MailBoot, ScenarioFileBecomesTheBaseline) {
  TempDir dir;
  // The world takes its name from the file name without its extension, so alt.json is expected as
  // "alt" below.
  const std::string path =
      dir.Write("alt.json", R"({"summary": "almost empty", "clock": "2027-01-01T00:00:00Z", )"
                            R"("seed": {"state_address": {"adr_0000000000000001": {"id": "adr_0000000000000001"}}}})");
  auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv());
  ASSERT_EQ(ErrText(tamsel::Boot(*twin, {"--scenario", path})), "<none>");
  EXPECT_EQ(twin->baselineWorld(), "alt");
  EXPECT_EQ(Stored(*twin), (World{{"state_address", {"adr_0000000000000001"}}}));
  EXPECT_EQ(Serve(*twin, "GET", "/_tamsel/version").JSON().at("world"), "alt");

  {
    auto locked = twin->LockWorld();
    ASSERT_EQ(ErrText(locked.seedRaw("test", kExtraAddress)), "<none>");
  }
  EXPECT_EQ(Serve(*twin, "POST", "/_tamsel/reset").status, 204);
  // The extra address is gone and no canonical record has appeared: the reset returns to the
  // file's world, not to the embedded one.
  EXPECT_EQ(Stored(*twin), (World{{"state_address", {"adr_0000000000000001"}}}));

  // The option names the baseline for the listing too, and the canonical
  // world is listed as another scenario.
  auto listing = newTwin(twinapi::TwinSpec{}, FakeEnv({{"TAMSEL_SCENARIO", "vek_mailroom"}}));
  ::testing::internal::CaptureStdout();
  // The variable names vek_mailroom while the option names the file, and the option must win. The
  // option is joined with "=" here and given as two arguments above; both forms are read.
  const tamsel::Status listed = tamsel::Run(*listing, ":0", {"--list-scenarios", "--scenario=" + path});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(ErrText(listed), "<none>");
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "world: alt — almost empty\n");
  // Searching backwards from the start of the second line and finding the text right there means
  // that the line begins with it. The first line has its newline at byte 27, the dash taking three
  // bytes in UTF-8, so the expected position is 28.
  EXPECT_EQ(out.rfind("scenario: vek_mailroom — A lived-in account: ", out.find('\n') + 1), out.find('\n') + 1) << out;
}

TEST(MailBoot, SeedIsAppliedAtBootAndAtEveryReset) {
  TempDir dir;
  const std::string file = dir.Write("seed.json", kExtraAddress);
  // The seed comes as inline text, as a file named by the variable, and as a file named by a
  // single-dash option. In the last row the variable holds a seed that would be rejected, so a
  // boot without error shows that it was not applied.
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--seed", kExtraAddress}, {}},
           {{}, {{"TAMSEL_SEED", file}}},
           {{"-seed=" + file}, {{"TAMSEL_SEED", "{\"nowhere\": {}}"}}},  // the option wins
       }) {
    auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv(env));
    ASSERT_EQ(ErrText(tamsel::Boot(*twin, args)), "<none>");
    // The seed is laid over the canonical world: its records are added and the others stay.
    World expected = CanonicalRecords();
    expected["state_address"].insert("adr_00000000000000aa");
    EXPECT_EQ(Stored(*twin), expected);
    EXPECT_EQ(Serve(*twin, "POST", "/_tamsel/reset").status, 204);
    EXPECT_EQ(Stored(*twin), expected);
    // Applying another scenario leaves the boot's seed out.
    ASSERT_EQ(ErrText(twin->ApplyScenario("vek_mailroom")), "<none>");
    // The same world is applied by name, so the missing extra address is the only difference from
    // the state after a reset.
    EXPECT_EQ(Stored(*twin), CanonicalRecords());
  }
}

TEST(MailBoot, BadChoicesNameTheirOption) {
  TempDir dir;
  const std::string corrupt = dir.Write("corrupt.json", "{\"name\": ");
  const std::string missing = dir.Path("gone.json");
  const std::string empty = dir.Write("empty.json", "");
  // Joining an empty name leaves the directory's own path with a slash at its end, which is also
  // how the messages show it.
  const std::string folder = dir.Path("");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Each error starts with the option or variable that made the choice and its value in quotes,
  // with inner quotes and backslashes escaped. The endless /dev/zero checks that reading stops at
  // a size limit instead of going on until memory runs out.
  const std::vector<Case> cases = {
      {{"--scenario", "nope"}, {}, "tamsel: --scenario \"nope\": unknown scenario \"nope\" (have: vek_mailroom)"},
      {{},
       {{"TAMSEL_SCENARIO", "nope"}},
       "tamsel: TAMSEL_SCENARIO \"nope\": unknown scenario \"nope\" (have: vek_mailroom)"},
      {{"--scenario", missing},
       {},
       "tamsel: --scenario \"" + missing + "\": open " + missing + ": No such file or directory"},
      {{"--scenario", corrupt}, {}, "tamsel: --scenario \"" + corrupt + "\": scenario corrupt.json: invalid JSON: "},
      {{"--seed", "{\"nowhere\": {}}"},
       {},
       "tamsel: --seed \"{\\\"nowhere\\\": {}}\": seed rejected: 1 invalid entries"},
      {{},
       {{"TAMSEL_NETWORK", "{\"enabled\": 1}"}},
       "tamsel: TAMSEL_NETWORK \"{\\\"enabled\\\": 1}\": body must be {enabled?: bool, profile?: {...}} — enabled "
       "must be a boolean, not a number"},
      {{},
       {{"TAMSEL_NETWORK", R"({"profile": {"endpoints": {"get /addresses": {}}}})"}},
       R"(tamsel: TAMSEL_NETWORK "{\"profile\": {\"endpoints\": {\"get /addresses\": {}}}}": endpoints: unknown )"
       R"(endpoint key "get /addresses" (routes: GET /addresses, POST /addresses, )"},
      {{},
       {{"TAMSEL_NETWORK", R"({"profile": {"default": {"reject": {"rate": 1, "status": 503, "content_type": "a\nb"}}}})"}},
       R"(tamsel: TAMSEL_NETWORK "{\"profile\": {\"default\": {\"reject\": {\"rate\": 1, \"status\": 503, )"
       R"(\"content_type\": \"a\\nb\"}}}}": default.reject: content_type must hold no control characters)"},
      // A directory or an empty file is no document, whatever names it.
      {{"--seed", folder}, {}, "tamsel: --seed \"" + folder + "\": read " + folder + ": is a directory"},
      {{"--seed=" + empty}, {}, "tamsel: --seed \"" + empty + "\": read " + empty + ": empty file"},
      {{}, {{"TAMSEL_SEED", empty}}, "tamsel: TAMSEL_SEED \"" + empty + "\": read " + empty + ": empty file"},
      {{}, {{"TAMSEL_NETWORK", folder}}, "tamsel: TAMSEL_NETWORK \"" + folder + "\": read " + folder + ": is a directory"},
      {{}, {{"TAMSEL_NETWORK", empty}}, "tamsel: TAMSEL_NETWORK \"" + empty + "\": read " + empty + ": empty file"},
      {{"--scenario", folder}, {}, "tamsel: --scenario \"" + folder + "\": read " + folder + ": is a directory"},
      {{"--seed", "/dev/zero"}, {}, "tamsel: --seed \"/dev/zero\": read /dev/zero: larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv(c.env));
    const std::string err = ErrText(tamsel::Boot(*twin, c.args));
    // Only the start is compared, so an expected text may stop before a parser's own words or the
    // rest of the route list. An error shorter than the expected text still fails.
    EXPECT_EQ(err.substr(0, c.error.size()), c.error);
    // The message must stay on one line whatever the value given.
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
}

TEST(MailBoot, InlineEmptyDocumentsAndEmptyVariablesBoot) {
  // An empty option or variable counts as no choice, unlike a named file that is empty, which
  // BadChoicesNameTheirOption expects to fail. The document {} is valid and simply adds nothing.
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--seed", "{}"}, {}},
           {{"--seed="}, {{"TAMSEL_SEED", ""}, {"TAMSEL_NETWORK", ""}, {"TAMSEL_SCENARIO", ""}}},
           {{}, {{"TAMSEL_SEED", "{}"}}},
       }) {
    auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv(env));
    ASSERT_EQ(ErrText(tamsel::Boot(*twin, args)), "<none>");
    EXPECT_EQ(Stored(*twin), CanonicalRecords());
  }
}

TEST(MailBoot, NetworkFromTheEnvironmentSurvivesResets) {
  auto twin =
      newTwin(twinapi::TwinSpec{},
              FakeEnv({{"TAMSEL_NETWORK", R"({"enabled": true, "profile": {"id": "slow", "endpoints": {}}})"}}));
  ASSERT_EQ(ErrText(tamsel::Boot(*twin, {})), "<none>");
  EXPECT_EQ(Serve(*twin, "POST", "/_tamsel/reset").status, 204);
  // Locked only after the reset has been served, and held to the end of the test while the shaper
  // is read.
  auto locked = twin->LockWorld();
  EXPECT_TRUE(twin->shaper().enabled());
  EXPECT_EQ(twin->shaper().profile()->ID, "slow");
  // The source still reads "env" after the reset, so the settings were kept along with where they
  // came from.
  EXPECT_EQ(twin->shaper().source(), "env");
}

}  // namespace
}  // namespace vek
