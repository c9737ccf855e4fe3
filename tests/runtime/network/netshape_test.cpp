// The shaper: what assembly installs, how a network body changes the
// profile, the switch and the source or is refused, the profile's checks,
// encoding and digest, and the delay and reject draws.
#include "runtime/network/netshape.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "runtime/base/random.hpp"
#include "runtime/base/text.hpp"
#include "runtime/process/run.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeServer;

// Groups what a caller can read back from the shaper. Comparing all the fields at once catches a
// refusal that kept the profile but had already moved the switch or the source.
struct ShaperState {
  std::string profile;  // its id, or "<none>"
  bool enabled = false;
  std::string source;

  bool operator==(const ShaperState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ShaperState& s) {
  return os << "{" << s.profile << ", " << s.enabled << ", " << s.source << "}";
}

// The caller must hold the world through LockWorld() while this reads three values, or they might
// come from different moments.
ShaperState StateLocked(const Server& server) {
  auto profile = server.shaper().profile();
  return {profile ? profile->ID : "<none>", server.shaper().enabled(), server.shaper().source()};
}

TEST(NetShaper, AssemblyInstallsTheModelsProfile) {
  auto bare = MakeServer(TwinSpec{});
  {
    // The returned object is kept in a named local so that it lives to the end of the block, past
    // the read below.
    auto locked = bare->LockWorld();
    EXPECT_EQ(StateLocked(*bare), (ShaperState{"<none>", false, "none"}));
  }
  for (bool on : {false, true}) {
    TwinSpec spec;
    auto profile = std::make_shared<NetworkProfile>();
    profile->ID = "model";
    profile->EnabledByDefault = on;
    spec.Network = profile;
    auto server = MakeServer(spec);
    auto locked = server->LockWorld();
    EXPECT_EQ(StateLocked(*server), (ShaperState{"model", on, "model"}));
  }
}

TEST(NetShaper, NetworkBodiesChangeTheShaperOrAreRefused) {
  const std::string shape = "body must be {enabled?: bool, profile?: {...}} — ";
  struct Case {
    std::string body;
    std::string error;  // empty: accepted; otherwise the message's beginning
    ShaperState after;
  };
  // Each body is applied to a shaper holding profile "old", switched off.
  const ShaperState unchanged{"old", false, "first"};
  // A refusal is whole: where a body asks for enabled true along with a bad profile, the switch
  // stays off too. Member names match without regard to letter case, down to Base_Ms inside IN. A
  // number too small for a double, 1e-400, is accepted, while 1e400 is out of range. The key " "
  // passes although this server has no routes, whereas GET /a is refused.
  const std::vector<Case> cases = {
      {"nope", shape, unchanged},
      {"[]", shape + "the body must be an object, not an array", unchanged},
      {R"({"enabled": "yes"})", shape + "enabled must be a boolean, not a string", unchanged},
      {R"({"profile": {"endpoints": {"GET /a": {"in": {"base_ms": "x"}}}}})",
       shape + "profile.endpoints[\"GET /a\"].in.base_ms must be a number, not a string", unchanged},
      {R"({"profile": {"default": {"reject": {"status": 503.5}}}})",
       shape + "profile.default.reject.status must be an integer, not a number", unchanged},
      {"null", "network body must set enabled and/or profile", unchanged},
      {R"({"enabled": null, "profile": null, "other": 1})", "network body must set enabled and/or profile", unchanged},
      {R"({"enabled": true, "profile": {"id": "new", "default": {"in": {"base": 1}}}})",
       shape + R"(profile.default.in: unknown member "base" (want base_ms, jitter_ms, correlation, quantiles_ms))",
       unchanged},
      {R"({"enabled": true, "profile": {"id": "new", "endpoints": {"GET /a": {}}}})",
       R"(endpoints: unknown endpoint key "GET /a" (routes: none))", unchanged},
      {R"({"profile": {"id": "new", "endpoints": {" ": {}}}})", "", {"new", false, "second"}},
      // Client numbers: only one no double holds is refused; the largest are
      // taken (and drawn as the longest delay).
      {R"({"profile": {"id": "new", "default": {"in": {"base_ms": 1e400}}}})", shape + "number out of range",
       unchanged},
      {R"({"profile": {"id": "new", "default": {"in": {"base_ms": 1.7976931348623157e308,
           "jitter_ms": 18446744073709551615, "quantiles_ms": {"p50": 1e308, "p99": 1.7976931348623157e308}},
           "reject": {"rate": 1e-400, "status": 599}}}})",
       "", {"new", false, "second"}},
      {R"({"profile": {"ID": "new", "Default": {"IN": {"Base_Ms": 1}}}})", "", {"new", false, "second"}},
      {R"({"profile": {"id": "new"}})", "", {"new", false, "second"}},
      {R"({"Enabled": true})", "", {"old", true, "first"}},
      {R"({"enabled": true, "profile": {"id": "new"}})", "", {"new", true, "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto server = MakeServer(TwinSpec{});
    auto locked = server->LockWorld();
    ASSERT_TRUE(locked.setNetworkJSON(R"({"profile": {"id": "old"}})", "first").ok());
    Status err = locked.setNetworkJSON(c.body, "second");
    const std::string text = err.message();
    EXPECT_EQ(text.substr(0, c.error.size()), c.error);
    // The prefix check above passes for any message when no error is expected; this one demands
    // that acceptance and an empty message go together.
    EXPECT_EQ(text.empty(), c.error.empty()) << text;
    EXPECT_EQ(StateLocked(*server), c.after);
  }
}

