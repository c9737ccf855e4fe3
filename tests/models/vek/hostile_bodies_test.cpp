// Hostile request bodies against every route and control endpoint that reads
// one: malformed JSON of every kind, forms with deep and wide names, huge
// texts. Each is answered with the endpoint's own refusal, and a refused
// request leaves the world as it found it; a refused POST /postcards has
// still read the clock once, as every postcard request does.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/vek/mail_twin_fixture.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using testing::ErrorOf;
using testing::MailTwin;
using testing::Reply;
using testing::Text;
using tamsel::testing::Serve;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A JSON value `levels` arrays deep around a number.
std::string NestedArrays(size_t levels) { return Repeat("[", levels) + "1" + Repeat("]", levels); }

// A form name `levels` segments deep: the name itself and levels-1 brackets.
std::string NestedFormName(std::string_view name, size_t levels) {
  return std::string(name) + Repeat("[a]", levels - 1);
}

constexpr size_t kTenMB = 10 << 20;

// An endpoint that reads a body: the member it reads first, the answer it
// gives a body that is no JSON object, and every status it may refuse with.
struct Target {
  std::string path;
  bool api;  // an API route (authenticated), else a control endpoint
  std::string member;
  int unreadableStatus;
  std::string unreadableMessage;  // the reply's message starts with this
  std::set<int> refusals;
};

const std::vector<Target>& Targets() {
  static const std::vector<Target> targets = {
      {"/addresses", true, "address_line1", 422, "address_line1 is required", {422}},
      {"/postcards", true, "to", 422, "to is required", {422}},
      {"/_tamsel/seed", false, "state_address", 422,
       "seed rejected: 1 invalid entries (first: /: seed body must be a JSON object of register id -> {key -> "
       "record})",
       {422}},
      {"/_tamsel/scenario", false, "name", 400, R"(scenario: expected {"name": text})", {400, 404}},
      {"/_tamsel/clock", false, "advance_ms", 400,
       R"(clock: expected {"set": RFC 3339 instant} or {"advance_ms": integer >= 0})", {400, 422}},
      {"/_tamsel/seed-rng", false, "seed", 400, R"(seed-rng: expected {"seed": signed 64-bit integer})", {400}},
      {"/_tamsel/egress-retain", false, "retain", 400, R"(egress-retain: expected {"retain": integer})", {400}},
      {"/_tamsel/network", false, "enabled", 422, "body must be {enabled?: bool, profile?: {...}} — ", {422}},
      {"/_tamsel/ws-drop", false, "id", 400, R"(ws-drop: expected {"id": integer} or {} for every connection)",
       {400}},
  };
  return targets;
}

// The target for a path, or null.
const Target* TargetAt(const std::string& path) {
  for (const Target& t : Targets()) {
    if (t.path == path) return &t;
  }
  return nullptr;
}

// Everything a request could change, read through the control plane.
struct WorldView {
  std::string records;
  json::object registers;
  std::string network;
  std::string settings;  // the version report: egress retention, network digest
  std::string scenarios;
};

class HostileBodies : public MailTwin {
 protected:
  WorldView View() {
    WorldView v;
    v.records = Serve(*twin_, "GET", "/_tamsel/inspect").body;
    v.registers = Serve(*twin_, "GET", "/_tamsel/registers").JSON().as_object();
    v.network = Serve(*twin_, "GET", "/_tamsel/network").body;
    v.settings = Serve(*twin_, "GET", "/_tamsel/version").body;
    v.scenarios = Serve(*twin_, "GET", "/_tamsel/scenarios").body;
    return v;
  }

  Reply Post(const Target& t, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (t.api) return Call("POST", t.path, body, std::move(headers));
    return Serve(*twin_, "POST", t.path, body, std::move(headers));
  }

