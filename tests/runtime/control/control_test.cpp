// The control plane: method guard, unknown endpoints, routes, version, reset.
#include <gtest/gtest.h>

#include "runtime/base/build_info.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeServer;
using testing::Serve;

// Each row sends a method its endpoint does not take. The `allow` text of a row is checked twice,
// as the Allow header and as the end of the message, so the two must list the methods in the same
// order and spelling.
TEST(ControlPlane, MethodGuardRefusesWithAllow) {
  auto server = MakeServer(TwinSpec{});
  struct Case {
    std::string method, path, allow;
  };
  const Case cases[] = {
      {"GET", "/_tamsel/reset", "POST"},
      {"DELETE", "/_tamsel/network", "GET, POST"},
      {"post", "/_tamsel/reset", "POST"},  // methods compare exactly
      {"GET", "/_tamsel/seed-rng", "POST"},
  };
  for (const auto& c : cases) {
    auto reply = Serve(*server, c.method, c.path);
    EXPECT_EQ(reply.status, 405) << c.method << " " << c.path;
    EXPECT_EQ(reply.headers.Get("Allow"), c.allow);
    EXPECT_EQ(reply.JSON().at("message").as_string(),
              c.method + " " + c.path + " is not allowed — this endpoint takes " + c.allow);
  }
  // A refused reset changes nothing: no control event.
  EXPECT_TRUE(server->activity().Events().empty());
  // Refused requests still count. The key is the method, then "control:" and the path, and just
  // one row sends GET to the reset endpoint, hence 1.
  EXPECT_EQ(server->counters().routeCounts()["GET control:/_tamsel/reset"], 1u);
}

// Endpoint paths match in full and by case: a trailing slash, a capital letter or the bare prefix
// each give 404, and the message repeats the path as sent.
TEST(ControlPlane, UnknownEndpointsAreExact) {
  auto server = MakeServer(TwinSpec{});
  for (std::string path : {"/_tamsel/nothing", "/_tamsel/routes/", "/_tamsel/Routes", "/_tamsel/"}) {
    auto reply = Serve(*server, "GET", path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "{\"message\":\"unknown control endpoint " + path + "\"}\n");
  }
  // The whole map is compared. Four different paths share the one "(unknown)" key, so unknown
  // paths add no keys of their own.
  EXPECT_EQ(server->counters().routeCounts(),
            (std::map<std::string, uint64_t>{{"GET control:(unknown)", 4}}));
}

// Entries sort by template, then by method. POST /things is registered first yet comes after GET
// /things, and the alias takes its place by its own template.
TEST(ControlPlane, RoutesListsEntriesSortedWithAliases) {
  TwinSpec spec;
  // The alias needs no handler of its own. It answers POST on the fetch path through GET on
  // "/things/{id}", and the report shows those as `target_method` and `target`.
  spec.Aliases = {{"POST", "/things/{id}/fetch", "/things/{id}", "GET"}};
  auto server = MakeServer(spec);
  auto noop = [](Ctx&) {};
  server->Handle("POST", "/things", noop);
  server->Handle("GET", "/things/{id}", noop);
  server->Handle("GET", "/things", noop);
  auto reply = Serve(*server, "GET", "/_tamsel/routes");
  EXPECT_EQ(reply.status, 200);
  // This compares bytes, so the order of members and the closing newline are part of what is fixed
  // here.
  EXPECT_EQ(reply.body,
            R"({"routes":[{"method":"GET","template":"/things"},{"method":"POST","template":"/things"},)"
            R"({"method":"GET","template":"/things/{id}"},)"
            R"({"method":"POST","target":"/things/{id}","target_method":"GET","template":"/things/{id}/fetch"}]})"
            "\n");
}