TEST(NetShaper, EndpointKeysAreTheTwinsRouteKeys) {
  auto server = MakeServer(TwinSpec{});
  // Registered out of order, one in lower case and one twice, so the listing in the messages has
  // to sort, upper-case the method and drop the repeat to come out as GET /a, DELETE /a/{id}, GET
  // /a/{id}, POST /b.
  for (auto [method, templ] : {std::pair{"post", "/b"}, {"GET", "/a/{id}"}, {"GET", "/a"}, {"DELETE", "/a/{id}"},
                               {"GET", "/a"}}) {
    server->Handle(method, templ, [](Ctx&) {});
  }
  auto locked = server->LockWorld();
  // Listed as the route listing lists them: by template, then method.
  EXPECT_EQ(locked.setNetworkJSON(R"({"profile": {"endpoints": {"GET /a/:id": {}}}})", "control").message(),
            R"(endpoints: unknown endpoint key "GET /a/:id" (routes: GET /a, DELETE /a/{id}, GET /a/{id}, POST /b))");
  // The method is upper-cased for a registered route, not for a key in a profile: post /b does not
  // match POST /b.
  EXPECT_EQ(locked.setNetworkJSON(R"({"profile": {"endpoints": {"post /b": {}}}})", "control").message(),
            R"(endpoints: unknown endpoint key "post /b" (routes: GET /a, DELETE /a/{id}, GET /a/{id}, POST /b))");
  // An empty key is named as it always was, before any other.
  EXPECT_EQ(locked.setNetworkJSON(R"({"profile": {"endpoints": {"": {}, "nope": {}}}})", "control").message(),
            "endpoints: empty key");
  EXPECT_TRUE(
      locked.setNetworkJSON(R"({"profile": {"endpoints": {"POST /b": {}, "GET /a/{id}": {}, " ": {}}}})", "control")
          .ok());
}

TEST(NetShaper, ShapingCannotBeSwitchedOnWithoutAProfile) {
  auto server = MakeServer(TwinSpec{});
  auto locked = server->LockWorld();
  Status err = locked.setNetworkJSON(R"({"enabled": true})", "control");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "cannot enable shaping: no network profile installed");
  // The kind points at the server's state as the cause: the same body is accepted once a profile
  // is installed.
  EXPECT_EQ(err.kind(), ErrorKind::FailedPrecondition);
  EXPECT_FALSE(server->shaper().enabled());
  EXPECT_TRUE(locked.setNetworkJSON(R"({"enabled": false})", "control").ok());
}

