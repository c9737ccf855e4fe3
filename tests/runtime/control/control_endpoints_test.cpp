// The control endpoints that inspect and steer the world: their replies,
// their 400/404/422 refusals (which change nothing), and the control events
// they record.
#include <gtest/gtest.h>

#include "runtime/json/json_writer.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeServer;
using testing::Serve;

// A scenario is known by its file name without ".json". The broken world parses, but it seeds a
// register, nowhere, that Spec() does not declare, so it can be listed and not applied.
const EmbeddedFile kWorlds[] = {
    {"worlds/small.json",
     R"({"summary": "two things", "capability": "listing", "clock": "2026-03-01T00:00:00Z", "rng_seed": 5,
         "seed": {"things": {"t1": {"n": 1}, "t2": {"n": 2}}}, "flavour": {"salty": true},
         "tape": [{"at_ms": 60000, "seed": {"things": {"t3": {}}}}]})"},
    {"worlds/looping.json", R"({"capability": "ticks", "loop": true, "tape": [{"at_ms": 1000, "seed": null}]})"},
    {"worlds/broken.json", R"({"seed": {"nowhere": {"x": {}}}})"},
};

// Declares two registers: things is flat, while notes is split into spaces by each record's
// "owner" field. The pack takes the file system by address, so fs is static and stays valid after
// Spec() returns.
TwinSpec Spec() {
  static const EmbeddedFS fs(kWorlds, std::size(kWorlds));
  auto manifest = std::make_shared<SeedManifest>();
  manifest->Registers.push_back(RegisterSpec{"things", "", {}, {}});
  manifest->Registers.push_back(RegisterSpec{"notes", "", {}, {}});
  TwinSpec spec;
  spec.SeedManifest = manifest;
  spec.OwnerScoped = {{"notes", "owner"}};
  spec.AddScenarioPack(&fs, "worlds");
  return spec;
}

// The control events recorded so far, as {op, detail} pairs.
std::vector<std::pair<std::string, json::value>> ControlOps(Server& server) {
  std::vector<std::pair<std::string, json::value>> out;
  // Events of other kinds are skipped, so a test can count control events exactly even after
  // ordinary requests have run.
  for (const auto& ev : server.activity().Events()) {
    if (ev.Kind == "control") out.emplace_back(std::string(ev.Data.at("op").as_string()), ev.Data.at("detail"));
  }
  return out;
}

TEST(ControlSeed, MergesAndCountsThenInspectShowsRecords) {
  auto server = MakeServer(Spec());
  auto reply = Serve(*server, "POST", "/_tamsel/seed",
                     R"({"things": {"a": {"n": 1}, "b": {"n": 2}}, "notes": {"x": {"owner": "ann", "t": "hi"}}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Records are counted over all registers: two in things and one in notes make 3.
  EXPECT_EQ(reply.body, "{\"records\":3,\"registers\":2}\n");
  auto ops = ControlOps(*server);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].first, "seed");
  EXPECT_EQ(ops[0].second, (json::object{{"registers", 2}, {"records", 3}}));

  auto all = Serve(*server, "GET", "/_tamsel/inspect", "", {{"X-Tamsel-Actor", "bob"}});
  EXPECT_EQ(all.status, 200);
  // An owner-scoped register has one more level than a flat one: notes, then the owner ann, then
  // the key x. The actor bob still sees ann's record, since an inspect without a limit is not
  // narrowed to the actor.
  EXPECT_EQ(all.body,
            R"({"actor":"bob","registers":{"notes":{"ann":{"x":{"owner":"ann","t":"hi"}}},)"
            R"("things":{"a":{"n":1},"b":{"n":2}}}})"
            "\n");
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/inspect?register=things&key=b").body,
            R"({"actor":"member","registers":{"things":{"b":{"n":2}}}})"
            "\n");
  // The key is looked up across owners: the actor here is the default "member", and x is still
  // found under ann.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/inspect?register=notes&key=x").JSON().at("registers"),
            (json::object{{"notes", json::object{{"ann", json::object{{"x", json::object{{"owner", "ann"}, {"t", "hi"}}}}}}}}));
  // Spec() declares no register called empty, yet asking for it gives an empty object, unlike a
  // missing record, which is a 404.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/inspect?register=empty").JSON().at("registers"),
            (json::object{{"empty", json::object{}}}));
}

TEST(ControlSeed, RefusalsAnswer422AndChangeNothing) {
  auto server = MakeServer(Spec());
  // The three bodies fail in different ways: an undeclared register, text that is not JSON, and
  // JSON that is not an object. All share status 422, unlike the clock endpoint, which answers 400
  // to a malformed body.
  for (std::string body : {R"({"nowhere": {"x": {}}})", "not json", R"([1])"}) {
    auto reply = Serve(*server, "POST", "/_tamsel/seed", body);
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_FALSE(std::string(reply.JSON().at("message").as_string()).empty());
  }
  EXPECT_TRUE(ControlOps(*server).empty());
  // The registers object is empty, with not even things or notes in it, so an unfiltered inspect
  // leaves out declared registers that hold no records.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/inspect").JSON().at("registers"), json::object{});
}

