// Scenario packs: which files load, how scenarios are named and decoded,
// gzip files, the decoding cache and the load's messages.
#include "runtime/scenarios/scenario_pack.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/gzip.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A file tree built from (path, bytes) pairs; the tree points into them.
class Tree {
 public:
  // Members are initialised in declaration order, data_, then files_, then fs_, and the last two
  // are built from the member before them. Reordering the declarations would index strings that do
  // not exist yet.
  explicit Tree(Files files)
      : data_(std::move(files)), files_(Index(data_)), fs_(files_.data(), files_.size()) {}
  // A member-by-member copy would leave the new fs_ looking at the source's files_ and dangling
  // once the source is gone. Deleting the copy also rules out an implicit move, so a Tree stays
  // where it was built.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const EmbeddedFS& fs() const { return fs_; }
  // The pack holds a bare pointer to fs_, so the Tree has to outlive the pack and whatever still
  // loads from it.
  ScenarioPack pack(std::string dir) const { return ScenarioPack{&fs_, std::move(dir)}; }

 private:
  // The loop binds by reference so that the entries are made from the strings in data_ itself;
  // entries made from loop copies could point at strings that die with the iteration.
  static std::vector<EmbeddedFile> Index(const Files& data) {
    std::vector<EmbeddedFile> out;
    for (const auto& [path, bytes] : data) out.push_back(EmbeddedFile{path, bytes});
    return out;
  }

  const Files data_;
  const std::vector<EmbeddedFile> files_;
  const EmbeddedFS fs_;
};

using testing::Gzip;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. After a failed decode the test therefore goes on with whatever s
// holds, and the printed text tells which input it was.
Scenario MustDecode(std::string_view text) {
  Scenario s;
  Status err = s.UnmarshalJSON(text);
  EXPECT_TRUE(err.ok()) << text << ": " << err.message();
  return s;
}

std::string DecodeError(std::string_view text) {
  Scenario s;
  Status err = s.UnmarshalJSON(text);
  EXPECT_FALSE(err.ok()) << text;
  return err.message();
}

TEST(ScenarioPack, LoadsJSONAndGzipFilesOfTheDirectoryInNameOrder) {
  // Both scenario files carry the same name, so the one loaded last stands:
  // b.json, which sorts after a.json.gz. The sub-directory and the text file
  // would fail to decode if they were read.
  Tree tree({
      {"scen/b.json", R"({"name":"w","summary":"from b"})"},
      {"scen/a.json.gz", Gzip(R"({"name":"w","summary":"from a"})")},
      {"scen/notes.txt", "not json"},
      {"scen/old/c.json", "not json"},
      {"scen/z.json.bak", "not json"},
  });
  // Five files go in and one scenario comes out: two are read and share the name w, and the other
  // three must be passed over without an error.
  ScenarioTable t = loadScenarioPacks({tree.pack("scen")});
  ASSERT_TRUE(t.err.ok()) << t.err.message();
  EXPECT_EQ(t.names, std::vector<std::string>{"w"});
  EXPECT_EQ(t.scenarios.at("w").Summary, "from b");

  // The same layout without name members, so that both files that are read show up under their own
  // names instead of one hiding the other.
  Tree named({
      {"scen/b.json", R"({"summary":"b"})"},
      {"scen/a.json.gz", Gzip(R"({"summary":"a"})")},
      {"scen/notes.txt", "not json"},
  });
  t = loadScenarioPacks({named.pack("scen")});
  ASSERT_TRUE(t.err.ok()) << t.err.message();
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments; a
  // one-element list needs none.
  EXPECT_EQ(t.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.scenarios.at("a").Summary, "a");
}

TEST(ScenarioPack, LaterPackReplacesAScenarioOfTheSameName) {
  Tree first({{"p/a.json", R"({"name":"w","summary":"1"})"}, {"p/b.json", R"({"name":"v"})"}});
  // Naming Files makes the braces a list holding one path and its bytes. Two bare string literals
  // in braces could also be read as a pair of iterators for the vector.
  Tree second(Files{{"0.json", R"({"name":"w","summary":"2"})"}});
  // The directory may be written with a trailing slash, and an empty one means the root of the
  // tree. The order of the packs decides: w comes from both, and the second pack's summary stands,
  // while v from the first is kept.
  ScenarioTable t = loadScenarioPacks({first.pack("p/"), second.pack("")});
  ASSERT_TRUE(t.err.ok()) << t.err.message();
  EXPECT_EQ(t.names, (std::vector<std::string>{"v", "w"}));
  EXPECT_EQ(t.scenarios.at("w").Summary, "2");
}