  // The world is as `before` shows it, but for the one clock step a postcard
  // request takes.
  void ExpectUnchanged(const WorldView& before, const Target& t, const std::string& label) {
    const WorldView after = View();
    EXPECT_EQ(after.records, before.records) << label;
    json::object regsBefore = before.registers;
    json::object regsAfter = after.registers;
    const int64_t step = t.path == "/postcards" ? 1 : 0;
    EXPECT_EQ(regsAfter.at("steps").as_int64(), regsBefore.at("steps").as_int64() + step) << label;
    for (json::object* regs : {&regsBefore, &regsAfter}) {
      regs->erase("steps");
      regs->erase("now");
    }
    EXPECT_EQ(json::serialize(regsAfter), json::serialize(regsBefore)) << label;
    EXPECT_EQ(after.network, before.network) << label;
    EXPECT_EQ(after.settings, before.settings) << label;
    EXPECT_EQ(after.scenarios, before.scenarios) << label;
  }

  // The reply's message: the mail envelope's, or the runtime's.
  static std::string MessageOf(const Reply& r) {
    const json::value v = r.JSON();
    if (!v.is_object()) return "<not JSON: " + r.body.substr(0, 80) + ">";
    if (const json::value* error = v.get_object().if_contains("error")) return Text(error->at("message"));
    if (const json::value* message = v.get_object().if_contains("message")) return Text(*message);
    return "<no message: " + r.body.substr(0, 80) + ">";
  }
};

// Bodies no endpoint can read as a JSON object; the API reads some of them
// as forms, none with the member it needs.
std::vector<std::pair<std::string, std::string>> UnreadableBodies() {
  std::string indexed;
  for (int i = 0; i < 5000; ++i) indexed += "a[" + std::to_string(i) + "]=x&";
  return {
      {"truncated object", "{"},
      {"truncated text", R"({"a": "bcd)"},
      {"truncated list", R"({"a": [1, 2)"},
      {"truncated after a comma", R"({"a": 1,)"},
      {"100,000 open arrays", std::string(100000, '[')},
      {"100,000 open objects", Repeat(R"({"a":)", 100000)},
      {"100,000 closed arrays", NestedArrays(100000)},
      {"513 closed arrays", NestedArrays(513)},
      {"a number past double", R"({"a": 1e400})"},
      {"a negative number past double", R"({"a": -1e99999})"},
      {"ten thousand digits", R"({"a": 1)" + std::string(10000, '0') + "}"},
      {"a raw NUL in a text", std::string("{\"a\": \"x\0y\"}", 12)},
      {"a NUL before the object", std::string("\0{}", 3)},
      {"a NUL after the object", std::string("{}\0", 3)},
      {"invalid UTF-8 before the object", "\xff\xfe{}"},
      {"single quotes", "{'a': 1}"},
      {"a trailing comma", R"({"a": 1,})"},
      {"a comment", R"({"a": 1} // c)"},
      {"two documents", R"({"a": 1}{"b": 2})"},
      {"10 MB unterminated text", R"({"a": ")" + std::string(kTenMB, 'x')},
      {"a form 5,000 brackets deep", NestedFormName("a", 5001) + "=1"},
      {"a form of 5,000 indices", indexed},
      {"a form with a huge index", "a[99999999999999999999999999]=x&a[0]=y"},
      {"a form of 100,000 empty brackets", "a" + Repeat("[]", 100000) + "=1"},
      {"a top-level JSON list", "[1, 2]"},
      {"a top-level JSON text", R"("text")"},
  };
}

TEST_F(HostileBodies, UnreadableBodiesGetTheEndpointsOwnAnswerAndChangeNothing) {
  for (const Target& t : Targets()) {
    for (const auto& [label, body] : UnreadableBodies()) {
      for (const char* type : {"application/json", ""}) {
        const std::string what = t.path + " " + label + (*type != '\0' ? " (json)" : "");
        std::vector<std::pair<std::string, std::string>> headers;
        if (*type != '\0') headers.emplace_back("Content-Type", type);
        const WorldView before = View();
        const Reply r = Post(t, body, headers);
        EXPECT_EQ(r.status, t.unreadableStatus) << what << ": " << r.body.substr(0, 200);
        EXPECT_EQ(MessageOf(r).rfind(t.unreadableMessage, 0), 0u) << what << ": " << MessageOf(r);
        ExpectUnchanged(before, t, what);
      }
    }
  }
}