TEST(ControlInspect, MissingRecordAndKeyWithoutRegister) {
  auto server = MakeServer(Spec());
  auto missing = Serve(*server, "GET", "/_tamsel/inspect?register=things&key=zz");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"message\":\"no record things/zz\"}\n");
  // A key alone does not say where to look, so this is a bad request and not a missing record.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/inspect?key=zz").status, 400);
}

// A page of one register: the first N records after a key, "next" naming
// the last one given while more follow; an owner-scoped register pages one
// owner's space, the actor's unless an owner is named.
TEST(ControlInspect, PagesOneRegister) {
  auto server = MakeServer(Spec());
  ASSERT_EQ(Serve(*server, "POST", "/_tamsel/seed",
                  R"({"things": {"a": {"n": 1}, "b": {"n": 2}, "c": {"n": 3}, "d": {"n": 4}, "e": {"n": 5}},)"
                  R"( "notes": {"x": {"owner": "ann"}, "y": {"owner": "ann"}, "z": {"owner": "bob"}}})")
                .status,
            200);
  // "after" is a position in key order and need not name a record: after=bb starts at c, and
  // after=zz gives an empty page. "next" is null when nothing follows, even if the page is exactly
  // full, as with limit=5 over five records. A paged reply carries "next" in all cases, while the
  // replies without a limit above have no such field.
  const struct {
    const char* query;
    const char* actor;
    const char* body;
  } cases[] = {
      {"register=things&limit=2", "", R"({"actor":"member","next":"b","registers":{"things":{"a":{"n":1},"b":{"n":2}}}})"},
      {"register=things&limit=2&after=b", "", R"({"actor":"member","next":"d","registers":{"things":{"c":{"n":3},"d":{"n":4}}}})"},
      {"register=things&limit=2&after=d", "", R"({"actor":"member","next":null,"registers":{"things":{"e":{"n":5}}}})"},
      {"register=things&limit=5", "", R"({"actor":"member","next":null,"registers":{"things":{"a":{"n":1},"b":{"n":2},"c":{"n":3},"d":{"n":4},"e":{"n":5}}}})"},
      {"register=things&limit=1000&after=bb", "", R"({"actor":"member","next":null,"registers":{"things":{"c":{"n":3},"d":{"n":4},"e":{"n":5}}}})"},
      {"register=things&limit=3&after=zz", "", R"({"actor":"member","next":null,"registers":{"things":{}}})"},
      {"register=empty&limit=3", "", R"({"actor":"member","next":null,"registers":{"empty":{}}})"},
      {"register=notes&limit=1&owner=ann", "", R"({"actor":"member","next":"x","registers":{"notes":{"ann":{"x":{"owner":"ann"}}}}})"},
      {"register=notes&limit=1&owner=ann&after=x", "", R"({"actor":"member","next":null,"registers":{"notes":{"ann":{"y":{"owner":"ann"}}}}})"},
      {"register=notes&limit=10", "bob", R"({"actor":"bob","next":null,"registers":{"notes":{"bob":{"z":{"owner":"bob"}}}}})"},
      {"register=notes&limit=10", "", R"({"actor":"member","next":null,"registers":{"notes":{}}})"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty actor sends no header at all, and the server then answers as "member". That actor
    // owns no notes, so paging notes without naming an owner gives it an empty page.
    if (*c.actor != '\0') headers.emplace_back("X-Tamsel-Actor", c.actor);
    auto reply = Serve(*server, "GET", std::string("/_tamsel/inspect?") + c.query, "", headers);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, std::string(c.body) + "\n") << c.query;
  }

  // A limit is checked before anything is read: 1 and 1000 are the ends of the range, and an empty
  // value is refused like any other non-number. Without a register the message is about the
  // register, whether or not "after" is given.
  const struct {
    const char* query;
    const char* message;
  } refused[] = {
      {"limit=5", "inspect: limit needs a register: ?register=R&limit=N"},
      {"limit=5&after=a", "inspect: limit needs a register: ?register=R&limit=N"},
      {"register=things&limit=0", "inspect: limit must be a whole number from 1 to 1000"},
      {"register=things&limit=1001", "inspect: limit must be a whole number from 1 to 1000"},
      {"register=things&limit=-1", "inspect: limit must be a whole number from 1 to 1000"},
      {"register=things&limit=two", "inspect: limit must be a whole number from 1 to 1000"},
      {"register=things&limit=", "inspect: limit must be a whole number from 1 to 1000"},
      {"register=things&limit=2&key=a", "inspect: key and limit do not go together"},
  };
  for (const auto& c : refused) {
    auto reply = Serve(*server, "GET", std::string("/_tamsel/inspect?") + c.query);
    EXPECT_EQ(reply.status, 400) << c.query;
    EXPECT_EQ(reply.body, "{\"message\":\"" + std::string(c.message) + "\"}\n") << c.query;
  }
}

