// Seeding: the checks of a seed document against the manifest and their
// messages, seed gaps and their warnings, the seed gate, whole-or-nothing
// application, the after-seed hook and the reseed generation.
#include "runtime/scenarios/seed.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <mutex>
#include <regex>

#include "runtime/base/text.hpp"
#include "runtime/json/coerce.hpp"
#include "runtime/json/json_writer.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

// With a manifest, unparsable text and a top-level value of the wrong type share this one message.
// Without one, only the wrong type gives it, and unparsable text gives the reader's message
// instead.
constexpr const char* kShape = "seed body must be a JSON object of register id -> {key -> record}";

// The members are name, type, format and required, in that order. Both helpers leave the format
// blank.
FieldSpec Req(const char* name) { return FieldSpec{name, "string", "", true}; }
FieldSpec Opt(const char* name) { return FieldSpec{name, "string", "", false}; }

// "state_thing" requires a and b (in that order, between optional fields);
// "state_plain" declares no fields; two registers of the special kinds.
std::shared_ptr<const SeedManifest> TestManifest() {
  auto m = std::make_shared<SeedManifest>();
  // Listed out of byte order on purpose of the checks: the "this twin has" message names the
  // registers sorted, while the gap messages keep the order of the fields as declared here.
  m->Registers = {
      RegisterSpec{"state_thing", "document_collection", {"id"},
                   {Opt("o1"), Req("b"), Opt("o2"), Opt("o3"), Req("a"), Opt("o4"), Opt("o5")}},
      RegisterSpec{"state_plain", "document_collection", {}, {}},
      RegisterSpec{"world_clock", "clock", {}, {}},
      RegisterSpec{"rng", "entropy", {}, {}},
  };
  return m;
}

// A null hook means a seed raises the reseed generation instead of calling anyone, and a null
// manifest means only the shape of a body is checked. The default manifest is built anew for each
// call that leaves it out.
std::shared_ptr<Server> SeedServer(std::map<std::string, std::string> env = {},
                                   std::function<void(Ctx&, const std::vector<SeedChange>&)> hook = nullptr,
                                   std::shared_ptr<const SeedManifest> manifest = TestManifest()) {
  TwinSpec spec;
  spec.SeedManifest = std::move(manifest);
  spec.SeedApplied = std::move(hook);
  return testing::MakeServer(std::move(spec), std::move(env));
}

// The world lock is held for the whole seed and given up on return, so Keys and Stored, which take
// the lock themselves, can follow directly.
Status SeedLocked(Server& s, std::string_view body, std::string_view label = "t") {
  auto locked = s.LockWorld();
  return locked.seedRaw(label, body);
}

// Success gets a text of its own, so one string comparison covers both outcomes and a failed check
// prints the message.
std::string ErrText(const Status& st) { return st.ok() ? "<none>" : st.message(); }

std::vector<std::string> Keys(Server& s, std::string_view reg) {
  auto locked = s.LockWorld();
  return locked.store().Keys(reg);
}

// The copy is made while the lock is held, so the caller can read it after the lock is gone.
json::object Stored(Server& s, std::string_view reg, std::string_view key) {
  auto locked = s.LockWorld();
  return CopyRecord(locked.store().Get(reg, key));
}

// The log lines written while `fn` ran, each without its date-and-time prefix.
template <class Fn>
std::vector<std::string> LoggedLines(Fn fn) {
  ::testing::internal::CaptureStderr();
  fn();
  const std::string out = ::testing::internal::GetCapturedStderr();
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    // A last line without a newline runs to the end of the text. A trailing newline gives no extra
    // empty line, because start then equals the size and the loop ends.
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // A line without the prefix fails the test here but is still kept, so the later comparison
    // shows its text.
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    lines.push_back(std::regex_replace(line, prefix, ""));
    start = end + 1;
  }
  return lines;
}