TEST(NetShaper, DecodesEveryPartOfAProfile) {
  auto body = DecodeNetworkBody(R"({"profile": {
      "id": "p", "enabled_by_default": true,
      "default": {"in": {"base_ms": 100, "jitter_ms": 20, "correlation": 0.5}},
      "endpoints": {"GET /a": {"out": {"quantiles_ms": {"p50": 10, "p99": 90}},
                               "reject": {"rate": 1, "status": 503, "body": {"b": [1, 2]}, "content_type": "x"}},
                    "POST /b": null},
      "effects": {"mail": {"base_ms": 5}}}})");
  ASSERT_TRUE(body.ok()) << body.error().message();
  // enabled_by_default is part of the profile and has no effect on the body's own enabled, which
  // this body does not send.
  EXPECT_FALSE(body->enabled);
  ASSERT_NE(body->profile, nullptr);
  NetworkProfile want;
  want.ID = "p";
  want.EnabledByDefault = true;
  want.Default = EndpointShape{DelaySpec{100, 20, 0.5, {}}, std::nullopt, std::nullopt};
  // A null endpoint still makes an entry, one with an empty shape. Since an entry is used in place
  // of the default, this is not the same as leaving POST /b out.
  want.Endpoints = std::map<std::string, EndpointShape, std::less<>>{
      {"GET /a", EndpointShape{std::nullopt, DelaySpec{0, 0, 0, {{"p50", 10}, {"p99", 90}}},
                               RejectSpec{1, 503, R"({"b":[1,2]})", "", "x"}}},
      {"POST /b", EndpointShape{}},
  };
  want.Effects = {{"mail", DelaySpec{5, 0, 0, {}}}};
  EXPECT_TRUE(*body->profile == want);
}

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A delay spec from base and jitter, or from quantiles.
DelaySpec Delay(double base, double jitter = 0, double correlation = 0) {
  // The positions are base, jitter, correlation and quantiles; the empty map marks this as the
  // base and jitter form.
  return DelaySpec{base, jitter, correlation, {}};
}
DelaySpec Quantiles(std::map<std::string, double> q, double correlation = 0) {
  return DelaySpec{0, 0, correlation, std::move(q)};
}
RejectSpec Reject(double rate, int64_t status = 503) { return RejectSpec{rate, status, "", "", ""}; }

// Installs the profile in a shaper of its own.
struct Shaper {
  // Copies the profile, so later changes to p do not reach the shaper, and installs it without
  // calling validate(), which lets tests draw from values such as NaN. net is declared below but
  // is built before this body runs.
  explicit Shaper(const NetworkProfile& p) { net.install(std::make_shared<const NetworkProfile>(p), "test"); }
  NetShaper net;
};