// Values no endpoint takes for the member it reads; each body is an object,
// so the endpoint reaches the member and refuses its value.
std::vector<std::pair<std::string, std::string>> SpoiledValues() {
  return {
      {"a lone high surrogate", R"("\ud800")"},
      {"a lone low surrogate before a high one", R"("\udfff\ud800")"},
      {"an escaped NUL", R"("x\u0000y")"},
      {"invalid UTF-8", "\"\xff\xfe\""},
      {"an overlong NUL", "\"\xc0\x80\""},
      {"a raw surrogate", "\"\xed\xa0\x80\""},
      {"a text of 10 MB", "\"" + std::string(kTenMB, 'x') + "\""},
      {"past int64", "99999999999999999999"},
      {"below int64", "-9223372036854775809"},
      {"a fraction", "1.5"},
      {"negative zero", "-0"},
      {"the largest double", "1e308"},
      {"an underflow", "1e-400"},
      {"500 levels of lists", NestedArrays(500)},
      {"an object of 10,000 members", [] {
         std::string o = "{";
         for (int i = 0; i < 10000; ++i) o += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
         return o + "}";
       }()},
      {"a list of 100,000 items", "[" + Repeat("0,", 99999) + "0]"},
      {"true", "true"},
  };
}

TEST_F(HostileBodies, SpoiledMembersAreRefusedAndChangeNothing) {
  for (const Target& t : Targets()) {
    std::vector<std::pair<std::string, std::string>> bodies;
    for (const auto& [label, value] : SpoiledValues()) {
      bodies.emplace_back(label, "{\"" + t.member + "\": " + value + "}");
    }
    // A repeated member counts with its last value.
    bodies.emplace_back("a good value, then a lone surrogate", "{\"" + t.member + "\": 7, \"" + t.member + "\": \"\\ud800\"}");
    bodies.emplace_back("a good value, then a fraction", "{\"" + t.member + "\": 7, \"" + t.member + "\": 0.5}");
    bodies.emplace_back("odd names", R"({"\ud800": 1, "\u0000": 2, "": 3, ")" + t.member + R"(": "\u0000"})");
    for (const auto& [label, body] : bodies) {
      const std::string what = t.path + " " + label;
      const WorldView before = View();
      const Reply r = Post(t, body);
      EXPECT_EQ(t.refusals.count(r.status), 1u) << what << ": " << r.status << " " << r.body.substr(0, 200);
      EXPECT_NE(MessageOf(r).rfind("<", 0), 0u) << what << ": " << MessageOf(r);
      ExpectUnchanged(before, t, what);
    }
  }
}

// Bodies whose first parts would be taken and whose last part is refused:
// the endpoint applies none of it.
TEST_F(HostileBodies, HalfGoodBodiesAreRefusedWhole) {
  const std::string newAddress = R"("adr_00000000000000aa": {"name": "X", "address_line1": "1 Elm St"})";
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"/_tamsel/seed", R"({"state_address": {)" + newAddress + R"(}, "state_nope": {}})", 422},
      {"/_tamsel/seed", R"({"state_address": {)" + newAddress + R"(, "adr_00000000000000ab": 5}})", 422},
      {"/_tamsel/seed", R"({"state_address": {)" + newAddress + R"(, "": {"name": "Y"}}})", 422},
      {"/_tamsel/network", R"({"profile": {"id": "slow"}, "enabled": "yes"})", 422},
      {"/_tamsel/network", R"({"enabled": true, "profile": {"id": "slow", "endpoints": {"": {}}}})", 422},
      {"/_tamsel/network", R"({"enabled": true, "profile": {"id": "slow", "effects": {"x": "soon"}}})", 422},
      {"/_tamsel/clock", R"({"set": "2027-01-01T00:00:00Z", "advance_ms": 5})", 400},
      {"/_tamsel/clock", R"({"set": "2261-01-01T00:00:00.001Z"})", 422},
      {"/_tamsel/clock", R"({"set": "2261-01-01T00:00:00-00:01"})", 422},
      {"/_tamsel/clock", R"({"advance_ms": 8000000000000})", 422},
      {"/_tamsel/clock", R"({"advance_ms": -1})", 422},
      {"/_tamsel/scenario", R"({"name": "vek_mailroom\u0000"})", 404},
      {"/_tamsel/egress-retain", R"({"retain": 5, "retain": "x"})", 400},
      {"/_tamsel/ws-drop", R"({"id": 1, "id": null})", 400},
  };
  for (const Case& c : cases) {
    const Target* t = TargetAt(c.path);
    ASSERT_NE(t, nullptr) << c.path;
    const WorldView before = View();
    const Reply r = Post(*t, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    ExpectUnchanged(before, *t, c.path + " " + c.body);
  }
}

