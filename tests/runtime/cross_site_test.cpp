// The refusal of control-plane requests made by pages of other sites.
#include <gtest/gtest.h>

#include "runtime/cross_site.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeRequest;
using testing::MakeServer;
using testing::Serve;

// Each row puts its headers on a POST to a control path and states the expected verdict. Origin is
// compared on host and port without regard to case: localhost:8080 passes in either case, while
// port 3000, no port at all, or "null" counts as another site. In the last row a cross-site
// Sec-Fetch-Site wins over an Origin that would pass alone.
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
  // The 201 from this handler shows at the end that the same foreign Origin gets through outside
  // the prefix.
  server->Handle("POST", "/things", [](Ctx& c) { c.JSON(201, json::object{}); });
  for (std::string path : {"/_tamsel/reset", "/_tamsel/events", "/_tamsel/ui", "/_tamsel/nothing"}) {
    auto reply = Serve(*server, "POST", path, "", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(reply.status, 403) << path;
    EXPECT_EQ(reply.body, "{\"message\":\"cross-site request to the control plane refused\"}\n");
  }
  EXPECT_TRUE(server->activity().Events().empty());
  // A refusal leaves no event but is still counted, under the method, "control:" and the path.
  EXPECT_EQ(server->counters().routeCounts()["POST control:/_tamsel/reset"], 1u);
  // The imitated API is not the control plane.
  EXPECT_EQ(Serve(*server, "POST", "/things", "", {{"Origin", "http://evil.example"}}).status, 201);
}

TEST(BrowserView, AbsentFromThisBuild) {
  auto server = MakeServer(TwinSpec{});
  for (std::string path : {"/_tamsel/ui", "/_tamsel/ui/", "/_tamsel/uix"}) {
    auto reply = Serve(*server, "GET", path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "{\"message\":\"no browser view in this build\"}\n");
  }
  // All three paths, /_tamsel/uix included, are counted under the one key, hence 3.
  EXPECT_EQ(server->counters().routeCounts()["GET control:/_tamsel/ui"], 3u);
}

}  // namespace
}  // namespace tamsel
