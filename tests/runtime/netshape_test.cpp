// The shaper's state: what assembly installs, and how a network body changes
// the profile, the switch and the source, or is refused.
#include "runtime/netshape.hpp"

#include <gtest/gtest.h>

#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeServer;

// What a test can observe of the shaper, compared as one value, so a refused body is shown to have
// left the profile, the switch and the source alone together.
struct ShaperState {
  std::string profile;  // its id, or "<none>"
  bool enabled = false;
  std::string source;

  bool operator==(const ShaperState&) const = default;
};

// Lets a failed EXPECT_EQ print the three fields; the switch shows as 0 or 1.
std::ostream& operator<<(std::ostream& os, const ShaperState& s) {
  return os << "{" << s.profile << ", " << s.enabled << ", " << s.source << "}";
}

ShaperState StateLocked(const Server& server) {
  auto profile = server.shaper().profile();
  return {profile ? profile->ID : "<none>", server.shaper().enabled(), server.shaper().source()};
}

TEST(NetShaper, AssemblyInstallsTheModelsProfile) {
  auto bare = MakeServer(TwinSpec{});
  {
    std::lock_guard<std::mutex> lock(bare->worldLock());
    EXPECT_EQ(StateLocked(*bare), (ShaperState{"<none>", false, "none"}));
  }
  // Both settings are tried because the switch starts from the profile's EnabledByDefault; the
  // source reads model in either case.
  for (bool on : {false, true}) {
    TwinSpec spec;
    auto profile = std::make_shared<NetworkProfile>();
    profile->ID = "model";
    profile->EnabledByDefault = on;
    spec.Network = profile;
    auto server = MakeServer(spec);
    std::lock_guard<std::mutex> lock(server->worldLock());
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
  // Letter case in enabled is ignored and a null member counts as absent. The source changes with
  // the profile alone: switching on keeps first, while a new profile sets second and leaves the
  // switch off unless the body also turns it on.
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
      {R"({"profile": {"id": "new"}})", "", {"new", false, "second"}},
      {R"({"Enabled": true})", "", {"old", true, "first"}},
      {R"({"enabled": true, "profile": {"id": "new"}})", "", {"new", true, "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto server = MakeServer(TwinSpec{});
    std::lock_guard<std::mutex> lock(server->worldLock());
    // Here a Status that tests true is an error, so ASSERT_FALSE means the old profile went in.
    ASSERT_FALSE(server->setNetworkJSON(R"({"profile": {"id": "old"}})", "first"));
    Status err = server->setNetworkJSON(c.body, "second");
    const std::string text = err ? err->message() : "";
    EXPECT_EQ(text.substr(0, c.error.size()), c.error);
    // An empty expected error compares equal to the start of any message, so acceptance needs this
    // second check.
    EXPECT_EQ(text.empty(), c.error.empty()) << text;
    EXPECT_EQ(StateLocked(*server), c.after);
  }
}

TEST(NetShaper, ShapingCannotBeSwitchedOnWithoutAProfile) {
  auto server = MakeServer(TwinSpec{});
  std::lock_guard<std::mutex> lock(server->worldLock());
  Status err = server->setNetworkJSON(R"({"enabled": true})", "control");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "cannot enable shaping: no network profile installed");
  EXPECT_FALSE(server->shaper().enabled());
  // Switching off asks for no profile, so the same server accepts it.
  EXPECT_FALSE(server->setNetworkJSON(R"({"enabled": false})", "control"));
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
  // enabled_by_default belongs to the profile and does not fill in the body's own enabled, which
  // was not sent.
  EXPECT_FALSE(body->enabled);
  ASSERT_NE(body->profile, nullptr);
  NetworkProfile want;
  want.ID = "p";
  want.EnabledByDefault = true;
  want.Default = EndpointShape{DelaySpec{100, 20, 0.5, {}}, std::nullopt, std::nullopt};
  // The null entry for POST /b is kept as an empty shape, and the reject body is stored as compact
  // text, without the spaces it was sent with.
  want.Endpoints = std::map<std::string, EndpointShape>{
      {"GET /a", EndpointShape{std::nullopt, DelaySpec{0, 0, 0, {{"p50", 10}, {"p99", 90}}},
                               RejectSpec{1, 503, R"({"b":[1,2]})", "", "x"}}},
      {"POST /b", EndpointShape{}},
  };
  want.Effects = {{"mail", DelaySpec{5, 0, 0, {}}}};
  EXPECT_TRUE(*body->profile == want);
}

}  // namespace
}  // namespace tamsel