// The whole inspect, encoded piece by piece after the step, is the text the
// writer gives for the same object, whatever the keys, owners and values.
TEST(ControlInspect, WholeReplyIsTheWritersText) {
  // The seed holds what an encoder could get wrong: a quote and a non-ASCII letter in keys, a line
  // separator (U+2028) in an owner, a newline in a string, a fraction, a null, and object members
  // given out of order.
  auto server = MakeServer(Spec());
  ASSERT_EQ(Serve(*server, "POST", "/_tamsel/seed",
                  R"({"things": {"b\"q": {"z": 1.5, "a": [null, "\u00e9\n"]}, "a": {}, "\u00e9": {"n": -1}},)"
                  R"( "notes": {"x": {"owner": "b\u2028"}, "y": {"owner": "ann", "t": {"k": true}}, "z": {"owner": "ann"}}})")
                .status,
            200);
  for (const char* target : {"/_tamsel/inspect", "/_tamsel/inspect?register=notes", "/_tamsel/inspect?register=things",
                             "/_tamsel/inspect?register=notes&limit=2&owner=ann"}) {
    auto reply = Serve(*server, "GET", target, "", {{"X-Tamsel-Actor", "ann"}});
    ASSERT_EQ(reply.status, 200) << target;
    // Parsing the reply and encoding it again must give the same bytes, so escapes, member order
    // and the closing newline all have to agree with EncodeJSONLine.
    auto again = EncodeJSONLine(reply.JSON());
    ASSERT_TRUE(again.ok()) << target;
    EXPECT_EQ(reply.body, *again) << target;
  }
  // Three notes fall under two owners, ann and the one ending in U+2028; the size counts owners
  // and not records.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/inspect?register=notes").JSON().at("registers").at("notes").as_object().size(), 2u);
}

TEST(ControlClock, SetAndAdvance) {
  auto server = MakeServer(Spec());
  // Each Now() a handler takes is one step, and a step moves world time on by 1 ms. The tests
  // below tell "clock", the base that was set, from "now", which is the base plus the steps.
  server->Handle("GET", "/tick", [](Ctx& c) { c.Now(); });
  Serve(*server, "GET", "/tick");
  auto set = Serve(*server, "POST", "/_tamsel/clock", R"({"set": "2026-05-01T12:00:00.25+02:00"})");
  ASSERT_EQ(set.status, 200) << set.body;
  // The offset is folded into UTC, 12:00 at +02:00 becoming 10:00Z. The steps are back at 0
  // although /tick ran once before, so "now" equals the clock just set.
  EXPECT_EQ(set.body, R"({"clock":"2026-05-01T10:00:00.25Z","now":"2026-05-01T10:00:00.25Z","steps":0})"
                      "\n");
  Serve(*server, "GET", "/tick");
  auto adv = Serve(*server, "POST", "/_tamsel/clock", R"({"advance_ms": 1000})");
  // An advance moves the base and keeps the steps: 10:00:00.25 plus 1000 ms gives the clock
  // 10:00:01.25, and the one tick since the set puts "now" 1 ms later, at .251.
  EXPECT_EQ(adv.body, R"({"clock":"2026-05-01T10:00:01.25Z","now":"2026-05-01T10:00:01.251Z","steps":1})"
                      "\n");
  // Reading the registers advances nothing.
  auto regs = Serve(*server, "GET", "/_tamsel/registers").JSON();
  EXPECT_EQ(regs, (json::object{{"clock", "2026-05-01T10:00:01.25Z"},
                                {"initial_clock", "2026-01-01T00:00:00Z"},
                                {"now", "2026-05-01T10:00:01.251Z"},
                                {"steps", 1},
                                {"seed", 1},
                                {"sequences", json::object{}}}));
  // A second read must give the same object; if a read took a step, both "steps" and "now" would
  // differ.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/registers").JSON(), regs);
  auto ops = ControlOps(*server);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].first, "clock");
  EXPECT_EQ(ops[1].second, (json::object{{"advance_ms", 1000}}));
}