// An empty or null name counts as none. Just the .json or .json.gz ending is taken off the file
// name, so x.y.json gives x.y and not x.
TEST(ScenarioPack, NameComesFromTheFileWhenTheScenarioHasNone) {
  const struct {
    std::string file;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"x.json", "{}", "x"},
      {"x.json.gz", Gzip("{}"), "x"},
      {"x.json", R"({"name":""})", "x"},
      {"x.json", R"({"name":null})", "x"},
      {"x.json", R"({"name":"given"})", "given"},
      {"x.y.json", "{}", "x.y"},
  };
  for (const auto& c : cases) {
    Tree tree({{"d/" + c.file, c.bytes}});
    Result<Scenario> s = parseScenarioFile(tree.fs(), "d", c.file);
    ASSERT_TRUE(s.ok()) << c.file << ": " << s.error().message();
    EXPECT_EQ(s->Name, c.want) << c.file << " " << c.bytes;
  }
}

TEST(ScenarioPack, EmptyDirectoryOrNoPacksLoadNothing) {
  Tree empty({});
  // The file in d/sub is a valid scenario, so an empty table here means that sub-directories are
  // not searched, not that their contents were rejected.
  Tree onlyNotes({{"d/readme.txt", "hi"}, {"d/sub/x.json", "{}"}});
  for (const auto& packs : {std::vector<ScenarioPack>{}, std::vector<ScenarioPack>{empty.pack("")},
                            std::vector<ScenarioPack>{onlyNotes.pack("d")}}) {
    ScenarioTable t = loadScenarioPacks(packs);
    EXPECT_TRUE(t.err.ok()) << t.err.message();
    EXPECT_TRUE(t.scenarios.empty());
    EXPECT_TRUE(t.names.empty());
  }
}

TEST(ScenarioPack, LoadFailuresKeepNoScenarioAtAll) {
  // This pack is listed first and would give scenario a if loaded alone. The failure of the pack
  // after it must take a away too, leaving both the map and the names empty.
  Tree good(Files{{"d/a.json", "{}"}});
  // The file's ending, not its contents, picks the decoder: plain JSON under .json.gz is not gzip,
  // and gzip bytes under .json are invalid JSON. Three bytes are too few for the ten-byte gzip
  // header, whereas fifteen get past it and fail while inflating. Bytes after a complete member
  // are taken for the header of another one.
  const struct {
    Files files;
    std::string want;
  } cases[] = {
      {{{"e/x.json", "{}"}}, "scenario pack d: open d: file does not exist"},
      {{{"d/a.json.gz", R"({"name":"plain"})"}}, "scenario a.json.gz: a.json.gz: not gzip: invalid header"},
      {{{"d/a.json.gz", ""}}, "scenario a.json.gz: a.json.gz: not gzip: empty file"},
      {{{"d/a.json.gz", "\x1f\x8b\x08"}}, "scenario a.json.gz: a.json.gz: not gzip: truncated header"},
      {{{"d/a.json.gz", Gzip("{}").substr(0, 15)}}, "scenario a.json.gz: a.json.gz: inflate: unexpected EOF"},
      {{{"d/a.json.gz", Gzip("{}") + "junk"}}, "scenario a.json.gz: a.json.gz: inflate: incorrect header check"},
      {{{"d/b.json", Gzip("{}")}}, "scenario b.json: invalid JSON: "},
      {{{"d/b.json", "{} {}"}}, "scenario b.json: invalid JSON: "},
      {{{"d/b.json", R"({"loop":"yes"})"}}, "scenario b.json: loop must be a boolean, not a string"},
  };
  for (const auto& c : cases) {
    Tree bad(c.files);
    ScenarioTable t = loadScenarioPacks({good.pack("d"), bad.pack("d")});
    ASSERT_FALSE(t.err.ok()) << c.want;
    // Compares the beginning of the message, so the rows that end in "invalid JSON: " do not
    // depend on how the parser words the rest.
    EXPECT_EQ(t.err.message().substr(0, c.want.size()), c.want);
    EXPECT_TRUE(t.scenarios.empty()) << c.want;
    EXPECT_TRUE(t.names.empty()) << c.want;
  }
}