TEST(ControlPlane, VersionReportWithNoEnvironment) {
  TwinSpec spec;
  spec.ModelHash = "sha256:abc";
  spec.Auth.Scheme = "basic";
  auto server = MakeServer(spec);
  // Any method is accepted.
  auto reply = Serve(*server, "POST", "/_tamsel/version");
  ASSERT_EQ(reply.status, 200);
  // The object is compared whole, so a field added to the report must be added here too. Unset
  // lists are null, not empty arrays, while `credential_required` is a count and so is 0.
  json::object expected = {
      {"api_base_paths", nullptr},
      {"auth_scheme", "basic"},
      {"body_accepted", nullptr},
      {"body_ct_selects", false},
      {"commit", kBuildCommit},
      {"compat_auth", false},
      {"compat_body_encoding", false},
      {"contract", 9},
      {"credential_required", 0},
      {"egress_retain", 100000},
      {"env", nullptr},
      {"initial_clock", "2026-01-01T00:00:00Z"},
      {"model_hash", "sha256:abc"},
      {"network", json::object{{"enabled", false}, {"endpoints", 0}, {"profile_digest", ""}}},
      {"preserve_service_urls", false},
      {"product", "twin"},
      {"service_hosts", nullptr},
      {"version", "dev"},
      {"world", ""},
  };
  EXPECT_EQ(reply.JSON(), json::value(expected));
}

TEST(ControlPlane, VersionReportShowsSettings) {
  TwinSpec spec;
  spec.APIBasePaths = {"/v1"};
  spec.ServiceHosts = {"api.example.test"};
  // The report counts distinct entries: "GET /a" appears twice, so three entries give 2.
  spec.CredentialRequired = {"GET /a", "POST /a", "GET /a"};
  spec.Env = {{"MODEL_SETTING", "on"}};
  // TAMSEL_PRESERVE_SERVICE_URLS shows up only as a boolean, not in the `env` list. A retain
  // setting of "0" is a real value: it replaces the default of 100000 and stays in the list.
  auto server = MakeServer(spec, {{"TAMSEL_SEED", "x"}, {"TAMSEL_NETWORK", "y"}, {"TAMSEL_EVENTS", ""},
                                  {"TAMSEL_EGRESS_RETAIN", "0"}, {"TAMSEL_PRESERVE_SERVICE_URLS", "1"}});
  auto v = Serve(*server, "GET", "/_tamsel/version").JSON();
  EXPECT_EQ(v.at("api_base_paths"), json::array({"/v1"}));
  EXPECT_EQ(v.at("service_hosts"), json::array({"api.example.test"}));
  EXPECT_EQ(v.at("credential_required"), 2);
  EXPECT_EQ(v.at("egress_retain"), 0);
  EXPECT_EQ(v.at("preserve_service_urls"), true);
  // The model's settings first, then the runtime's in a fixed order; empty
  // values are left out.
  EXPECT_EQ(v.at("env"), *ParseJSON(R"([{"name":"MODEL_SETTING","value":"on"},)"
                                     R"({"name":"TAMSEL_NETWORK","value":"y"},)"
                                     R"({"name":"TAMSEL_EGRESS_RETAIN","value":"0"},)"
                                     R"({"name":"TAMSEL_SEED","value":"x"}])"));
}

TEST(ControlPlane, ResetAnswers204AndRecordsControlEvent) {
  auto server = MakeServer(TwinSpec{});
  // The handler reads the clock, and its request leaves an event, so the reset has both a used
  // clock and a filled log to put back.
  server->Handle("GET", "/tick", [](Ctx& c) { c.Now(); });
  Serve(*server, "GET", "/tick");
  auto reply = Serve(*server, "POST", "/_tamsel/reset", "", {{"X-Tamsel-Actor", "ops"}});
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  auto events = server->activity().Events();
  // The event of the tick request is gone and the reset's own is there, so the reset records
  // itself after it clears the log.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data.at("op"), "reset");
  // The clock is back at its start.
  EXPECT_EQ(events[0].At, "2026-01-01T00:00:00Z");
  EXPECT_EQ(server->counters().routeCounts()["POST control:/_tamsel/reset"], 1u);
}

}  // namespace
}  // namespace tamsel