TEST(ControlClock, RefusedBodiesChangeNothing) {
  auto server = MakeServer(Spec());
  struct Case {
    std::string body;
    int status;
  };
  // A body of the wrong form gets 400, and a well-formed one that the world cannot follow gets
  // 422. So 18446744073709551615, which no signed 64-bit integer holds, is a 400, while
  // 9223372036854775807 fits, is read, and is then refused as a 422. Naming both "set" and
  // "advance_ms" is a fault of form too.
  const Case cases[] = {
      {"", 400},
      {"[]", 400},
      {"{}", 400},
      {R"({"set": "2026-01-02T00:00:00Z", "advance_ms": 5})", 400},
      {R"({"set": 5})", 400},
      {R"({"set": "tomorrow"})", 400},
      {R"({"advance_ms": 1.5})", 400},
      {R"({"advance_ms": "5"})", 400},
      {R"({"advance_ms": 18446744073709551615})", 400},
      {R"({"advance_ms": -1})", 422},
      {R"({"advance_ms": 9223372036854775807})", 422},
  };
  for (const auto& c : cases) {
    auto reply = Serve(*server, "POST", "/_tamsel/clock", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " -> " << reply.body;
  }
  // No step and no set has happened, so "now" is still the initial clock.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/registers").JSON().at("now"), "2026-01-01T00:00:00Z");
  EXPECT_TRUE(ControlOps(*server).empty());
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/clock", "{}").JSON().at("message"),
            R"(clock: expected {"set": RFC 3339 instant} or {"advance_ms": integer >= 0})");
}