TEST(ScenarioPack, InflatesEveryGzipMember) {
  const std::string text = R"({"name":"multi","summary":"two members"})";
  // Ten bytes end inside the name's value, at {"name":"m, so neither half is JSON by itself. The
  // outputs have to be joined before anything is decoded.
  const std::string twoMembers = Gzip(text.substr(0, 10)) + Gzip(text.substr(10));
  Result<std::string> plain = inflateScenario("packs/x.json.gz", twoMembers);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, text);

  Tree tree({{"m.json.gz", twoMembers}});
  // A directory of "." names the root of the tree, as an empty one does.
  Result<Scenario> s = parseScenarioFile(tree.fs(), ".", "m.json.gz");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Summary, "two members");

  // A corrupt member names the file by its last path element.
  std::string corrupt = Gzip(text);
  // The fixed part of a gzip header is ten bytes, so the damage at index 12 lies behind it and is
  // reported as an inflate error, not as a bad header.
  corrupt[12] = static_cast<char>(corrupt[12] ^ 0xff);
  Result<std::string> bad = inflateScenario("packs/deep/x.json.gz", corrupt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().substr(0, 19), "x.json.gz: inflate:");
}

TEST(ScenarioPack, InflatesUpToTheLimitAndNoFurther) {
  // Small limits, at the edge: in one member, across members, and across
  // the inflater's output chunks.
  std::string big(100000, 'x');
  big.front() = '"';
  big.back() = '"';
  const struct Case {
    std::string name;
    std::string gzip;
    size_t size;
  } cases[] = {
      {"one member", Gzip("{}"), 2},
      {"two members", Gzip("{") + Gzip("}"), 2},
      {"many chunks", Gzip(big), big.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is inclusive and counts the output of the members together: "{" and "}" in two
    // members fit a limit of 2 and are refused at 1.
    Result<std::string> fits = inflateScenario("p/x.json.gz", c.gzip, c.size);
    ASSERT_TRUE(fits.ok()) << fits.error().message();
    EXPECT_EQ(fits->size(), c.size);
    Result<std::string> over = inflateScenario("p/x.json.gz", c.gzip, c.size - 1);
    ASSERT_FALSE(over.ok());
    // The message gives this limit in bytes; one of 64 MiB is worded in MiB, as the next test
    // expects.
    EXPECT_EQ(over.error().message(), "x.json.gz: inflate: larger than " + std::to_string(c.size - 1) +
                                          " bytes once inflated");
  }
}

TEST(ScenarioPack, GzipBombIsRefusedAt64MiB) {
  // Members of 1 MiB of zeros, about a kilobyte each: sixty-four make
  // exactly 64 MiB, a thousand and twenty-four a gigabyte.
  const std::string member = Gzip(std::string(size_t{1} << 20, '\0'));
  std::string exact;
  for (int i = 0; i < 64; ++i) exact += member;
  // No limit is passed, so the default applies. 64 members of 1,048,576 bytes give 67,108,864,
  // which is exactly kMaxInflatedScenarioBytes and still fits.
  Result<std::string> fits = inflateScenario("x.json.gz", exact);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->size(), kMaxInflatedScenarioBytes);

  // One more member holding a single space brings the output to 67,108,865 bytes, the smallest
  // size that is refused.
  const std::string overByOne = exact + Gzip(" ");
  Result<std::string> over = inflateScenario("x.json.gz", overByOne);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "x.json.gz: inflate: larger than 64 MiB once inflated");

  std::string bomb;
  for (int i = 0; i < 1024; ++i) bomb += member;
  Tree tree({{"bomb.json.gz", bomb}});
  const ScenarioTable t = loadScenarioPacks({tree.pack(".")});
  ASSERT_FALSE(t.err.ok());
  // The file is named twice because the loader puts "scenario bomb.json.gz: " before a message
  // that already starts with the file name.
  EXPECT_EQ(t.err.message(), "scenario bomb.json.gz: bomb.json.gz: inflate: larger than 64 MiB once inflated");
}