// Network profiles with the typos users make: each is refused whole, naming
// the member or key and where it stands, and the shaper keeps its profile,
// switch and source.
TEST_F(HostileBodies, NetworkProfilesWithTyposAreRefusedByName) {
  const Target* network = TargetAt("/_tamsel/network");
  ASSERT_NE(network, nullptr);
  ASSERT_EQ(Post(*network, R"({"profile": {"id": "before", "default": {"in": {"base_ms": 1}}}})").status, 200);
  const std::string shape = "body must be {enabled?: bool, profile?: {...}} — ";
  const std::string routes =
      " (routes: GET /addresses, POST /addresses, DELETE /addresses/{adr_id}, GET /addresses/{adr_id}, "
      "GET /postcards, POST /postcards, DELETE /postcards/{psc_id}, GET /postcards/{psc_id})";
  const struct {
    std::string profile;  // installed with "enabled": true
    std::string message;
  } cases[] = {
      {R"({"id": "t", "default": {"in": {"quantile_ms": {"p50": 100}}}})",
       shape + R"(profile.default.in: unknown member "quantile_ms" (want base_ms, jitter_ms, correlation, quantiles_ms))"},
      {R"({"id": "t", "defaults": {"in": {"base_ms": 100}}})",
       shape + R"(profile: unknown member "defaults" (want id, enabled_by_default, default, endpoints, effects))"},
      {R"({"id": "t", "endpoints": {"GET /addresses": {"headers": {"X-A": "b"}}}})",
       shape + R"(profile.endpoints["GET /addresses"]: unknown member "headers" (want in, out, reject))"},
      {R"({"id": "t", "default": {"reject": {"rate": 1, "status": 503, "reset": true}}})",
       shape + R"(profile.default.reject: unknown member "reset" (want rate, status, body, body_text, content_type))"},
      {R"({"id": "t", "effects": {"mail": {"base": 5}}})",
       shape + R"(profile.effects.mail: unknown member "base" (want base_ms, jitter_ms, correlation, quantiles_ms))"},
      {R"({"id": "t", "endpoints": {"GET /addresses/:id": {"in": {"base_ms": 100}}}})",
       R"(endpoints: unknown endpoint key "GET /addresses/:id")" + routes},
      {R"({"id": "t", "endpoints": {"GET /addresses": {}, "get /addresses": {"in": {"base_ms": 100}}}})",
       R"(endpoints: unknown endpoint key "get /addresses")" + routes},
      {R"({"id": "t", "endpoints": {"GET  /addresses": {}}})",
       R"(endpoints: unknown endpoint key "GET  /addresses")" + routes},
      {R"({"id": "t", "endpoints": {"GET /addresses/": {}}})",
       R"(endpoints: unknown endpoint key "GET /addresses/")" + routes},
      {R"({"id": "t", "endpoints": {"  ": {}}})", R"(endpoints: unknown endpoint key "  ")" + routes},
  };
  for (const auto& c : cases) {
    const WorldView before = View();
    const Reply r = Post(*network, R"({"enabled": true, "profile": )" + c.profile + "}");
    EXPECT_EQ(r.status, 422) << c.profile << ": " << r.body;
    EXPECT_EQ(r.JSON(), json::value(json::object{{"message", c.message}})) << c.profile;
    ExpectUnchanged(before, *network, c.profile);
  }

  // Route keys, the no-route key and any effect name are taken; member names
  // match without regard to case, as they always have.
  const Reply r = Post(*network, R"({"enabled": true, "profile": {"ID": "after", "endpoints": {
      "DELETE /postcards/{psc_id}": {"In": {"Base_MS": 1}}, " ": {"reject": {"rate": 0, "status": 503}}},
      "effects": {"anything at all": {"base_ms": 2}}}})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON().at("profile").at("id"), "after");
}