TEST(ControlClock, WorldTimeMayNotPassTheStartOf2261) {
  auto server = MakeServer(Spec());
  server->Handle("POST", "/stamp", [](Ctx& c) { c.JSON(200, json::object{{"at", FormatRFC3339Nano(c.Now())}}); });
  // The clock is put 2 ms before the bound, so an advance of 3 is the smallest that goes past it
  // and an advance of 2 lands exactly on it.
  ASSERT_EQ(Serve(*server, "POST", "/_tamsel/clock", R"({"set": "2260-12-31T23:59:59.998Z"})").status, 200);
  const auto registers = Serve(*server, "GET", "/_tamsel/registers").body;
  // The bound is tested on the UTC instant: 01:00:00 at +00:59 is 00:01:00Z, one minute too late.
  // One nanosecond past the bound is refused as well.
  for (std::string body : {R"({"set": "2261-12-31T23:59:59Z"})", R"({"set": "2261-01-01T00:00:00.000000001Z"})",
                           R"({"set": "2261-01-01T01:00:00+00:59"})", R"({"advance_ms": 3})",
                           R"({"advance_ms": 9223372036853})"}) {
    auto reply = Serve(*server, "POST", "/_tamsel/clock", body);
    EXPECT_EQ(reply.status, 422) << body;
    EXPECT_EQ(reply.JSON(), (json::value(json::object{{"message", "clock: world time out of range"}}))) << body;
    EXPECT_EQ(Serve(*server, "GET", "/_tamsel/registers").body, registers) << body;
  }
  // Only the first set is on record; the five refusals left no event.
  EXPECT_EQ(ControlOps(*server).size(), 1u);

  // Up to the bound itself is taken, and time stamps after it read forward.
  auto reply = Serve(*server, "POST", "/_tamsel/clock", R"({"advance_ms": 2})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.JSON().at("now"), "2261-01-01T00:00:00Z");
  // The bound limits what a client may set or advance to, not the steps. Each stamp still adds 1
  // ms beyond it, so times never repeat or go back.
  for (const char* want : {"2261-01-01T00:00:00.001Z", "2261-01-01T00:00:00.002Z", "2261-01-01T00:00:00.003Z"}) {
    EXPECT_EQ(Serve(*server, "POST", "/stamp").JSON().at("at"), want);
  }
  // 01:00 at +01:00 is the bound itself in UTC, so it is accepted although the stamps have already
  // carried "now" 3 ms further.
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/clock", R"({"set": "2261-01-01T01:00:00+01:00"})").status, 200);
}

// A client's number is taken as the endpoint maps it, or refused as the
// endpoint refuses; none wraps around on its way to the world.
TEST(ControlNumbers, AtTheEndsOfTheirRangeMapOrAreRefusedNeverWrapped) {
  constexpr const char* kBackwards = "{\"message\":\"clock: world time does not run backwards\"}\n";
  constexpr const char* kOutOfRange = "{\"message\":\"clock: world time out of range\"}\n";
  struct Case {
    std::string endpoint;
    std::string body;
    int status;
    std::string reply;
  };
  // Each endpoint has its own rule for the ends of the range. The clock refuses every negative
  // advance as backwards, egress-retain turns negatives into 0, seed-rng takes the full signed
  // range, and ws-drop finds no connection for either extreme. One past the signed maximum cannot
  // be read as an integer and is a 400. The large positive advances start from 2026, so even the
  // one whose nanoseconds still fit in 64 bits, about 292 years, ends beyond 2261.
  const Case cases[] = {
      {"clock", R"({"advance_ms": -1})", 422, kBackwards},
      {"clock", R"({"advance_ms": -9223372036854775807})", 422, kBackwards},
      {"clock", R"({"advance_ms": -9223372036853775807})", 422, kBackwards},
      {"clock", R"({"advance_ms": -9223372036854775808})", 422, kBackwards},
      {"clock", R"({"advance_ms": -9223372036855})", 422, kBackwards},
      // The most milliseconds a nanosecond count holds, and one more.
      {"clock", R"({"advance_ms": 9223372036854})", 422, kOutOfRange},
      {"clock", R"({"advance_ms": 9223372036855})", 422, kOutOfRange},
      {"clock", R"({"advance_ms": 9223372036854775807})", 422, kOutOfRange},
      {"egress-retain", R"({"retain": -5})", 200, "{\"retain\":0}\n"},
      {"egress-retain", R"({"retain": -9223372036854775808})", 200, "{\"retain\":0}\n"},
      {"egress-retain", R"({"retain": 9223372036854775807})", 200, "{\"retain\":9223372036854775807}\n"},
      {"egress-retain", R"({"retain": 9223372036854775808})", 400,
       "{\"message\":\"egress-retain: expected {\\\"retain\\\": integer}\"}\n"},
      {"seed-rng", R"({"seed": 9223372036854775807})", 200, "{\"seed\":9223372036854775807}\n"},
      {"seed-rng", R"({"seed": -9223372036854775808})", 200, "{\"seed\":-9223372036854775808}\n"},
      {"seed-rng", R"({"seed": 9223372036854775808})", 400,
       "{\"message\":\"seed-rng: expected {\\\"seed\\\": signed 64-bit integer}\"}\n"},
      {"ws-drop", R"({"id": -9223372036854775808})", 200, "{\"dropped\":0}\n"},
      {"ws-drop", R"({"id": 9223372036854775807})", 200, "{\"dropped\":0}\n"},
      {"ws-drop", R"({"id": 9223372036854775808})", 400,
       "{\"message\":\"ws-drop: expected {\\\"id\\\": integer} or {} for every connection\"}\n"},
  };
  // One server serves all the cases, so their order matters: the clock rows compare the registers
  // with this first snapshot, which includes the seed, and must therefore come before the seed-rng
  // rows that change it.
  auto server = MakeServer(Spec());
  const std::string registers = Serve(*server, "GET", "/_tamsel/registers").body;
  for (const auto& c : cases) {
    auto reply = Serve(*server, "POST", "/_tamsel/" + c.endpoint, c.body);
    EXPECT_EQ(reply.status, c.status) << c.endpoint << " " << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.endpoint << " " << c.body;
    if (c.endpoint == "clock") {
      EXPECT_EQ(Serve(*server, "GET", "/_tamsel/registers").body, registers) << c.body;
    }
  }
}

// A well-formed time outside 1678-01-01 to 2261-01-01 is out of range,
// however far out and whatever its offset; a malformed one is the body's
// form.
TEST(ControlClock, SetAnswersOneWayAtEitherBound) {
  constexpr const char* kOutOfRange = "{\"message\":\"clock: world time out of range\"}\n";
  struct Case {
    std::string set;
    int status;
    std::string want;  // the clock taken, or the refusal's body
  };
  // The offset is applied before the range is judged, so the written year can mislead:
  // 1677-12-31T23:30 at -01:00 is 00:30Z in 1678 and is taken, while 1678-01-01T00:30 at +01:00 is
  // 23:30Z in 1677 and is refused. Form comes before range: 1677 is no leap year, so its 29
  // February is a 400 even though the year alone would give a 422.
  const Case cases[] = {
      {"1678-01-01T00:00:00Z", 200, "1678-01-01T00:00:00Z"},
      {"1677-12-31T23:30:00-01:00", 200, "1678-01-01T00:30:00Z"},
      {"2261-01-01T00:00:00Z", 200, "2261-01-01T00:00:00Z"},
      {"2261-01-01T01:00:00+01:00", 200, "2261-01-01T00:00:00Z"},
      {"2000-02-29T12:00:00.5Z", 200, "2000-02-29T12:00:00.5Z"},
      {"1677-12-31T23:59:59.999999999Z", 422, kOutOfRange},
      {"1678-01-01T00:30:00+01:00", 422, kOutOfRange},
      {"1677-09-22T00:00:00Z", 422, kOutOfRange},
      {"1677-09-21T00:12:43.145224192Z", 422, kOutOfRange},
      {"1600-02-29T00:00:00Z", 422, kOutOfRange},
      {"0001-01-01T00:00:00Z", 422, kOutOfRange},
      {"0000-01-01T00:00:00+23:59", 422, kOutOfRange},
      {"2261-01-01T00:00:00.000000001Z", 422, kOutOfRange},
      {"2260-12-31T23:30:00-01:00", 422, kOutOfRange},
      {"2262-01-01T00:00:00Z", 422, kOutOfRange},
      {"2262-04-11T23:47:16.854775807Z", 422, kOutOfRange},
      {"2262-04-12T00:00:00Z", 422, kOutOfRange},
      {"9999-12-31T23:59:59Z", 422, kOutOfRange},
      {"tomorrow", 400, "tomorrow"},
      {"2026-02-30T00:00:00Z", 400, "2026-02-30T00:00:00Z"},
      {"1677-02-29T00:00:00Z", 400, "1677-02-29T00:00:00Z"},
      {"2262-13-01T00:00:00Z", 400, "2262-13-01T00:00:00Z"},
      {"0001-01-01", 400, "0001-01-01"},
      {"12345-01-01T00:00:00Z", 400, "12345-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Zjunk", 400, "9999-12-31T23:59:59Zjunk"},
      {"2261-01-01T00::00Z", 400, "2261-01-01T00::00Z"},
      {"2261-01-01T00:00:001-Z", 400, "2261-01-01T00:00:001-Z"},
      {"2026-01-01T00:00:922337203600Z", 400, "2026-01-01T00:00:922337203600Z"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, since an accepted set would change the registers and the
    // event list that the refusal checks rely on.
    auto server = MakeServer(Spec());
    const std::string registers = Serve(*server, "GET", "/_tamsel/registers").body;
    auto reply = Serve(*server, "POST", "/_tamsel/clock", R"({"set": ")" + c.set + R"("})");
    EXPECT_EQ(reply.status, c.status) << c.set << " -> " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"clock":")" + c.want + R"(","now":")" + c.want + R"(","steps":0})" "\n") << c.set;
      continue;
    }
    // For a 400, "want" holds just the text that failed to parse, which the message quotes back
    // whole; for a 422 it is the complete reply body.
    if (c.status == 400) {
      EXPECT_EQ(reply.JSON(), (json::value(json::object{
                                  {"message", "clock: set: parsing time " + c.want + ": not RFC 3339"}})))
          << c.set;
    } else {
      EXPECT_EQ(reply.body, c.want) << c.set;
    }
    // Neither kind of refusal may move the clock or leave a control event.
    EXPECT_EQ(Serve(*server, "GET", "/_tamsel/registers").body, registers) << c.set;
    EXPECT_TRUE(ControlOps(*server).empty()) << c.set;
  }
}