TEST(ScenarioDecoding, EveryMemberAndRawTextAsWritten) {
  const std::string text = R"( {
    "name": "full", "summary": "s", "capability": "c",
    "seed": { "state_x" : {"k": {"v": "a \"}\" ]", "n": [1, 2.50]}} },
    "clock": "2026-02-01T00:00:00Z",
    "rng_seed": -9223372036854775808,
    "network": {"enabled":true},
    "tape": [ {"at_ms": 500, "seed": {}, "network": null, "other": 1}, {"AT_MS": -2}, null ],
    "loop": true,
    "x-note": [ "kept" ,1 ]
  } )";
  Scenario s = MustDecode(text);
  EXPECT_EQ(s.Name, "full");
  EXPECT_EQ(s.Summary, "s");
  EXPECT_EQ(s.Capability, "c");
  // The raw text is kept to the byte, spaces and the 2.50 included. The quoted string holds an
  // escaped quote, a brace and a bracket, which would end the value too early if brackets were
  // counted without regard to strings.
  EXPECT_EQ(s.Seed, R"({ "state_x" : {"k": {"v": "a \"}\" ]", "n": [1, 2.50]}} })");
  EXPECT_EQ(s.Clock, "2026-02-01T00:00:00Z");
  EXPECT_EQ(s.RngSeed, std::optional<int64_t>(INT64_MIN));
  EXPECT_EQ(s.Network, R"({"enabled":true})");
  // In a frame, a network of null is kept as the text null, while a missing one is empty. Member
  // names fold case here too (AT_MS), a member called other does no harm, and a null element still
  // takes its place as a frame of default values.
  EXPECT_EQ(s.Tape, (std::vector<ScenarioFrame>{{500, "{}", "null"}, {-2, "", ""}, {0, "", ""}}));
  EXPECT_TRUE(s.Loop);
  EXPECT_EQ(s.Extra, (std::map<std::string, std::string>{{"x-note", R"([ "kept" ,1 ])"}}));
}

TEST(ScenarioDecoding, NamesMatchWithoutRegardToCaseButExtraIsExact) {
  Scenario s = MustDecode(R"({"Name":"capital","SUMMARY":"loud","Seed":null})");
  EXPECT_EQ(s.Name, "capital");
  EXPECT_EQ(s.Summary, "loud");
  EXPECT_EQ(s.Seed, "null");
  // A member matched by folding fills its field and is also listed in Extra under the spelling it
  // was written with, because Extra leaves out exact names alone.
  EXPECT_EQ(s.Extra, (std::map<std::string, std::string>{
                         {"Name", R"("capital")"}, {"SUMMARY", R"("loud")"}, {"Seed", "null"}}));

  // An exact match wins over a folded one wherever it stands.
  EXPECT_EQ(MustDecode(R"({"name":"exact","NAME":"folded"})").Name, "exact");
  EXPECT_EQ(MustDecode(R"({"NAME":"folded","name":"exact"})").Name, "exact");
  // Escaped member names are compared decoded; the Kelvin sign folds to k.
  EXPECT_EQ(MustDecode(R"({"na\u006de":"escaped"})").Name, "escaped");
  // Once decoded, the escaped name is exactly "name", so it counts as an exact match and leaves
  // Extra unset.
  EXPECT_FALSE(MustDecode(R"({"na\u006de":"escaped"})").Extra);
  EXPECT_EQ(MustDecode("{\"cloc\xE2\x84\xAA\":\"t\"}").Clock, "t");
}

TEST(ScenarioDecoding, AbsentAndNullMembers) {
  const struct {
    std::string text;
    std::optional<int64_t> rng;
    std::string seed;
  } cases[] = {
      {"{}", std::nullopt, ""},
      {R"({"rng_seed":null,"seed":null})", std::nullopt, "null"},
      {R"({"rng_seed":0,"seed":{}})", 0, "{}"},
      {R"({"rng_seed":9223372036854775807})", INT64_MAX, ""},
  };
  // A null rng_seed is the same as none, yet 0 is a seed of its own. A null seed differs from an
  // absent one: it keeps the text null. Without unknown members Extra is unset, not an empty map.
  for (const auto& c : cases) {
    Scenario s = MustDecode(c.text);
    EXPECT_EQ(s.RngSeed, c.rng) << c.text;
    EXPECT_EQ(s.Seed, c.seed) << c.text;
    EXPECT_FALSE(s.Extra) << c.text;
    EXPECT_EQ(s.Network, "") << c.text;
  }
  EXPECT_TRUE(MustDecode(R"({"tape":null,"loop":null})").Tape.empty());
}

TEST(ScenarioDecoding, WrongTypesAreErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"loop":"true"})", "loop must be a boolean, not a string"},
      {R"({"loop":1})", "loop must be a boolean, not the number 1"},
      {R"({"name":5})", "name must be a string, not the number 5"},
      {R"({"clock":{}})", "clock must be a string, not an object"},
      {R"({"rng_seed":1.5})", "rng_seed must be a signed 64-bit integer, not the number 1.5"},
      {R"({"rng_seed":1e3})", "rng_seed must be a signed 64-bit integer, not the number 1e3"},
      {R"({"rng_seed":"7"})", "rng_seed must be a signed 64-bit integer, not a string"},
      {R"({"rng_seed":9223372036854775808})",
       "rng_seed must be a signed 64-bit integer, not the number 9223372036854775808"},
      {R"({"tape":{}})", "tape must be an array, not an object"},
      {R"({"tape":[{"at_ms":0},7]})", "tape[1] must be an object, not the number 7"},
      {R"({"tape":[{"at_ms":2.5}]})", "tape[0].at_ms must be a signed 64-bit integer, not the number 2.5"},
      {"[]", "a scenario must be a JSON object, not an array"},
      {"null", "a scenario must be a JSON object, not null"},
      {R"("x")", "a scenario must be a JSON object, not a string"},
  };
  // Numbers are quoted as written and judged by that form: 1e3 is refused although its value is
  // whole, and 9223372036854775808 is one more than an int64_t can hold. Tape indexes count from
  // 0, so the second frame is tape[1].
  for (const auto& [text, want] : cases) EXPECT_EQ(DecodeError(text), want) << text;
  EXPECT_EQ(DecodeError(R"({"a":1,})").substr(0, 14), "invalid JSON: ");
}

