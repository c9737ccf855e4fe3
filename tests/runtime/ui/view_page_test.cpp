// The browser view: one self-contained page, who may open it, and how.
#include <gtest/gtest.h>

#include "runtime/server.hpp"
#include "runtime/ui/view_page.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeRequest;
using testing::MakeServer;
using testing::Serve;

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ViewPage, IsOneSelfContainedPage) {
  const std::string& page = ViewPage();
  EXPECT_LT(page.size(), 100u * 1024);
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  // Style and script are inline, once each, and nothing is left of their
  // markers; the script cannot end early.
  EXPECT_EQ(page.find("<!-- view."), std::string::npos);
  EXPECT_EQ(Count(page, "<style>"), 1u);
  EXPECT_EQ(Count(page, "<script>"), 1u);
  EXPECT_EQ(Count(page, "</script"), 1u);
  EXPECT_EQ(Count(page, "</style"), 1u);
  // Nothing is fetched from elsewhere: the one absolute URL is the SVG
  // namespace, which names and loads nothing.
  EXPECT_EQ(Count(page, "http"), Count(page, "http://www.w3.org/2000/svg"));
  EXPECT_EQ(page.find("//cdn"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_EQ(page.find("url("), std::string::npos);
  // Values reach the page as text only.
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(page.find("document.write"), std::string::npos);
}

TEST(ViewPage, ServedUnderTheWholePrefixAsHTMLThatCannotBeFramed) {
  auto server = MakeServer(TwinSpec{});
  for (std::string target : {"/_tamsel/ui", "/_tamsel/ui/", "/_tamsel/ui/world?x=1"}) {
    auto reply = Serve(*server, "GET", target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply.headers.Get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(reply.body, ViewPage()) << target;
  }
  EXPECT_EQ(Serve(*server, "HEAD", "/_tamsel/ui").status, 200);
  // Only beginning like the view's path is not enough.
  auto other = Serve(*server, "GET", "/_tamsel/uix");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.JSON().at("message"), "unknown control endpoint /_tamsel/uix");
  auto post = Serve(*server, "POST", "/_tamsel/ui");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post.JSON().at("message"), "POST /_tamsel/ui is not allowed — this endpoint takes GET, HEAD");
  EXPECT_EQ(server->counters().routeCounts()["GET control:/_tamsel/ui"], 4u);
  EXPECT_EQ(server->counters().routeCounts()["POST control:/_tamsel/ui"], 1u);
  // Opening the view changes nothing and records nothing.
  EXPECT_TRUE(server->activity().Events().empty());
}

// A link to the view followed from another site (a chat, a wiki) opens it;
// nothing else from another site gets through, and the host check holds
// for the page too.
TEST(ViewPage, CrossSiteNavigationOpensTheViewOnly) {
  auto server = MakeServer(TwinSpec{});
  const std::pair<std::string, std::string> crossSite{"Sec-Fetch-Site", "cross-site"};
  const std::pair<std::string, std::string> navigate{"Sec-Fetch-Mode", "navigate"};
  const std::pair<std::string, std::string> document{"Sec-Fetch-Dest", "document"};
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"GET", "/_tamsel/ui", {crossSite, navigate, document}, "localhost:8080", 200},
      {"GET", "/_tamsel/ui/x", {crossSite, {"Sec-Fetch-Mode", "Navigate"}, document}, "127.0.0.1:8080", 200},
      {"GET", "/_tamsel/ui", {crossSite, navigate, document, {"Origin", "http://chat.example"}}, "localhost", 200},
      // Not a top-level page load: a frame, a fetch, a script.
      {"GET", "/_tamsel/ui", {crossSite, navigate, {"Sec-Fetch-Dest", "iframe"}}, "localhost:8080", 403},
      {"GET", "/_tamsel/ui", {crossSite, {"Sec-Fetch-Mode", "cors"}, document}, "localhost:8080", 403},
      {"GET", "/_tamsel/ui", {crossSite, navigate}, "localhost:8080", 403},
      {"GET", "/_tamsel/ui", {crossSite, navigate, document, document}, "localhost:8080", 403},
      // Navigations elsewhere on the control plane, or that are not GETs.
      {"GET", "/_tamsel/version", {crossSite, navigate, document}, "localhost:8080", 403},
      {"GET", "/_tamsel/events", {crossSite, navigate, document}, "localhost:8080", 403},
      {"GET", "/_tamsel/uix", {crossSite, navigate, document}, "localhost:8080", 403},
      {"POST", "/_tamsel/ui", {crossSite, navigate, document}, "localhost:8080", 403},
      {"HEAD", "/_tamsel/ui", {crossSite, navigate, document}, "localhost:8080", 403},
      // A host the control plane does not know is refused, navigation or not.
      {"GET", "/_tamsel/ui", {crossSite, navigate, document}, "rebind.test:8080", 403},
      {"GET", "/_tamsel/ui", {navigate, document}, "rebind.test", 403},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(c.method, c.path, "", c.headers);
    req.host = c.host;
    EXPECT_EQ(Serve(*server, std::move(req)).status, c.status) << c.method << " " << c.path << " " << c.host;
  }
}

// With the gateway gate on, the page is a request like any other.
TEST(ViewPage, GatewayTokenGuardsThePage) {
  auto server = MakeServer(TwinSpec{}, {{"TAMSEL_GATEWAY_TOKEN", "s3cret"}});
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/ui").status, 403);
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/ui", "", {{"X-Tamsel-Gateway-Token", "s3cret"}}).status, 200);
}

}  // namespace
}  // namespace tamsel