// From the earliest world time an advance may take more nanoseconds than 64
// bits count and still end inside the range.
TEST(ControlClock, AdvanceFromTheEarliestTimeSpansTheWholeRange) {
  struct Case {
    std::string advanceMs;
    int status;
    std::string clock;  // after the advance; for a refusal, the earliest time
  };
  // The whole range is 212936 days, or 18397670400000 ms, so that advance lands on the upper bound
  // and one more millisecond is refused. In nanoseconds it is nearly twice what a signed 64-bit
  // count holds. The first two rows sit on either side of that limit, and both must be taken.
  const Case cases[] = {
      {"9223372036854", 200, "1970-04-12T23:47:16.854Z"},
      {"9223372036855", 200, "1970-04-12T23:47:16.855Z"},
      {"18397670400000", 200, "2261-01-01T00:00:00Z"},
      {"18397670400001", 422, "1678-01-01T00:00:00Z"},
      {"9223372036854775807", 422, "1678-01-01T00:00:00Z"},
  };
  auto server = MakeServer(Spec());
  for (const auto& c : cases) {
    // Every case starts again from the earliest time. Going back like this is allowed for a set,
    // though a negative advance is refused.
    ASSERT_EQ(Serve(*server, "POST", "/_tamsel/clock", R"({"set": "1678-01-01T00:00:00Z"})").status, 200);
    auto reply = Serve(*server, "POST", "/_tamsel/clock", R"({"advance_ms": )" + c.advanceMs + "}");
    EXPECT_EQ(reply.status, c.status) << c.advanceMs << " -> " << reply.body;
    // After a refusal the clock must still read the earliest time set just before.
    EXPECT_EQ(Serve(*server, "GET", "/_tamsel/registers").JSON().at("clock"), json::value(c.clock)) << c.advanceMs;
  }
}