// Builds the complete log line, to be compared exactly with what LoggedLines returns once the time
// is stripped. The message is the text of the gap without a closing full stop, which is added
// here.
std::string Warning(std::string_view reg, std::string_view message) {
  return "tamsel: WARNING — incomplete seed: " + std::string(reg) + " " + std::string(message) +
         ". The twin will serve this record as though it were whole; a client that assumes the model's shape "
         "will fail on the missing keys. TAMSEL_SEED_GATE=reject refuses such a seed instead.";
}

struct BadSeedCase {
  const char* name;
  std::string body;
  std::vector<SeedError> errors;  // every error, in the order reported
};

TEST(SeedParse, ReportsEveryProblemInOrderAndAppliesNothing) {
  const std::string known = "; this twin has: rng, state_plain, state_thing, world_clock";
  // Errors about the body as a whole carry neither register nor key, and errors about a register
  // carry no key. An empty record key is therefore told from a register error by its message
  // alone. Clock and entropy registers are refused although the manifest lists them.
  const std::vector<BadSeedCase> cases = {
      {"not JSON", R"({"state_plain": )", {{"", "", kShape}}},
      {"a list", R"([{"state_plain": {}}])", {{"", "", kShape}}},
      {"a text", R"("state_plain")", {{"", "", kShape}}},
      {"unknown register", R"({"state_nope": {}})", {{"state_nope", "", "unknown register \"state_nope\"" + known}}},
      {"clock register", R"({"world_clock": {"now": {}}})",
       {{"world_clock", "", "world_clock is a clock register; seed it via /_tamsel/clock"}}},
      {"entropy register", R"({"rng": {}})", {{"rng", "", "rng is a entropy register; seed it via /_tamsel/seed-rng"}}},
      {"register value not an object", R"({"state_plain": [1]})",
       {{"state_plain", "", "state_plain value must be an object of key -> record"}}},
      {"empty key", R"({"state_plain": {"": {}}})", {{"state_plain", "", "record key must be a non-empty string"}}},
      {"null record", R"({"state_plain": {"k": null}})", {{"state_plain", "k", "record \"k\" must be a JSON object"}}},
      {"record not an object, key quoted", R"({"state_plain": {"a\"b\n": 5}})",
       {{"state_plain", "a\"b\n", R"(record "a\"b\n" must be a JSON object)"}}},
      // Registers in byte order, then keys in byte order; the valid record
      // among them is not stored either.
      {"several problems",
       R"({"zz": {}, "state_thing": {"ok": {"a": 1, "b": 2}}, "state_plain": {"y": [], "": 1, "x": "s"}, "Aa": 1})",
       {{"Aa", "", "unknown register \"Aa\"" + known},
        {"state_plain", "", "record key must be a non-empty string"},
        {"state_plain", "x", "record \"x\" must be a JSON object"},
        {"state_plain", "y", "record \"y\" must be a JSON object"},
        {"zz", "", "unknown register \"zz\"" + known}}},
  };
  // Each body goes two ways: ParseSeed returns the full list of errors, while the server folds
  // them into one status with the count and the first error.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SeedParse parsed = TestManifest()->ParseSeed(tc.body);
    EXPECT_FALSE(parsed.document.has_value());
    // This must stop the test on a mismatch, since the loop below indexes both lists by the same
    // i.
    ASSERT_EQ(parsed.errors.size(), tc.errors.size());
    for (size_t i = 0; i < tc.errors.size(); ++i) {
      EXPECT_EQ(parsed.errors[i].Register, tc.errors[i].Register) << i;
      EXPECT_EQ(parsed.errors[i].Key, tc.errors[i].Key) << i;
      EXPECT_EQ(parsed.errors[i].Message, tc.errors[i].Message) << i;
    }

    auto s = SeedServer();
    const SeedError& first = tc.errors.front();
    // For the last case this reads "scenario tape frame rejected: 5 invalid entries (first: Aa/:
    // unknown register ...". The slash stays when the key is empty, and "entries" stays plural for
    // a single error.
    EXPECT_EQ(ErrText(SeedLocked(*s, tc.body, "scenario tape frame")),
              "scenario tape frame rejected: " + std::to_string(tc.errors.size()) + " invalid entries (first: " +
                  first.Register + "/" + first.Key + ": " + first.Message + ")");
    // The last case is the telling one: its record "ok" is valid and would show up here if the
    // seed were applied in part.
    EXPECT_TRUE(Keys(*s, "state_thing").empty());
    EXPECT_EQ(s->reseedGen(), 0u);
  }
}