// The API reads a body it cannot parse as JSON as a form; forms of every
// hostile shape are answered with the route's first missing member.
TEST_F(HostileBodies, HostileFormsToTheAPIChangeNothing) {
  std::string manyFields;
  for (int i = 0; i < 20000; ++i) manyFields += "f" + std::to_string(i) + "=v&";
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"5,000 bracket levels", NestedFormName("to", 5001) + "=x"},
      {"5,000 bracket levels on the member", NestedFormName("address_line1", 5001) + "=x"},
      {"unclosed brackets", "to[a[b=x&address_line1[=y"},
      {"20,000 fields", manyFields},
      {"a field of 10 MB", "x=" + std::string(kTenMB, 'v')},
      {"a name of 10 MB", std::string(kTenMB, 'n') + "=v"},
      {"a bad escape", "to=%zz"},
      {"a semicolon", "to=1;front=2"},
      {"escaped NUL and invalid UTF-8", "to%00=%ff%fe&address_line1%00=%c0%80"},
  };
  for (const Target& t : Targets()) {
    if (!t.api) continue;
    for (const auto& [label, body] : forms) {
      const std::string what = t.path + " " + label;
      const WorldView before = View();
      const Reply r = Post(t, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
      EXPECT_EQ(r.status, 422) << what << ": " << r.body.substr(0, 200);
      ExpectUnchanged(before, t, what);
    }
  }
}

// --- limits at their edges ----------------------------------------------------

// An address that passes every check, as JSON members without the braces.
constexpr std::string_view kAddressMembers =
    R"("name": "Jo", "address_line1": "1 Main St", "address_city": "Portland", "address_state": "ME", )"
    R"("address_zip": "04101")";
constexpr std::string_view kAddressForm =
    "name=Jo&address_line1=1+Main+St&address_city=Portland&address_state=ME&address_zip=04101";

// JSON nesting counts every object and list, the body's own included: 512
// levels are read, 513 are not, whatever endpoint reads them.
TEST_F(HostileBodies, JSONNestingAtItsLimitIsReadAndOneDeeperIsNot) {
  // The body is one level, its member's object a second: the value under it
  // nests the rest.
  struct Case {
    std::string path;
    std::function<std::string(size_t)> body;  // a body nested this many levels
    int accepted;
    std::string refused;  // "status: message" of the level past the limit
  };
  const auto deep = [](size_t levels) { return NestedArrays(levels); };
  // The scenario comes first: applying it resets the world.
  const std::vector<Case> cases = {
      {"/_tamsel/scenario", [&](size_t n) { return R"({"name": "vek_mailroom", "x": )" + deep(n - 1) + "}"; }, 200,
       R"(400: scenario: expected {"name": text})"},
      {"/addresses",
       [&](size_t n) { return "{" + std::string(kAddressMembers) + R"(, "metadata": {"k": )" + deep(n - 2) + "}}"; },
       200, "422: address_line1 is required"},
      {"/postcards",
       [&](size_t n) {
         return R"({"to": "adr_0000000000001001", "front": "tmpl_f", "back": "tmpl_b", "use_type": "marketing", )"
                R"("metadata": {"k": )" +
                deep(n - 2) + "}}";
       },
       200, "422: to is required"},
      {"/_tamsel/seed",
       [&](size_t n) { return R"({"state_address": {"adr_0000000000001001": {"deep": )" + deep(n - 3) + "}}}"; }, 200,
       "422: seed rejected: 1 invalid entries"},
      {"/_tamsel/seed-rng", [&](size_t n) { return R"({"seed": 5, "x": )" + deep(n - 1) + "}"; }, 200,
       R"(400: seed-rng: expected {"seed": signed 64-bit integer})"},
      {"/_tamsel/egress-retain", [&](size_t n) { return R"({"retain": 50, "x": )" + deep(n - 1) + "}"; }, 200,
       R"(400: egress-retain: expected {"retain": integer})"},
      {"/_tamsel/clock", [&](size_t n) { return R"({"advance_ms": 1000, "x": )" + deep(n - 1) + "}"; }, 200,
       "400: clock: expected"},
      {"/_tamsel/network", [&](size_t n) { return R"({"enabled": false, "x": )" + deep(n - 1) + "}"; }, 200,
       "422: body must be {enabled?: bool, profile?: {...}} — nesting deeper than 512 levels"},
      // A ws-drop body takes no member but "id", so one read at the limit is
      // refused for its member, as one past it is for its depth.
      {"/_tamsel/ws-drop", [&](size_t n) { return R"({"x": )" + deep(n - 1) + "}"; }, 400,
       R"(400: ws-drop: expected {"id": integer} or {} for every connection)"},
  };
  std::map<std::string, json::value> made;
  for (const Case& c : cases) {
    const Target* t = TargetAt(c.path);
    ASSERT_NE(t, nullptr) << c.path;

    const WorldView before = View();
    const Reply refused = Post(*t, c.body(513));
    EXPECT_EQ((std::to_string(refused.status) + ": " + MessageOf(refused)).rfind(c.refused, 0), 0u)
        << c.path << ": " << refused.status << " " << MessageOf(refused);
    ExpectUnchanged(before, *t, c.path + " at 513 levels");

    ::testing::internal::CaptureStderr();
    const Reply accepted = Post(*t, c.body(512));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(accepted.status, c.accepted) << c.path << ": " << accepted.body.substr(0, 200);
    made[c.path] = accepted.JSON();
  }

  // The records made at the limit nest deeper than a body may, stored and
  // shown: they are written back whole and a reset clears them.
  ASSERT_TRUE(made["/postcards"].is_object());
  const Reply fetched = Call("GET", "/postcards/" + Text(made["/postcards"].at("id")));
  ASSERT_EQ(fetched.status, 200);
  EXPECT_NE(fetched.body.find(NestedArrays(510)), std::string::npos);
  const Reply listed = Call("GET", "/postcards?limit=100");
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(NestedArrays(510)), std::string::npos);
  const Reply inspected = Serve(*twin_, "GET", "/_tamsel/inspect?register=state_address&key=adr_0000000000001001");
  ASSERT_EQ(inspected.status, 200);
  EXPECT_NE(inspected.body.find(NestedArrays(509)), std::string::npos);
  ASSERT_EQ(Serve(*twin_, "POST", "/_tamsel/reset").status, 204);
  EXPECT_EQ(Serve(*twin_, "GET", "/_tamsel/inspect").body.find("[[[["), std::string::npos);
}