TEST(ControlSeedRng, ReseedsOrRefuses) {
  auto server = MakeServer(Spec());
  auto reply = Serve(*server, "POST", "/_tamsel/seed-rng", R"({"seed": -9223372036854775808})");
  EXPECT_EQ(reply.body, "{\"seed\":-9223372036854775808}\n");
  // 1.0 is refused although its value is whole, because the seed must be written as an integer. A
  // misspelt name and a bare number are faults of form as well.
  for (std::string body : {R"({"seed": 1.0})", R"({"seed": 9223372036854775808})", R"({"sead": 1})", "7"}) {
    EXPECT_EQ(Serve(*server, "POST", "/_tamsel/seed-rng", body).status, 400) << body;
  }
  // The seed from the accepted call is still in place, and only that call was recorded.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/registers").JSON().at("seed"), INT64_MIN);
  EXPECT_EQ(ControlOps(*server).size(), 1u);
}

TEST(ControlEgress, ListsFromACursorAndSetsRetention) {
  auto server = MakeServer(Spec());
  // The events are emitted with sequence number 0, and the log numbers them itself from 1. Only
  // the first has an owner.
  for (int i = 0; i < 3; ++i) server->egress().Emit(EgressEvent{0, "sent", "mail.sent", i == 0 ? "ann" : "", {}});
  auto all = Serve(*server, "GET", "/_tamsel/egress").JSON();
  EXPECT_EQ(all.at("events").as_array().size(), 3u);
  // "next" is the last sequence number listed and serves as the following "since", which excludes
  // the number it names: since=2 leaves just event 3.
  EXPECT_EQ(all.at("next"), 3);
  EXPECT_EQ(all.at("dropped"), 0);
  EXPECT_EQ(all.at("retain"), 100000);
  // The comparison is exact, so the event's empty last field must not show up in the listing.
  EXPECT_EQ(all.at("events").as_array()[0],
            (json::object{{"seq", 1}, {"effect", "sent"}, {"type", "mail.sent"}, {"owner", "ann"}}));
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/egress?since=2").JSON().at("events").as_array().size(), 1u);
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/egress?since=x").status, 400);

  // The reply tells what took effect, 0, while the control event checked below keeps what was
  // asked for, -4.
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/egress-retain", R"({"retain": -4})").body, "{\"retain\":0}\n");
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/egress-retain", R"({"keep": 4})").status, 400);
  EXPECT_EQ(server->egress().Retain(), 0);
  auto ops = ControlOps(*server);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0], (std::pair<std::string, json::value>{"egress_retain", json::object{{"retain", -4}}}));
}

TEST(ControlScenarios, ListsAppliesAndRefuses) {
  auto server = MakeServer(Spec());
  auto list = Serve(*server, "GET", "/_tamsel/scenarios");
  // Scenarios are listed by name and not in table order. "frames" is the length of the tape, and
  // missing fields come out as empty text, 0 or false. The broken world is listed like the others,
  // since its seed is not tried until it is applied.
  EXPECT_EQ(list.body,
            R"({"active":null,"baseline":")" + server->baselineWorld() + R"(","scenarios":[)"
            R"({"capability":"","frames":0,"loop":false,"name":"broken","summary":""},)"
            R"({"capability":"ticks","frames":1,"loop":true,"name":"looping","summary":""},)"
            R"({"capability":"listing","frames":1,"loop":false,"name":"small","summary":"two things"}]})"
            "\n");

  auto applied = Serve(*server, "POST", "/_tamsel/scenario", R"({"name": "small"})");
  EXPECT_EQ(applied.body, "{\"gen\":1,\"name\":\"small\"}\n");
  // "extra" carries the world's members that the runtime gives no meaning of its own, here
  // "flavour"; summary, capability, clock, seed and tape are not repeated in it.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/scenarios").JSON().at("active"),
            (json::object{{"name", "small"}, {"gen", 1}, {"extra", json::object{{"flavour", json::object{{"salty", true}}}}}}));
  // The world's rng_seed of 5 has replaced the default seed of 1.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/registers").JSON().at("seed"), 5);

  auto unknown = Serve(*server, "POST", "/_tamsel/scenario", R"({"name": "nope"})");
  EXPECT_EQ(unknown.status, 404);
  // The refusal names the scenarios that do exist, in the same order as the listing.
  EXPECT_EQ(unknown.JSON().at("message"), "unknown scenario \"nope\" (have: broken, looping, small)");
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/scenario", R"({"name": 3})").status, 400);
  // Nothing was undone by the refusals.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/inspect?register=things&key=t2").status, 200);

  // The name is known, so this is not a 404; the world is refused for its seed, with the status a
  // direct seed of an undeclared register gets.
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/scenario", R"({"name": "broken"})").status, 422);
}