TEST(ScenarioDecoding, SummaryFallsBackToCapability) {
  // An empty summary falls back just as a missing one does.
  EXPECT_EQ(MustDecode(R"({"summary":"s","capability":"c"})").summary(), "s");
  EXPECT_EQ(MustDecode(R"({"summary":"","capability":"c"})").summary(), "c");
  EXPECT_EQ(MustDecode("{}").summary(), "");
}

TEST(ScenarioCache, SameBytesDecodeToEqualScenariosUnderTheirOwnFileNames) {
  const std::string bytes = R"({"summary":"shared","seed":{"r":{}}})";
  Tree tree({{"a/x.json", bytes}, {"a/y.json", bytes}, {"b/x.json", bytes}});
  Result<Scenario> first = parseScenarioFile(tree.fs(), "a", "x.json");
  Result<Scenario> again = parseScenarioFile(tree.fs(), "a", "x.json");
  Result<Scenario> otherDir = parseScenarioFile(tree.fs(), "b", "x.json");
  Result<Scenario> otherName = parseScenarioFile(tree.fs(), "a", "y.json");
  ASSERT_TRUE(first.ok() && again.ok() && otherDir.ok() && otherName.ok());
  // A decoding that is reused must not differ from a fresh one, the name taken from the file
  // included.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(*otherDir, *first);
  EXPECT_EQ(first->Name, "x");
  EXPECT_EQ(otherName->Name, "y");  // the key holds the file name, not only the digest
  EXPECT_EQ(otherName->Seed, first->Seed);
}

TEST(ScenarioCache, ServersAssembledAtOnceLoadEqualTables) {
  Tree tree({{"s/a.json", R"({"summary":"a","tape":[{"at_ms":1}]})"}, {"s/b.json.gz", Gzip(R"({"loop":true})")}});
  // Sized before any thread starts, so the vector does not reallocate and the references the
  // threads hold stay valid.
  std::vector<ScenarioTable> tables(8);
  std::vector<std::thread> threads;
  // The lambda captures t by reference, which reaches the vector's element and not the loop
  // variable, so it outlives the iteration. Threads write to separate tables and share just the
  // tree, which they read.
  for (auto& t : tables) threads.emplace_back([&] { t = loadScenarioPacks({tree.pack("s")}); });
  // The joins come before the checks: reading a table while its thread still writes it would be a
  // data race.
  for (auto& th : threads) th.join();
  for (const auto& t : tables) {
    ASSERT_TRUE(t.err.ok()) << t.err.message();
    EXPECT_EQ(t.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(t.scenarios, tables.front().scenarios);
  }
}

TEST(ScenarioPack, AssemblyLoadsThePacksAndKeepsTheError) {
  Tree tree(Files{{"s/w.json", "{}"}});
  TwinSpec spec;
  // The spec takes the address of the tree's file system, so the tree is declared first and
  // outlives both the spec and the servers.
  spec.AddScenarioPack(&tree.fs(), "s");
  auto server = testing::MakeServer(spec);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->scenarioNames(), std::vector<std::string>{"w"});
  EXPECT_TRUE(server->scenarioErr().ok());

  // This adds to the same spec, so the good pack s is still there and comes first. The names are
  // empty afterwards because one missing directory empties the table, not because nothing was
  // loadable.
  spec.AddScenarioPack(&tree.fs(), "missing");
  server = testing::MakeServer(spec);
  ASSERT_TRUE(server);  // a load error never stops assembly
  EXPECT_TRUE(server->scenarioNames().empty());
  ASSERT_FALSE(server->scenarioErr().ok());
  EXPECT_EQ(server->scenarioErr().message(), "scenario pack missing: open missing: file does not exist");
}

}  // namespace
}  // namespace tamsel