// Form names nest one level per segment: 512 segments are read, 513 make the
// body unreadable as a form. Wide forms have no bound of their own.
TEST_F(HostileBodies, FormsAtTheirEdges) {
  const Target& addresses = Targets().front();
  const std::vector<std::pair<std::string, std::string>> formType = {
      {"Content-Type", "application/x-www-form-urlencoded"}};

  const WorldView before = View();
  const Reply tooDeep = Post(addresses, std::string(kAddressForm) + "&" + NestedFormName("metadata", 513) + "=x",
                             formType);
  EXPECT_EQ(ErrorOf(tooDeep), "422 invalid: address_line1 is required");
  ExpectUnchanged(before, addresses, "a form name of 513 segments");

  // Metadata keeps texts only: the nested object reads as the empty text.
  const Reply deepest =
      Post(addresses, std::string(kAddressForm) + "&" + NestedFormName("metadata", 512) + "=x", formType);
  ASSERT_EQ(deepest.status, 200) << deepest.body.substr(0, 200);
  EXPECT_EQ(json::serialize(deepest.JSON().at("metadata")), R"({"a":""})");

  std::string many = std::string(kAddressForm);
  for (int i = 0; i < 10000; ++i) many += "&metadata[k" + std::to_string(i) + "]=" + std::to_string(i);
  const Reply wide = Post(addresses, many, formType);
  ASSERT_EQ(wide.status, 200) << wide.body.substr(0, 200);
  EXPECT_EQ(wide.JSON().at("metadata").as_object().size(), 10000u);
  EXPECT_EQ(wide.JSON().at("metadata").at("k9999"), "9999");

  const Reply huge = Post(addresses, std::string(kAddressForm) + "&metadata[note]=" + std::string(kTenMB, 'n'),
                          formType);
  ASSERT_EQ(huge.status, 200) << huge.body.substr(0, 200);
  EXPECT_EQ(Text(huge.JSON().at("metadata").at("note")).size(), kTenMB);
}

}  // namespace
}  // namespace vek