TEST(ControlWs, EmptyRegistryAndDrops) {
  auto server = MakeServer(Spec());
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/ws").body, "{\"connections\":[]}\n");
  // Counts the calls of the close hooks, which is how the test sees that a drop reached a
  // connection and was not merely reported.
  int shut = 0;
  const auto opened = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  // The fourth member supplies the subscription count when the listing is made, here 2. The
  // opening time, 1800000000 seconds after the epoch, is 2027-01-15T08:00:00Z.
  const int64_t first = server->ws().add(WsConnHooks{"127.0.0.1:5000", "ann", opened, [] { return size_t{2}; },
                                                     [&] { ++shut; }});
  server->ws().add(WsConnHooks{"127.0.0.1:5001", "bob", opened, nullptr, [&] { ++shut; }});
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/ws").JSON().at("connections").as_array()[0],
            (json::object{{"id", first},
                          {"remote", "127.0.0.1:5000"},
                          {"actor", "ann"},
                          {"opened_at", "2027-01-15T08:00:00Z"},
                          {"subscriptions", 2}}));
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/ws-drop", R"({"id": 99})").body, "{\"dropped\":0}\n");
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/ws-drop", R"({"id": 1})").body, "{\"dropped\":1}\n");
  // Dropping runs the close hook but does not take the entry out of the registry. Connection 1 is
  // therefore counted again here, giving 2 dropped and 3 hook calls in all.
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/ws-drop", "{}").body, "{\"dropped\":2}\n");
  EXPECT_EQ(shut, 3);
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/ws-drop", R"({"id": "1"})").status, 400);
  // The drop of the unknown id 99 is recorded too, as it was a valid request that matched nothing;
  // the 400 is not.
  EXPECT_EQ(ControlOps(*server).size(), 3u);
}

// Only {} drops every connection; a body naming anything but one id drops
// nothing.
TEST(ControlWs, DropTakesAnIdOrNothingElse) {
  const std::string kRefused = "{\"message\":\"ws-drop: expected {\\\"id\\\": integer} or {} for every connection\"}\n";
  struct Case {
    std::string body;
    int status;
    std::string reply;
    int shut;
  };
  // Ids are handed out from 1, so id 2 is the second of the two connections made for each case.
  // Names are matched exactly, so "ID" is not "id", and a further member spoils a good id wherever
  // it stands. An empty body is refused and not read as {}, which would drop everything.
  const Case cases[] = {
      {"{}", 200, "{\"dropped\":2}\n", 2},
      {R"({"id": 2})", 200, "{\"dropped\":1}\n", 1},
      {R"({"idx": 1})", 400, kRefused, 0},
      {R"({"ID": 2})", 400, kRefused, 0},
      {R"({"conn": 3})", 400, kRefused, 0},
      {R"({"id": 2, "all": true})", 400, kRefused, 0},
      {R"({"all": true, "id": 2})", 400, kRefused, 0},
      {R"({"id": null})", 400, kRefused, 0},
      {R"({"id": "2"})", 400, kRefused, 0},
      {R"({"id": 2.0})", 400, kRefused, 0},
      {"[]", 400, kRefused, 0},
      {"", 400, kRefused, 0},
  };
  for (const auto& c : cases) {
    auto server = MakeServer(Spec());
    int shut = 0;
    for (int i = 0; i < 2; ++i) {
      server->ws().add(WsConnHooks{"127.0.0.1:5000", "ann", std::chrono::system_clock::time_point(), nullptr,
                                   [&] { ++shut; }});
    }
    auto reply = Serve(*server, "POST", "/_tamsel/ws-drop", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
    EXPECT_EQ(shut, c.shut) << c.body;
    // A refused body leaves no control event, and an accepted one leaves exactly one.
    EXPECT_EQ(ControlOps(*server).size(), c.status == 200 ? 1u : 0u) << c.body;
  }
}

TEST(ControlNetwork, ReportsAndRefuses) {
  auto server = MakeServer(Spec());
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/network").body,
            R"({"enabled":false,"profile":null,"profile_digest":"","source":"none"})"
            "\n");
  // One call installs the profile and turns shaping on, which is why it works on a server that had
  // no profile before.
  auto set = Serve(*server, "POST", "/_tamsel/network", R"({"enabled": true, "profile": {"id": "slow"}})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.JSON().at("enabled"), true);
  EXPECT_EQ(set.JSON().at("source"), "control");
  auto refused = Serve(*server, "POST", "/_tamsel/network", R"({"enabled": "yes"})");
  EXPECT_EQ(refused.status, 422);
  // Refused for the world's state, not the body's form: the same status.
  auto bare = MakeServer(Spec());
  // This needs a server of its own, because the first one now has a profile and would accept the
  // same body.
  auto noProfile = Serve(*bare, "POST", "/_tamsel/network", R"({"enabled": true})");
  EXPECT_EQ(noProfile.status, 422);
  EXPECT_EQ(noProfile.JSON().at("message"), "cannot enable shaping: no network profile installed");
  // The refused "yes" has not switched shaping off, and the single event recorded is that of the
  // accepted call.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/network").JSON().at("enabled"), true);
  auto ops = ControlOps(*server);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].first, "network");
}

}  // namespace
}  // namespace tamsel
