// The refusal of control-plane requests made by pages of other sites.
#include <gtest/gtest.h>

#include "runtime/control/cross_site.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeRequest;
using testing::MakeServer;
using testing::Serve;

// Either header is enough to mark a request as cross-site, and with neither it passes, as for
// clients that are not browsers. A matching Origin does not outweigh a Sec-Fetch-Site of
// "cross-site", as the last row shows.
TEST(CrossSite, DecidesFromFetchSiteAndOrigin) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool cross;
  };
  const Case cases[] = {
      {{}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "Cross-Site"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Origin", "http://localhost:8080"}}, false},
      {{{"Origin", "http://LOCALHOST:8080"}}, false},
      {{{"Origin", "http://evil.example"}}, true},
      {{{"Origin", "http://localhost:3000"}}, true},
      {{{"Origin", "http://localhost"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("POST", "/_tamsel/reset", "", c.headers);
    EXPECT_EQ(IsCrossSiteRequest(req), c.cross) << (c.headers.empty() ? "" : c.headers[0].second);
  }
  // Default ports match an Origin without one.
  Request req = MakeRequest("GET", "/_tamsel/version", "", {{"Origin", "http://twin.test"}});
  req.host = "twin.test:80";
  EXPECT_FALSE(IsCrossSiteRequest(req));
}

TEST(CrossSite, RefusedEverywhereUnderTheControlPrefixAndNothingChanges) {
  auto server = MakeServer(TwinSpec{});
  server->Handle("POST", "/things", [](Ctx& c) { c.JSON(201, json::object{}); });
  // The last path names no endpoint, yet it gets 403 and not 404: the refusal comes before the
  // endpoint is looked up.
  for (std::string path : {"/_tamsel/reset", "/_tamsel/events", "/_tamsel/ui", "/_tamsel/nothing"}) {
    auto reply = Serve(*server, "POST", path, "", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(reply.body, "{\"message\":\"cross-site request to the control plane refused\"}\n");
  }
  EXPECT_TRUE(server->activity().Events().empty());
  // A refused request is counted under its endpoint's usual key, though it leaves no event.
  EXPECT_EQ(server->counters().routeCounts()["POST control:/_tamsel/reset"], 1u);
  // The imitated API is not the control plane.
  EXPECT_EQ(Serve(*server, "POST", "/things", "", {{"Origin", "http://evil.example"}}).status, 201);
}

TEST(ControlHost, AllowsAddressLiteralsLocalhostAndListedNames) {
  // Parsing trims spaces, lowers case and drops empty pieces, so the stray commas add no empty
  // name that an empty host could match.
  const std::vector<std::string> listed = ParseAllowedHosts(" twin , Mail-Twin.internal,, ");
  EXPECT_EQ(listed, (std::vector<std::string>{"twin", "mail-twin.internal"}));
  // Address literals pass whatever the address, since no name lookup is involved that could be
  // pointed elsewhere. Names pass only as localhost, as a name under ".localhost" with something
  // before the dot, or as a listed name in full. So "rebindlocalhost", "localhost.rebind.test" and
  // "127.0.0.1.rebind.test" fail, as does the hexadecimal "0x7f.0.0.1". Malformed text such as two
  // ports or an open bracket is refused, not repaired.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8080", true},
      {"127.0.0.1", true},
      {"10.1.2.3:80", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"[fe80::1]:9", true},
      {"localhost:8080", true},
      {"LocalHost", true},
      {"api.localhost:3000", true},
      {"a.b.localhost", true},
      {"twin:8080", true},
      {"MAIL-TWIN.internal", true},
      {"rebind.test:8080", false},
      {"rebind.test", false},
      {"localhost.rebind.test", false},
      {"rebindlocalhost", false},
      {".localhost", false},
      {"twin.other:8080", false},
      {"127.0.0.1.rebind.test", false},
      {"0x7f.0.0.1", false},
      {"", false},
      {":8080", false},
      {"user@localhost:8080", false},
      {"localhost:80:80", false},
      {"[::1", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(IsAllowedControlHost(host, listed), allowed) << host;
  // The same name passes above only because it is listed.
  EXPECT_FALSE(IsAllowedControlHost("twin", {}));
  // Case and IPv6 brackets are kept, so a caller that compares names must fold case itself. Text
  // with several colons and no brackets has no clear port and comes back whole.
  EXPECT_EQ(HostWithoutPort("Rebind.Test:8080"), "Rebind.Test");
  EXPECT_EQ(HostWithoutPort("[::1]:8080"), "[::1]");
  EXPECT_EQ(HostWithoutPort("a:b:c"), "a:b:c");
}

// A page whose host name was made to resolve to this machine is same-origin
// with the twin: no Origin on a GET, no Sec-Fetch-* over plain http. Its
// Host header is refused everywhere under the control prefix.
TEST(ControlHost, RebindingHostIsRefusedAndNothingChanges) {
  auto server = MakeServer(TwinSpec{});
  server->Handle("GET", "/things", [](Ctx& c) { c.JSON(200, json::object{}); });
  // The message names the host without its port, the form an entry in TAMSEL_ALLOWED_HOSTS takes:
  // "rebind.test:8080" is shown as "rebind.test".
  const std::string message =
      "{\"message\":\"host \\\"rebind.test\\\" is not allowed to reach the control plane; add it to "
      "TAMSEL_ALLOWED_HOSTS\"}\n";
  struct Case {
    const char* method;
    const char* path;
  };
  for (const Case& c : {Case{"GET", "/_tamsel/inspect"}, Case{"POST", "/_tamsel/reset"}, Case{"GET", "/_tamsel/events"},
                        Case{"GET", "/_tamsel/ui"}, Case{"GET", "/_tamsel/nothing"}}) {
    // The Accept header matters for the events path, where a GET would otherwise open a stream.
    // The JSON content type checked below shows that the refusal comes first. There is no Origin
    // here, so the host alone decides.
    Request req = MakeRequest(c.method, c.path, "", {{"Accept", "text/event-stream"}});
    req.host = "rebind.test:8080";
    auto reply = Serve(*server, std::move(req));
    EXPECT_EQ(reply.status, 403) << c.path;
    EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json") << c.path;
    EXPECT_EQ(reply.body, message) << c.path;
  }
  EXPECT_TRUE(server->activity().Events().empty());
  EXPECT_EQ(server->counters().routeCounts()["GET control:/_tamsel/inspect"], 1u);
  EXPECT_EQ(server->counters().routeCounts()["GET control:/_tamsel/events"], 1u);

  // The imitated API answers any host, as before.
  Request api = MakeRequest("GET", "/things");
  api.host = "rebind.test:8080";
  EXPECT_EQ(Serve(*server, std::move(api)).status, 200);
}

TEST(ControlHost, ListedNamesAndLoopbackAreServed) {
  // The entries carry no port, and each name is served on any port or none, and in any case, as
  // "twin:8080" and "TWIN" show.
  auto server = MakeServer(TwinSpec{}, {{"TAMSEL_ALLOWED_HOSTS", "twin,rebind.example"}});
  for (std::string host : {"twin:8080", "TWIN", "rebind.example", "localhost:8080", "127.0.0.1:8080", "[::1]:8080"}) {
    Request req = MakeRequest("GET", "/_tamsel/inspect");
    req.host = host;
    EXPECT_EQ(Serve(*server, std::move(req)).status, 200) << host;
  }
  // This host shares its first label with the listed "rebind.example", but a listed name opens
  // only itself.
  Request other = MakeRequest("GET", "/_tamsel/version");
  other.host = "rebind.test";
  auto reply = Serve(*server, std::move(other));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.JSON().at("message"),
            "host \"rebind.test\" is not allowed to reach the control plane; add it to TAMSEL_ALLOWED_HOSTS");
}

}  // namespace
}  // namespace tamsel