TEST(SeedParse, AcceptsEmptyForms) {
  struct Case {
    const char* body;
    bool document;  // false: blank, neither document nor errors
    size_t records;
  };
  // A no-break space counts as blank. A null document equals an empty one, and a null register
  // equals one without records. The last body leaves out required fields of state_thing yet has no
  // errors, because gaps are looked for in a separate step, SeedGaps.
  const std::vector<Case> cases = {
      {"", false, 0},
      {" \t\r\n \u00a0", false, 0},
      {"{}", true, 0},
      {" null ", true, 0},
      {R"({"state_plain": null})", true, 0},
      {R"({"state_plain": {}, "state_thing": {"k": {}, "j": {"x": [1]}}})", true, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    SeedParse parsed = TestManifest()->ParseSeed(tc.body);
    EXPECT_TRUE(parsed.errors.empty());
    ASSERT_EQ(parsed.document.has_value(), tc.document);
    size_t records = 0;
    if (parsed.document) {
      for (const auto& [reg, recs] : *parsed.document) records += recs.size();
    }
    EXPECT_EQ(records, tc.records);
  }
}

// A repeated name within one body is not an error. This is apart from seeding the same key in two
// bodies, where the fields are merged into the stored record.
TEST(SeedParse, RepeatedNamesKeepTheLastValue) {
  SeedParse parsed = TestManifest()->ParseSeed(R"({"state_plain": {"k": {"n": 1}, "k": {"n": 2}}})");
  ASSERT_TRUE(parsed.document.has_value());
  EXPECT_EQ(parsed.document->at("state_plain").at("k")->at("n"), 2);
}

// A body past 64 kB is read into memory of its own, given back once the
// records are built: the records outlive it, and the refusals read as for a
// small body.
TEST(SeedParse, LargeBodiesReadAsSmallOnes) {
  std::string records;
  // Each record takes 80 to 87 bytes, so 2000 of them come to roughly 170 kB, well past the limit.
  for (int i = 0; i < 2000; ++i) {
    records += (i == 0 ? "" : ",");
    records += "\"k" + std::to_string(i) + "\": {\"a\": \"a text long enough for memory of its own " +
               std::to_string(i) + "\", \"b\": [1, {\"c\": null}]}";
  }
  const std::string body = "{\"state_thing\": {" + records + "}}";
  // Guards the premise: with a shorter body the test would still pass but no longer cover the
  // large case.
  ASSERT_GT(body.size(), 64u * 1024);

  SeedParse parsed = TestManifest()->ParseSeed(body);
  ASSERT_TRUE(parsed.errors.empty());
  ASSERT_TRUE(parsed.document.has_value());
  // A null manifest takes the other way in, which must read a large body just as well.
  Result<SeedDocument> unchecked = DecodeSeed(nullptr, "t", body);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().message();
  for (const SeedDocument* doc : {&*parsed.document, &*unchecked}) {
    const SeedRecords& things = doc->at("state_thing");
    ASSERT_EQ(things.size(), 2000u);
    // The last record is compared in depth, with its long string, nested list and null, since such
    // parts would be damaged if they still pointed into the reader's released memory.
    EXPECT_EQ(*things.at("k1999"), json::parse(R"({"a": "a text long enough for memory of its own 1999",
                                                   "b": [1, {"c": null}]})"));
  }

  // Dropping the last two braces leaves the register and the document open. The small body is cut
  // at the same depth, so both fail for the same reason.
  const std::string cut = body.substr(0, body.size() - 2);
  const std::string smallCut = R"({"state_thing": {"k": {"a": 1})";
  SeedParse bad = TestManifest()->ParseSeed(cut);
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_EQ(bad.errors[0].Message, kShape);
  Result<SeedDocument> badUnchecked = DecodeSeed(nullptr, "t", cut);
  Result<SeedDocument> smallUnchecked = DecodeSeed(nullptr, "t", smallCut);
  ASSERT_FALSE(badUnchecked.ok());
  ASSERT_FALSE(smallUnchecked.ok());
  // The texts must be identical, so a message that named a byte position would break this.
  EXPECT_EQ(badUnchecked.error().message(), smallUnchecked.error().message());
}

TEST(SeedGaps, ListMissingFieldsInManifestOrder) {
  // The store already holds "b" for the key "held".
  auto fields = [](std::string_view, std::string_view key, const json::object& record) {
    std::set<std::string> out;
    for (const auto& m : record) out.emplace(m.key());
    if (key == "held") out.emplace("b");
    return out;
  };
  SeedParse parsed = TestManifest()->ParseSeed(R"({
      "state_thing": {
        "bare": {},
        "held": {"a": 1, "o1": 1, "o2": 1, "o3": 1, "o4": 1, "o5": 1},
        "no_a": {"b": 1, "o2": 1, "o5": 1},
        "optional_only": {"a": 1, "b": 2}
      },
      "state_plain": {"p": {}}
  })");
  ASSERT_TRUE(parsed.document.has_value());
  // Two of the five records have gaps. "held" lacks b in the seed but gets it from the lookup,
  // "optional_only" misses optional fields alone, which is no gap by itself, and "p" belongs to a
  // register that declares no fields.
  std::vector<SeedGap> gaps = TestManifest()->SeedGaps(*parsed.document, fields);
  ASSERT_EQ(gaps.size(), 2u);

  EXPECT_EQ(gaps[0].Key, "bare");
  // b comes before a because the manifest declares it first.
  EXPECT_EQ(gaps[0].MissingRequired, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(gaps[0].MissingOptional, (std::vector<std::string>{"o1", "o2", "o3", "o4", "o5"}));
  // The count covers the missing optional fields in full, but at most three are named as examples.
  EXPECT_EQ(gaps[0].message(), "record \"bare\" is missing 2 required field(s): b, a (and 5 optional, e.g. o1, o2, o3)");
  // The length is given because the text holds NUL separators, at which a plain C string would
  // end: 11 + 1 + 4 + 1 + 3 = 20. Only the missing required fields enter the id. A key beginning
  // with an octal digit would be swallowed by the \0 escape before it.
  EXPECT_EQ(gaps[0].id(), std::string("state_thing\0bare\0b,a", 20));

  EXPECT_EQ(gaps[1].Key, "no_a");
  EXPECT_EQ(gaps[1].message(), "record \"no_a\" is missing 1 required field(s): a (and 3 optional, e.g. o1, o3, o4)");

  // With no optional fields missing the bracketed part is dropped, and a quote inside the key is
  // escaped.
  SeedGap whole{"state_thing", "k\"", {"a"}, {}};
  EXPECT_EQ(whole.message(), "record \"k\\\"\" is missing 1 required field(s): a");
}

TEST(SeedGate, ParsesItsSetting) {
  // Surrounding white space and letter case are ignored. Words that are not recognised, such as
  // "on" or "rejected", fall back to Warn rather than to an error.
  const std::vector<std::pair<std::string, SeedGateMode>> cases = {
      {"", SeedGateMode::Warn},          {"warn", SeedGateMode::Warn},      {"on", SeedGateMode::Warn},
      {"rejected", SeedGateMode::Warn},  {"reject", SeedGateMode::Reject},  {" Strict \n", SeedGateMode::Reject},
      {"off", SeedGateMode::Off},        {"NONE", SeedGateMode::Off},       {"\tOff", SeedGateMode::Off},
  };
  for (const auto& [text, mode] : cases) {
    EXPECT_EQ(parseSeedGateMode(text), mode) << Quote(text);
    EXPECT_EQ(SeedServer({{"TAMSEL_SEED_GATE", text}})->seedGate(), mode) << Quote(text);
  }
  EXPECT_EQ(String(SeedGateMode::Warn), "warn");
  EXPECT_EQ(String(SeedGateMode::Reject), "reject");
  EXPECT_EQ(String(SeedGateMode::Off), "off");
  // A value outside the enumeration also reads as the default mode.
  EXPECT_EQ(String(static_cast<SeedGateMode>(7)), "warn");
}

// One incomplete record among complete ones.
constexpr const char* kMixedSeed =
    R"({"state_thing": {"good1": {"a": 1, "b": 1}, "bad": {"a": 1, "o1": 1}, "good2": {"a": 1, "b": 1}}})";

TEST(SeedGate, RejectRefusesTheWholeDocument) {
  auto s = SeedServer({{"TAMSEL_SEED_GATE", "reject"}});
  std::vector<std::string> lines = LoggedLines([&] {
    EXPECT_EQ(ErrText(SeedLocked(*s, kMixedSeed, "mixed")),
              "mixed rejected: 1 incomplete record(s) (first: state_thing/bad: record \"bad\" is missing 1 required "
              "field(s): b (and 4 optional, e.g. o2, o3, o4))");
  });
  // The refusal is told through the status alone, with nothing logged.
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(Keys(*s, "state_thing").empty());
  EXPECT_EQ(s->reseedGen(), 0u);

  // A field the stored record already has fills the gap.
  ASSERT_TRUE(SeedLocked(*s, R"({"state_thing": {"bad": {"a": 0, "b": 2}}})").ok());
  // The same document passes now, because "bad" already holds b in the store and so has no gap
  // left.
  EXPECT_EQ(ErrText(SeedLocked(*s, kMixedSeed)), "<none>");
  EXPECT_EQ(Keys(*s, "state_thing"), (std::vector<std::string>{"bad", "good1", "good2"}));
  // The stored {a: 0, b: 2} merged with the seeded {a: 1, o1: 1} takes the new a, keeps b and
  // gains o1.
  EXPECT_EQ(Stored(*s, "state_thing", "bad"), (json::object{{"a", 1}, {"b", 2}, {"o1", 1}}));
}

TEST(SeedGate, WarnAndOffSeedInFull) {
  for (const char* mode : {"warn", "off"}) {
    SCOPED_TRACE(mode);
    auto s = SeedServer({{"TAMSEL_SEED_GATE", mode}});
    std::vector<std::string> lines = LoggedLines([&] { EXPECT_TRUE(SeedLocked(*s, kMixedSeed).ok()); });
    // kMixedSeed has one incomplete record, hence one line under warn. Off stores the same records
    // silently.
    EXPECT_EQ(lines.size(), std::string(mode) == "warn" ? 1u : 0u);
    EXPECT_EQ(Keys(*s, "state_thing"), (std::vector<std::string>{"bad", "good1", "good2"}));
  }
}

TEST(SeedGate, WarnsOncePerGapUntilTheWarningsAreCleared) {
  auto s = SeedServer();
  const std::string both = "record \"k\" is missing 2 required field(s): b, a (and 5 optional, e.g. o1, o2, o3)";
  const std::string onlyA = "record \"k\" is missing 1 required field(s): a (and 5 optional, e.g. o1, o2, o3)";
  struct Step {
    const char* body;
    std::vector<std::string> warned;
  };
  // The steps share one server, so each builds on the record left by the one before. The fourth
  // changes the value of b but still misses only a, which is the gap already warned of.
  const std::vector<Step> steps = {
      {R"({"state_thing": {"k": {}}})", {Warning("state_thing", both)}},
      {R"({"state_thing": {"k": {}}})", {}},  // the same gap again
      // Now only "a" is missing: another gap of the same record.
      {R"({"state_thing": {"k": {"b": 1}}})", {Warning("state_thing", onlyA)}},
      {R"({"state_thing": {"k": {"b": 2}}})", {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    EXPECT_EQ(LoggedLines([&] { EXPECT_TRUE(SeedLocked(*s, step.body).ok()); }), step.warned);
  }
  EXPECT_EQ(Stored(*s, "state_thing", "k"), (json::object{{"b", 2}}));

  {
    // The scope gives the lock back before SeedLocked takes it again.
    auto locked = s->LockWorld();
    locked.clearWarnedGaps();
  }
  // The body is empty, but b is still stored from the last step, so the gap is a alone and not b
  // and a as in the first step.
  EXPECT_EQ(LoggedLines([&] { EXPECT_TRUE(SeedLocked(*s, R"({"state_thing": {"k": {}}})").ok()); }),
            std::vector<std::string>{Warning("state_thing", onlyA)});
}

TEST(SeedApply, GenerationCountsSeedsNobodyWasToldOf) {
  auto s = SeedServer();
  EXPECT_TRUE(SeedLocked(*s, "  ").ok());
  EXPECT_TRUE(SeedLocked(*s, "{}").ok());
  EXPECT_TRUE(SeedLocked(*s, R"({"state_plain": {"k": {"v": 1}}})").ok());
  EXPECT_FALSE(SeedLocked(*s, R"({"nope": {}})").ok());
  // The blank body, the empty document and the real seed count one each, even though the first two
  // store nothing. The refused seed does not count.
  EXPECT_EQ(s->reseedGen(), 3u);
  EXPECT_EQ(Keys(*s, "state_plain"), std::vector<std::string>{"k"});
}

// The hook's view is copied here so that it can be checked after the seed has returned.
struct HookCall {
  std::vector<SeedChange> changes;
  std::vector<std::string> keysSeen;  // state_plain's keys when the hook ran
  std::string actor;
};

TEST(SeedApply, HookHearsEveryChangeAfterTheWholeSeed) {
  // Both variables are captured by reference and declared before the server, so they outlive the
  // hook that it holds.
  std::vector<HookCall> calls;
  bool stepEnded = false;
  auto s = SeedServer({}, [&](Ctx& c, const std::vector<SeedChange>& changes) {
    // The keys are read before the Put below, so "from_hook" is absent in the first call and
    // present in the second.
    calls.push_back(HookCall{changes, c.Store->Keys("state_plain"), c.Store->Actor()});
    // A failure here leaves only the lambda. The test goes on and then also fails on stepEnded.
    ASSERT_NE(c.step, nullptr);
    c.step->hooks.push_back([&](Ctx&) { stepEnded = true; });
    c.Store->Put("state_plain", "from_hook", MakeRecord({{"made", true}}));
  });
  ASSERT_TRUE(SeedLocked(*s, R"({"state_plain": {"old": {"v": 1, "w": 1}}})").ok());
  // One seed makes one call: the record that the hook itself stores does not set off another.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(stepEnded);

  calls.clear();
  ASSERT_TRUE(
      SeedLocked(*s, R"({"state_thing": {"t": {"a": 1, "b": 1}}, "state_plain": {"old": {"v": 2}, "new": {}}})").ok());
  ASSERT_EQ(calls.size(), 1u);
  const HookCall& call = calls.front();
  // "new" is already visible, which shows that the hook runs after the records are stored.
  EXPECT_EQ(call.keysSeen, (std::vector<std::string>{"from_hook", "new", "old"}));
  EXPECT_EQ(call.actor, "member");
  ASSERT_EQ(call.changes.size(), 3u);

  // Changes come in byte order of register and then key, although the document names state_thing
  // first and "old" before "new".
  const SeedChange& fresh = call.changes[0];
  EXPECT_EQ(fresh.Register, "state_plain");
  EXPECT_EQ(fresh.Key, "new");
  // A null Before marks a record that did not exist until this seed.
  EXPECT_EQ(fresh.Before, nullptr);
  ASSERT_NE(fresh.After, nullptr);
  EXPECT_EQ(*fresh.After, json::object{});

  const SeedChange& merged = call.changes[1];
  EXPECT_EQ(merged.Key, "old");
  ASSERT_NE(merged.Before, nullptr);
  ASSERT_NE(merged.After, nullptr);
  // Copies: the in-place merge did not reach Before, and After is not the
  // stored record itself.
  EXPECT_EQ(*merged.Before, (json::object{{"v", 1}, {"w", 1}}));
  EXPECT_EQ(*merged.After, (json::object{{"v", 2}, {"w", 1}}));
  {
    auto locked = s->LockWorld();
    EXPECT_NE(locked.store().Get("state_plain", "old"), merged.After);
  }

  EXPECT_EQ(call.changes[2].Register, "state_thing");
  EXPECT_EQ(call.changes[2].Key, "t");
  // The hook path leaves the generation alone.
  EXPECT_EQ(s->reseedGen(), 0u);
}

TEST(SeedApply, QuietSeedSkipsTheHook) {
  int calls = 0;
  auto s = SeedServer({}, [&](Ctx&, const std::vector<SeedChange>&) { ++calls; });
  {
    // The flag is set, used and cleared under one hold of the lock, so no other holder of the
    // world lock seeds quietly by accident.
    auto locked = s->LockWorld();
    locked.setQuietSeed(true);
    ASSERT_TRUE(locked.seedRaw("boot", R"({"state_plain": {"k": {}}})").ok());
    locked.setQuietSeed(false);
  }
  EXPECT_EQ(calls, 0);
  // As the hook was not told, the seed is counted in the generation instead.
  EXPECT_EQ(s->reseedGen(), 1u);
  EXPECT_EQ(Keys(*s, "state_plain"), std::vector<std::string>{"k"});

  ASSERT_TRUE(SeedLocked(*s, R"({"state_plain": {"j": {}}})").ok());
  EXPECT_EQ(calls, 1);
  // This seed was heard by the hook, so the generation stays at 1.
  EXPECT_EQ(s->reseedGen(), 1u);
}

TEST(SeedApply, WithoutManifestOnlyTheShapeIsChecked) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // Without a manifest the first problem follows the label directly, with no "rejected" and no
  // count of entries. Register names are free, and null still stands for an empty document or
  // register.
  const std::vector<Case> cases = {
      {R"({"any_register": {"k": {"v": 1}}, "other": null})", ""},
      {"null", ""},
      {"[]", std::string("t: ") + kShape},
      {R"({"r": 5})", "t: r value must be an object of key -> record"},
      {R"({"r": {"k": null}})", "t: r: record \"k\" must be a JSON object"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto s = SeedServer({}, nullptr, nullptr);
    EXPECT_EQ(ErrText(SeedLocked(*s, tc.body)), tc.error.empty() ? "<none>" : tc.error);
    EXPECT_EQ(s->reseedGen(), tc.error.empty() ? 1u : 0u);
  }
  auto s = SeedServer({}, nullptr, nullptr);
  ASSERT_TRUE(SeedLocked(*s, R"({"any_register": {"k": {"v": 1}}})").ok());
  EXPECT_EQ(Stored(*s, "any_register", "k"), (json::object{{"v", 1}}));
  // Not JSON at all: the reader's own message follows the label.
  EXPECT_EQ(ErrText(SeedLocked(*s, "")).rfind("t: ", 0), 0u);
}

TEST(SeedManifest, JSONFormLeavesOutEmptyMembers) {
  SeedManifest m;
  m.Registers = {RegisterSpec{"state_x", "document_collection", {"id"},
                              {FieldSpec{"id", "string", "", true}, FieldSpec{"when", "", "date-time", false}}},
                 RegisterSpec{"clock", "clock", {}, {}}};
  // Members come in byte order of their names, while registers and fields keep the order given. A
  // blank type or format, a false required and an empty list are left out, so the clock register
  // shrinks to id and kind. The encoder ends the text with a newline.
  auto text = EncodeJSONLine(ToJSON(m));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"registers":[{"fields":[{"name":"id","required":true,"type":"string"},{"format":"date-time","name":"when"}],)"
            R"("id":"state_x","key_fields":["id"],"kind":"document_collection"},{"id":"clock","kind":"clock"}]})"
            "\n");
  // The empty key is left out here as well, and the message is written under the name "error".
  auto err = EncodeJSONLine(ToJSON(SeedError{"r", "", "bad"}));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(*err, "{\"error\":\"bad\",\"register\":\"r\"}\n");
}

}  // namespace
}  // namespace tamsel