TEST(ProfileValidate, ReportsTheFirstFaultWithItsPlace) {
  struct Case {
    std::string name;
    std::function<void(NetworkProfile&)> change;
    std::string error;  // empty: accepted
  };
  auto endpoint = [](EndpointShape shape) {
    // shape is captured by value because the inner lambda runs later, from the table, when the
    // argument is gone.
    return [shape](NetworkProfile& p) { (*p.Endpoints)["GET /a"] = shape; };
  };
  auto defaultIn = [](DelaySpec d) {
    return [d](NetworkProfile& p) { p.Default = EndpointShape{d, std::nullopt, std::nullopt}; };
  };
  auto defaultReject = [](RejectSpec r) {
    return [r](NetworkProfile& p) { p.Default = EndpointShape{std::nullopt, std::nullopt, r}; };
  };
  auto body = [](std::string body, std::string text) {
    // Rate and status are valid here, so a reported fault can come from the body fields alone.
    RejectSpec r = Reject(0.5);
    r.Body = std::move(body);
    r.BodyText = std::move(text);
    return r;
  };
  auto contentType = [](std::string type) {
    RejectSpec r = Reject(1, 503);
    r.ContentType = std::move(type);
    return r;
  };
  // Ranges are tried around their ends: correlation 0.99 passes and 1 fails, rates 0 and 1 pass,
  // statuses 100 and 599 pass while 99 and 600 fail. validate() is given no routes, so GET /a is
  // accepted here; keys are compared with the routes when a body is set on a server.
  const std::vector<Case> cases = {
      {"empty profile", [](NetworkProfile&) {}, ""},
      {"empty key, checked before any shape",
       [](NetworkProfile& p) {
         (*p.Endpoints)[""] = EndpointShape{};
         // A second fault on purpose: were the shapes checked first, the message would speak of
         // default.in.
         p.Default = EndpointShape{Delay(-1), std::nullopt, std::nullopt};
       },
       "endpoints: empty key"},
      {"negative base", defaultIn(Delay(-1)), "default.in: base_ms/jitter_ms must be >= 0"},
      {"negative jitter on out",
       [](NetworkProfile& p) { p.Default = EndpointShape{std::nullopt, Delay(0, -0.5), std::nullopt}; },
       "default.out: base_ms/jitter_ms must be >= 0"},
      {"correlation 1", endpoint({Delay(1, 0, 1), std::nullopt, std::nullopt}),
       "GET /a.in: correlation must be in [0,1)"},
      {"negative correlation", defaultIn(Delay(1, 0, -0.1)), "default.in: correlation must be in [0,1)"},
      {"correlation 0.99", defaultIn(Delay(1, 0, 0.99)), ""},
      {"quantiles without p50", defaultIn(Quantiles({{"p90", 300}})), "default.in: quantiles_ms requires p50"},
      {"quantile in capitals", defaultIn(Quantiles({{"p50", 1}, {"P50", 2}})),
       "default.in: unknown quantile \"P50\" (want p50/p90/p99)"},
      {"negative quantile", endpoint({std::nullopt, Quantiles({{"p50", 1}, {"p99", -1}}), std::nullopt}),
       "GET /a.out: quantile p99 must be >= 0"},
      {"all three quantiles", defaultIn(Quantiles({{"p50", 1}, {"p90", 2}, {"p99", 3}})), ""},
      {"rate below 0", defaultReject(Reject(-0.1)), "default.reject: rate must be in [0,1]"},
      {"rate above 1", endpoint({std::nullopt, std::nullopt, Reject(1.5)}), "GET /a.reject: rate must be in [0,1]"},
      {"rates 0 and 1",
       [](NetworkProfile& p) {
         p.Default = EndpointShape{std::nullopt, std::nullopt, Reject(0)};
         (*p.Endpoints)["GET /a"] = EndpointShape{std::nullopt, std::nullopt, Reject(1)};
       },
       ""},
      {"status 99", defaultReject(Reject(1, 99)), "default.reject: status must be a valid HTTP status"},
      {"status 600", defaultReject(Reject(1, 600)), "default.reject: status must be a valid HTTP status"},
      {"statuses 100 and 599",
       [](NetworkProfile& p) {
         p.Default = EndpointShape{std::nullopt, std::nullopt, Reject(1, 100)};
         (*p.Endpoints)["GET /a"] = EndpointShape{std::nullopt, std::nullopt, Reject(1, 599)};
       },
       ""},
      {"body not JSON", defaultReject(body("{nope", "")), "default.reject: body must be valid JSON"},
      {"body and body_text", defaultReject(body("{}", "down")), "default.reject: body and body_text are exclusive"},
      {"content type with CR LF", defaultReject(contentType("text/plain\r\nX-Smuggled: yes")),
       "default.reject: content_type must hold no control characters"},
      {"content type with NUL", endpoint({std::nullopt, std::nullopt, contentType(std::string("a\0b", 3))}),
       "GET /a.reject: content_type must hold no control characters"},
      {"content type with a tab", defaultReject(contentType("text/plain;\tq=1")),
       "default.reject: content_type must hold no control characters"},
      {"content type with DEL", defaultReject(contentType("text/plain\x7f")),
       "default.reject: content_type must hold no control characters"},
      {"content type with parameters and UTF-8", defaultReject(contentType("text/plain; charset=utf-8; x=\"é\"")), ""},
      {"effect", [](NetworkProfile& p) { p.Effects["mail"] = Delay(-3); },
       "effects.mail: base_ms/jitter_ms must be >= 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkProfile p;
    // Cases assign through *p.Endpoints, and dereferencing an empty optional is undefined, so the
    // map has to exist before change runs.
    p.Endpoints.emplace();
    c.change(p);
    Status err = p.validate();
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(ProfileValidate, ARefusedProfileChangesNothing) {
  auto server = MakeServer(TwinSpec{});
  auto locked = server->LockWorld();
  ASSERT_TRUE(locked.setNetworkJSON(R"({"profile": {"id": "old"}})", "first").ok());
  const std::string digest = server->shaper().digest();
  // The body decodes well and asks for enabled true; correlation 1 then fails the range check, and
  // by that point neither the switch nor the source may have moved.
  Status err = locked.setNetworkJSON(
      R"({"enabled": true, "profile": {"id": "new", "default": {"in": {"correlation": 1}}}})", "second");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "default.in: correlation must be in [0,1)");
  EXPECT_EQ(StateLocked(*server), (ShaperState{"old", false, "first"}));
  EXPECT_EQ(server->shaper().digest(), digest);
}

TEST(ProfileValidate, ABadBootNetworkStopsTheBoot) {
  auto server = MakeServer(TwinSpec{}, {{"TAMSEL_NETWORK", R"({"profile": {"default": {"reject": {"rate": 2}}}})"}});
  Status err = tamsel::Boot(*server, {});
  ASSERT_FALSE(err.ok());
  // The message names the setting, quotes its full text and ends with the same fault text that
  // validate() gives.
  EXPECT_EQ(err.message(), "tamsel: TAMSEL_NETWORK " + Quote(R"({"profile": {"default": {"reject": {"rate": 2}}}})") +
                                ": default.reject: rate must be in [0,1]");
  auto locked = server->LockWorld();
  EXPECT_EQ(StateLocked(*server), (ShaperState{"<none>", false, "none"}));
}

TEST(ProfileEncoding, FollowsFieldOrderOmissionsAndNumberRules) {
  NetworkProfile empty;
  // id and endpoints are written even when unset, the latter as null; the other members are left
  // out.
  EXPECT_EQ(EncodeProfileJSON(empty), R"({"id":"","endpoints":null})");

  NetworkProfile p;
  p.ID = "x<y>&";
  p.EnabledByDefault = true;
  p.Default = EndpointShape{Delay(100, 20, 0.5), std::nullopt, std::nullopt};
  RejectSpec down = Reject(1, 503);
  down.Body = "{ \"error\" : \"a<b\",\n \"n\": 1.50 }";
  // Rate 0 must still be written, unlike a delay's zero fields, which are omitted: fax below
  // becomes {}.
  RejectSpec slow = Reject(0, 429);
  slow.BodyText = "slow & down";
  slow.ContentType = "text/x";
  // Insertion order does not matter, since std::map holds its keys sorted: DELETE /c is encoded
  // first, and p99, given first, comes last among the quantiles.
  p.Endpoints = std::map<std::string, EndpointShape, std::less<>>{
      {"POST /b", EndpointShape{std::nullopt, std::nullopt, down}},
      {"GET /a", EndpointShape{std::nullopt, Quantiles({{"p99", 1e21}, {"p50", 0.000001}, {"p90", 1e-7}}), slow}},
      {"DELETE /c", EndpointShape{}},
  };
  p.Effects = {{"mail", Delay(5)}, {"fax", Delay(0)}};
  EXPECT_EQ(EncodeProfileJSON(p),
            R"({"id":"x\u003cy\u003e\u0026","enabled_by_default":true,)"
            R"("default":{"in":{"base_ms":100,"jitter_ms":20,"correlation":0.5}},)"
            R"("endpoints":{"DELETE /c":{},)"
            R"("GET /a":{"out":{"quantiles_ms":{"p50":0.000001,"p90":1e-7,"p99":1e+21}},)"
            R"("reject":{"rate":0,"status":429,"body_text":"slow \u0026 down","content_type":"text/x"}},)"
            R"("POST /b":{"reject":{"rate":1,"status":503,"body":{"error":"a\u003cb","n":1.50}}}},)"
            R"("effects":{"fax":{},"mail":{"base_ms":5}}})");
}

TEST(ProfileDigest, IsTheSHA256OfTheEncodingStableAndSensitive) {
  NetShaper net;
  EXPECT_EQ(net.digest(), "");
  NetworkProfile p;
  p.ID = "p";
  net.install(std::make_shared<const NetworkProfile>(p), "test");
  // A literal digest ties the test to the exact encoding: a new member or a changed order in the
  // output of EncodeProfileJSON would fail here even if the comparisons below still held.
  EXPECT_EQ(net.digest(), "sha256:d6888cf56cc111fc179033fbb4d4a18446e5fc01782f0dca4d19bab6c891620f");

  p.Default = EndpointShape{Delay(100, 20), std::nullopt, Reject(0.25)};
  net.install(std::make_shared<const NetworkProfile>(p), "test");
  const std::string digest = net.digest();
  // The source is now again instead of test and the digest stays, so it covers the profile and not
  // where it came from.
  net.install(std::make_shared<const NetworkProfile>(p), "again");
  EXPECT_EQ(net.digest(), digest);
  // The installed profile is a separate copy made by make_shared, so this change counts from the
  // next install on.
  p.Default->Reject->Rate = 0.26;
  net.install(std::make_shared<const NetworkProfile>(p), "test");
  EXPECT_NE(net.digest(), digest);
  net.install(nullptr, "none");
  EXPECT_EQ(net.digest(), "");
}

TEST(IcdfMs, IsPiecewiseLinearThroughTheQuantiles) {
  struct Case {
    std::map<std::string, double> q;
    double u;
    double ms;
  };
  // The curve starts at p0 = 2 * 100 - 300, cut to 0. From there 0.25 is halfway to p50 (50), 0.7
  // halfway from 100 to 300 (200), 0.945 halfway from 300 to 1000 (650), and past 0.99 it stays at
  // 1000.
  const std::map<std::string, double> full = {{"p50", 100}, {"p90", 300}, {"p99", 1000}};
  const std::vector<Case> cases = {
      {full, 0, 0},       {full, 0.25, 50},         {full, 0.5, 100},
      {full, 0.7, 200},   {full, 0.945, 650},       {full, 0.995, 1000},
      {{{"p50", 100}, {"p90", 150}}, 0, 50},        // p0 = 2 * p50 - p90
      {{{"p50", 100}, {"p90", 150}}, 0.95, 150},    // no p99: p90 throughout
      {{{"p50", 100}}, 0, 100},                     {{{"p50", 100}}, 0.999, 100},
      {{{"p50", 100}, {"p90", 500}}, 0, 0},         // p0 stops at 0 ms, not -300
      {{{"p50", 100}, {"p90", 500}}, 0.25, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "u=" << c.u);
    EXPECT_NEAR(icdfMs(c.q, c.u), c.ms, 1e-9);
  }
}

// The next output of a stream seeded 7 and left as `rng` is: tells whether a
// draw took from it.
bool Untouched(Random rng) { return rng.Uint64() == Random(7).Uint64(); }

TEST(ShaperDraw, AnEndpointEntryIsUsedWhole) {
  NetworkProfile p;
  p.Default = EndpointShape{Delay(100), std::nullopt, std::nullopt};
  // The entry has a reject and no delays. Were entries merged with the default, GET /addresses
  // would get 100 ms.
  p.Endpoints = std::map<std::string, EndpointShape, std::less<>>{
      {"GET /addresses", EndpointShape{std::nullopt, std::nullopt, Reject(0)}},
  };
  Shaper s(p);
  Random rng(7);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.net.draw("GET /addresses", rng).in, nanoseconds(0));
  // Untouched gets a copy of the stream, so the check does not advance rng for the draws that
  // follow.
  EXPECT_TRUE(Untouched(rng));
  EXPECT_EQ(s.net.draw("POST /addresses", rng).in, milliseconds(100));
  // A request that matched no route has the key of a single space.
  EXPECT_EQ(s.net.draw(" ", rng).in, milliseconds(100));
  EXPECT_EQ(s.net.draw(" ", rng).out, nanoseconds(0));
}

TEST(ShaperDraw, NothingToDrawTakesNothingFromTheStream) {
  Random rng(7);
  NetShaper none;
  EXPECT_EQ(none.draw("GET /a", rng).in, nanoseconds(0));
  EXPECT_EQ(none.drawReject("GET /a", rng), nullptr);

  NetworkProfile p;
  // Zero base and jitter count as nothing to draw even with a correlation set. Taking a number
  // here anyway would shift whatever is drawn from the same stream later.
  p.Default = EndpointShape{Delay(0, 0, 0.5), Delay(0), std::nullopt};
  Shaper s(p);
  const NetShaper::Delays d = s.net.draw("GET /a", rng);
  EXPECT_EQ(d.in, nanoseconds(0));
  EXPECT_EQ(d.out, nanoseconds(0));
  EXPECT_EQ(s.net.drawReject("GET /a", rng), nullptr);
  EXPECT_TRUE(Untouched(rng));
}

TEST(ShaperDraw, DelaysStayWithinTheirSpec) {
  struct Case {
    std::string name;
    DelaySpec spec;
    nanoseconds lo, hi;
  };
  // The range for p50 and p90 starts at p0 = 2 * 100 - 150 = 50 ms. With base 10 and jitter 50 the
  // raw range is -40 to 60 ms, and the negative part is cut to 0.
  const std::vector<Case> cases = {
      {"base and jitter", Delay(100, 20), milliseconds(80), milliseconds(120)},
      {"p50 alone", Quantiles({{"p50", 100}}), milliseconds(100), milliseconds(100)},
      {"p50 and p90", Quantiles({{"p50", 100}, {"p90", 150}}), milliseconds(50), milliseconds(150)},
      {"jitter larger than the base", Delay(10, 50), nanoseconds(0), milliseconds(60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkProfile p;
    p.Default = EndpointShape{c.spec, std::nullopt, std::nullopt};
    Shaper s(p);
    Random rng(7);
    nanoseconds lo = nanoseconds::max(), hi = nanoseconds::min();
    for (int i = 0; i < 2000; ++i) {
      const nanoseconds d = s.net.draw("GET /a", rng).in;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, c.lo);
    EXPECT_LE(hi, c.hi);
    // The draws spread over the range: within 2% of either end.
    EXPECT_LE(lo - c.lo, (c.hi - c.lo) / 50);
    // For base and jitter the range is 40 ms, so either end may be missed by at most 0.8 ms. p50
    // alone has a range of 0, which forces all its draws to be equal.
    EXPECT_LE(c.hi - hi, (c.hi - c.lo) / 50);
  }
}

TEST(ShaperDraw, CorrelationCarriesThePreviousDrawAndRestartsOnInstall) {
  NetworkProfile p;
  p.Default = EndpointShape{Delay(100, 20, 0.5), Quantiles({{"p50", 100}, {"p90", 300}}, 0.75), std::nullopt};
  Shaper s(p);
  Random rng(7);
  Random ref(7);
  // Each smoothed value keeps the fraction c of the previous one, starting
  // from 0, per endpoint and direction.
  double x = 0, u = 0;
  for (int i = 0; i < 20; ++i) {
    // The in delay draws before out, one number each from a single stream, so ref must be read in
    // the same order. A first number of 0.75 gives x = 0.5 * 0.5 = 0.25 and a delay of 0.25 * 20 +
    // 100 = 105 ms.
    x = (2 * ref.Float64() - 1) * 0.5 + x * 0.5;
    // The quantile form smooths u, the position on the curve, rather than the delay itself; with
    // correlation 0.75 a new number counts for a quarter.
    u = ref.Float64() * 0.25 + u * 0.75;
    const NetShaper::Delays d = s.net.draw("GET /a", rng);
    // Milliseconds become nanoseconds by 1e6 and the fraction is cut off, not rounded. The match
    // is exact, so even a reordered calculation in the shaper could fail by one.
    EXPECT_EQ(d.in.count(), static_cast<int64_t>((x * 20 + 100) * 1e6)) << i;
    EXPECT_EQ(d.out.count(), static_cast<int64_t>(icdfMs(p.Default->Out->QuantilesMs, u) * 1e6)) << i;
  }
  // Another endpoint has its own state, which starts from 0.
  Random other(99);
  Random otherRef(99);
  // The new number is halved and nothing is added to it; state shared with GET /a would bring in
  // half of that endpoint's last value.
  EXPECT_EQ(s.net.draw("GET /b", other).in.count(),
            static_cast<int64_t>(((2 * otherRef.Float64() - 1) * 0.5 * 20 + 100) * 1e6));
  // An install forgets every state: the same stream gives the first draw again.
  s.net.install(std::make_shared<const NetworkProfile>(p), "again");
  Random first(7), replay(7);
  Shaper fresh(p);
  // s has drawn for GET /a twenty times and fresh not once, so equal results mean that no smoothed
  // value lived through the install.
  EXPECT_EQ(s.net.draw("GET /a", replay).in, fresh.net.draw("GET /a", first).in);
}

TEST(ShaperDraw, RejectRatesZeroAndOne) {
  NetworkProfile p;
  p.Default = EndpointShape{std::nullopt, std::nullopt, Reject(1, 503)};
  p.Endpoints = std::map<std::string, EndpointShape, std::less<>>{
      {"GET /never", EndpointShape{std::nullopt, std::nullopt, Reject(0)}},
      {"GET /some", EndpointShape{std::nullopt, std::nullopt, Reject(0.25)}},
      // Its own entry has no reject, so the default's does not apply.
      {"GET /calm", EndpointShape{Delay(1), std::nullopt, std::nullopt}},
  };
  Shaper s(p);
  Random rng(7);
  int some = 0;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(s.net.drawReject("GET /never", rng), nullptr);
    EXPECT_EQ(s.net.drawReject("GET /calm", rng), nullptr);
    auto down = s.net.drawReject("GET /other", rng);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->Status, 503);
    some += s.net.drawReject("GET /some", rng) != nullptr;
  }
  // At rate 0.25 about 250 of 1000 are expected, with a standard deviation near 14, so the bounds
  // leave ample room and a failure points to a wrong rate rather than chance.
  EXPECT_GT(some, 150);
  EXPECT_LT(some, 350);
}

TEST(ShaperDraw, NoProfileValueHoldsARequestBeyondTheCap) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double big = std::numeric_limits<double>::max();
  struct Case {
    std::string name;
    DelaySpec spec;
    nanoseconds want;
  };
  // These profiles skip validate(), so the draw itself has to hold the cap. A base of 1e15 ms is
  // 1e21 ns, beyond a 64-bit count, and converting such a double to an integer is undefined: the
  // limit must apply before the conversion. NaN needs its own handling, since ordered comparisons
  // with it are false.
  const std::vector<Case> cases = {
      {"a huge base", Delay(1e15), kMaxShapedDelay},
      {"an infinite base", Delay(inf), kMaxShapedDelay},
      {"a huge quantile", Quantiles({{"p50", 1e300}}), kMaxShapedDelay},
      {"the largest quantile", Quantiles({{"p50", big}}), kMaxShapedDelay},
      {"quantiles past half the largest", Quantiles({{"p50", 1e308}, {"p90", 1.5e308}}), kMaxShapedDelay},
      {"the largest base and jitter", Delay(big, big), kMaxShapedDelay},
      {"the largest whole number JSON carries", Delay(18446744073709551615.0), kMaxShapedDelay},
      {"a base that is not a number", Delay(nan), nanoseconds(0)},
      {"a correlation that is not a number", Delay(100, 0, nan), milliseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkProfile p;
    p.Default = EndpointShape{c.spec, std::nullopt, std::nullopt};
    Shaper s(p);
    Random rng(7);
    // Enough draws to land on every segment of a distribution.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(s.net.draw("GET /a", rng).in, c.want) << "draw " << i;
  }
}

// Quantiles near the largest double: the line below p50 is the one the
// quantiles give, not lost to an overflow of 2 * p50.
TEST(IcdfMs, HugeQuantilesKeepTheirLine) {
  const double big = std::numeric_limits<double>::max();
  // p50 alone gives a flat line, also at the largest double, where 2 * p50 would be infinite.
  EXPECT_EQ(icdfMs({{"p50", big}}, 0), big);
  EXPECT_EQ(icdfMs({{"p50", big}}, 0.3), big);
  // p0 is 1e308 - (1.5e308 - 1e308) = 0.5e308, which a double holds, though 2e308 on the way would
  // not fit. Halfway to p50 then gives 0.75e308.
  EXPECT_DOUBLE_EQ(icdfMs({{"p50", 1e308}, {"p90", 1.5e308}}, 0), 0.5e308);
  EXPECT_DOUBLE_EQ(icdfMs({{"p50", 1e308}, {"p90", 1.5e308}}, 0.25), 0.75e308);
  // Here p0 itself is twice the largest double, so the result is infinite at 0.25 and still so at
  // exactly 0.5.
  EXPECT_EQ(icdfMs({{"p50", big}, {"p90", 0}}, 0.25), std::numeric_limits<double>::infinity());
  EXPECT_EQ(icdfMs({{"p50", big}, {"p90", 0}}, 0.5), std::numeric_limits<double>::infinity());
  // Above 0.5 the line runs between p50 and p90, both finite: 0.7 is halfway from the largest
  // double to 0.
  EXPECT_DOUBLE_EQ(icdfMs({{"p50", big}, {"p90", 0}}, 0.7), big * 0.5);
}

}  // namespace
}  // namespace tamsel
