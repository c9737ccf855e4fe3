// Replies and service-URL rewriting: which texts are links on the service's
// hosts, how Link headers are scanned, the twin's origin, and the context's
// replies end to end with the preservation switch.
#include <gtest/gtest.h>

#include "runtime/request/ctx.hpp"
#include "runtime/request/reply.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeRequest;
using testing::MakeServer;
using testing::Serve;

// Subdomains of an entry count as the service too, as the "eu." cases show.
const std::vector<std::string> kHosts = {"api.mailer.test"};
constexpr std::string_view kOrigin = "http://localhost:8080";

// A link's host must equal an entry or end in a dot plus the entry: "eu.api.mailer.test" matches,
// while "evilapi.mailer.test" ends in the same letters without the dot and does not. The scheme,
// host and port are replaced; user info, path, query and fragment are kept as written, so "%2F" is
// not decoded to a slash. Text that is not wholly one plain link is returned unchanged.
TEST(RewriteServiceURL, RewritesOnlyPlainLinksOnServiceHosts) {
  struct Case {
    std::string in;
    std::string want;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {"https://api.mailer.test/v1/addresses?limit=10&after=X", "http://localhost:8080/v1/addresses?limit=10&after=X"},
      {"http://api.mailer.test", "http://localhost:8080"},
      {"https://eu.api.mailer.test/v1/x#part", "http://localhost:8080/v1/x#part"},
      {"https://API.Mailer.TEST:8443/x", "http://localhost:8080/x"},
      {"https://user:pw@api.mailer.test/x", "http://user:pw@localhost:8080/x"},
      {"https://api.mailer.test/a%2Fb?q=%20", "http://localhost:8080/a%2Fb?q=%20"},
      // Look-alikes and other hosts.
      {"https://evilapi.mailer.test/x", ""},
      {"https://api.mailer.test.example.com/x", ""},
      {"https://mailer.test/x", ""},
      // Not plain links.
      {"HTTPS://api.mailer.test/x", ""},
      {"Https://api.mailer.test/x", ""},
      {"/v1/addresses", ""},
      {"ftp://api.mailer.test/x", ""},
      {"see https://api.mailer.test/x", ""},
      {"https://api.mailer.test/x y", ""},
      {"https://api.mailer.test/x\t", ""},
      {"https://api.mailer.test/x\x01", ""},
      {"https://api.mailer.test/<x>", ""},
      {"https://api.mailer.test/\"x\"", ""},
      {"https://api.mailer.test/x\\y", ""},
      // Unparseable, or without a host.
      {"https://api.mailer.test/a%zz", ""},
      {"https://api.mailer.test:port/x", ""},
      {"https://api.mailer.test:80x/y", ""},
      {"https://api.mailer.test:1:2/y", ""},
      {"https:///x", ""},
      {"https://", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    // An empty want stands for the input itself, which keeps the long list of refusals short.
    EXPECT_EQ(rewriteServiceURL(tc.in, kHosts, kOrigin), tc.want.empty() ? tc.in : tc.want);
  }
}

// The link's own port goes away with its host, so ":80" does not reach the result. An origin that
// is empty or does not parse leaves the link alone. The last case uses a host ending in a dot,
// which an ending test of "." plus an empty entry would match.
TEST(RewriteServiceURL, TakesSchemeAndHostFromTheOrigin) {
  const std::string link = "http://api.mailer.test:80/v1/x?a=1";
  EXPECT_EQ(rewriteServiceURL(link, kHosts, "https://twin.local"), "https://twin.local/v1/x?a=1");
  // The brackets of an IPv6 origin must be kept, or its port could not be told from the address.
  EXPECT_EQ(rewriteServiceURL(link, kHosts, "http://[::1]:9000"), "http://[::1]:9000/v1/x?a=1");
  // Nothing to rewrite to, or nothing to rewrite.
  EXPECT_EQ(rewriteServiceURL(link, kHosts, ""), link);
  EXPECT_EQ(rewriteServiceURL(link, kHosts, "http://bad host"), link);
  EXPECT_EQ(rewriteServiceURL(link, kHosts, "http://twin.local:80x"), link);
  EXPECT_EQ(rewriteServiceURL(link, {}, kOrigin), link);
  // An empty entry in the host list is no host at all.
  EXPECT_EQ(rewriteServiceURL("https://x./y", {""}, kOrigin), "https://x./y");
}

// Elements are split at commas outside quotes, and only the reference that opens an element is
// rewritten. Blanks between elements and the parameters are copied as they stand. An element
// without an opening or closing angle bracket is left as it was, while those before it are still
// rewritten.
TEST(RewriteServiceLinks, RewritesEachElementsURIOnly) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // In the third row the backslash keeps the second quote from ending the title, so the comma
  // after it still belongs to the title and the link there stays. The next plain quote ends the
  // title, and the element after it is rewritten.
  const std::vector<Case> cases = {
      {"two elements",
       "<https://api.mailer.test/v1/x?page=2>; rel=\"next\", <https://other.test/y>; rel=\"alternate\"",
       "<http://localhost:8080/v1/x?page=2>; rel=\"next\", <https://other.test/y>; rel=\"alternate\""},
      {"comma inside a quoted title",
       "<https://other.test/a>; title=\"x, <https://api.mailer.test/b>\", <https://api.mailer.test/c>; rel=next",
       "<https://other.test/a>; title=\"x, <https://api.mailer.test/b>\", <http://localhost:8080/c>; rel=next"},
      {"escaped quote inside a quoted title",
       "<https://other.test/a>; title=\"say \\\", <https://api.mailer.test/b>\", <https://api.mailer.test/c>",
       "<https://other.test/a>; title=\"say \\\", <https://api.mailer.test/b>\", <http://localhost:8080/c>"},
      {"blanks and tabs before an element", " \t<https://api.mailer.test/a>,\t <https://api.mailer.test/b>",
       " \t<http://localhost:8080/a>,\t <http://localhost:8080/b>"},
      {"unclosed reference", "<https://api.mailer.test/a>, <https://api.mailer.test/b; rel=next",
       "<http://localhost:8080/a>, <https://api.mailer.test/b; rel=next"},
      {"no reference at the start", "rel=next <https://api.mailer.test/a>", "rel=next <https://api.mailer.test/a>"},
      {"empty", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(rewriteServiceLinks(tc.in, kHosts, kOrigin), tc.want);
  }
}

// Location and Content-Location hold one link, while Link is scanned element by element. The names
// match in any case, and other headers pass through even when their value is a link on the
// service's host.
TEST(RewriteServiceHeader, ByHeaderName) {
  const std::string link = "https://api.mailer.test/v1/x";
  EXPECT_EQ(rewriteServiceHeader("location", link, kHosts, kOrigin), "http://localhost:8080/v1/x");
  EXPECT_EQ(rewriteServiceHeader("Content-Location", link, kHosts, kOrigin), "http://localhost:8080/v1/x");
  EXPECT_EQ(rewriteServiceHeader("LINK", "<" + link + ">", kHosts, kOrigin), "<http://localhost:8080/v1/x>");
  EXPECT_EQ(rewriteServiceHeader("X-Next", link, kHosts, kOrigin), link);
  EXPECT_EQ(rewriteServiceHeader("Location", link, kHosts, "http://bad host"), link);
}

TEST(RewriteServiceURLs, RewritesACopyAtAnyDepthAndKeepsNumbers) {
  // The numbers sit at the edges: 9007199254740993 is 2^53 + 1, which a double would round to
  // ...992, and 18446744073709551615 is the largest unsigned 64-bit value, beyond the signed
  // range. Passing either through a double would change it.
  auto parsed = ParseJSON(R"({
    "next_url": "https://api.mailer.test/v1/x?after=1",
    "https://api.mailer.test/key": "keys stay",
    "data": [{"links": ["https://api.mailer.test/a", "https://other.test/b", 7]}, "https://eu.api.mailer.test/c"],
    "note": "see https://api.mailer.test/a",
    "big": 9007199254740993, "huge": 18446744073709551615, "neg": -9223372036854775808,
    "ratio": 0.1, "tiny": 1e-7, "ok": true, "none": null
  })");
  ASSERT_TRUE(parsed.ok());
  // A separate copy, so that the check below can detect a change made to the parsed value in
  // place.
  const json::value original = *parsed;
  const json::value got = rewriteServiceURLs(original, kHosts, kOrigin);

  EXPECT_EQ(*parsed, original) << "the input is never changed";
  auto want = ParseJSON(R"({
    "next_url": "http://localhost:8080/v1/x?after=1",
    "https://api.mailer.test/key": "keys stay",
    "data": [{"links": ["http://localhost:8080/a", "https://other.test/b", 7]}, "http://localhost:8080/c"],
    "note": "see https://api.mailer.test/a",
    "big": 9007199254740993, "huge": 18446744073709551615, "neg": -9223372036854775808,
    "ratio": 0.1, "tiny": 1e-7, "ok": true, "none": null
  })");
  EXPECT_EQ(got, *want);
  // The types are checked beside the values, so a number turned into a double on the way cannot go
  // unnoticed.
  EXPECT_TRUE(got.at("big").is_int64());
  EXPECT_TRUE(got.at("huge").is_uint64());

  // Nothing to rewrite: the value as it was.
  EXPECT_EQ(rewriteServiceURLs(original, {}, kOrigin), original);
  EXPECT_EQ(rewriteServiceURLs(original, kHosts, ""), original);
}

// Either TLS on the connection or a forwarded proto of https gives an https origin. The host is
// taken with its port, and an empty host becomes plain "localhost" without one.
TEST(RequestOrigin, SchemeFromTLSOrForwardedProto) {
  struct Case {
    std::string name;
    bool tls;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", false, {}, "localhost:8080", "http://localhost:8080"},
      {"tls", true, {}, "twin.local", "https://twin.local"},
      {"forwarded https, any case", false, {{"x-forwarded-proto", "HTTPS"}}, "twin.local:9", "https://twin.local:9"},
      {"forwarded http", false, {{"X-Forwarded-Proto", "http"}}, "twin.local", "http://twin.local"},
      {"no host", false, {}, "", "http://localhost"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request req = MakeRequest("GET", "/", "", tc.headers);
    req.tls = tc.tls;
    // Set after MakeRequest so that the row's host is what counts, including the empty one.
    req.host = tc.host;
    EXPECT_EQ(requestOrigin(req), tc.want);
  }
}

// A model of a service with its own hosts; its handlers answer with links
// on them, in the body and in headers. /things/object replies with the
// stored object as an object rather than a value.
std::shared_ptr<Server> LinkingServer(std::map<std::string, std::string> env, json::value* stored) {
  TwinSpec spec;
  spec.ServiceHosts = {"api.mailer.test"};
  auto server = MakeServer(std::move(spec), std::move(env));
  // The names are in lower case on purpose: the replies are expected to carry them in canonical
  // form.
  const ReplyHeaders headers = {{"ratelimit-limit", "10"},
                                {"location", "https://api.mailer.test/v1/things/1"},
                                {"link", "<https://api.mailer.test/v1/things?page=2>; rel=\"next\""}};
  // The record is held by pointer, so the caller must keep it alive while the server answers; the
  // headers are copied because this function's own go away. Holding the pointer also lets a test
  // see whether a reply altered the record.
  server->Handle("GET", "/things", [stored, headers](Ctx& c) { c.JSONWithHeaders(200, *stored, headers); });
  // The stored value must be an object here, as get_object does not convert other kinds.
  server->Handle("GET", "/things/object",
                 [stored, headers](Ctx& c) { c.JSONWithHeaders(200, stored->get_object(), headers); });
  server->Handle("POST", "/things", [](Ctx& c) {
    // An empty optional means no body at all, which differs from a JSON null body.
    c.JSONWithHeaders(202, std::nullopt, {{"content-location", "https://api.mailer.test/v1/things/2"}});
  });
  return server;
}

// Builds a new record on each call, so a test can compare the one it handed out with an untouched
// one. The id is above what a double holds exactly, and the "<" shows whether the text gets
// escaped.
json::value StoredRecord() {
  return json::object{{"id", 9007199254740993},
                      {"next", json::array{"https://api.mailer.test/v1/things?page=2"}},
                      {"text", "a<b"}};
}

TEST(ContextReply, RewritesBodyAndHeadersForTheClientsOrigin) {
  for (const char* path : {"/things", "/things/object"}) {
    SCOPED_TRACE(path);
    json::value stored = StoredRecord();
    auto server = LinkingServer({}, &stored);
    Request req = MakeRequest("GET", path, "", {{"X-Forwarded-Proto", "https"}});
    req.host = "twin.local:8443";
    auto reply = Serve(*server, std::move(req));

    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"id\":9007199254740993,\"next\":[\"https://twin.local:8443/v1/things?page=2\"],"
                          "\"text\":\"a<b\"}\n");
    EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reply.headers.Get("Location"), "https://twin.local:8443/v1/things/1");
    EXPECT_EQ(reply.headers.Get("Link"), "<https://twin.local:8443/v1/things?page=2>; rel=\"next\"");
    // Looks in the map itself, since Get finds a name in any case and would hide how it is stored.
    // The fatal check comes first because at throws on a missing key.
    ASSERT_TRUE(reply.headers.map().count("Ratelimit-Limit"));
    EXPECT_EQ(reply.headers.map().at("Ratelimit-Limit"), std::vector<std::string>{"10"});
    EXPECT_EQ(stored, StoredRecord()) << "the handler's record is never changed";
  }
}

// No body also means no Content-Type, yet the headers are still rewritten, here to the harness's
// default host.
TEST(ContextReply, WithoutBodySendsStatusAndHeadersAlone) {
  json::value stored = StoredRecord();
  auto server = LinkingServer({}, &stored);
  auto reply = Serve(*server, "POST", "/things");
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(reply.headers.Has("Content-Type"));
  EXPECT_EQ(reply.headers.Get("Content-Location"), "http://localhost:8080/v1/things/2");
}

// Only the exact text "1" keeps the service's own links. Near misses such as "true", "01" or a
// leading blank leave rewriting on, as does an empty value.
TEST(ContextReply, PreservationSwitchIsTheTextOneOnly) {
  struct Case {
    std::string value;
    bool preserved;
  };
  for (const auto& tc : std::vector<Case>{{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}}) {
    SCOPED_TRACE(tc.value);
    json::value stored = StoredRecord();
    auto server = LinkingServer({{"TAMSEL_PRESERVE_SERVICE_URLS", tc.value}}, &stored);
    auto reply = Serve(*server, "GET", "/things");
    // The body and the Location header are checked against the same host, since the switch has to
    // govern both.
    const std::string host = tc.preserved ? "https://api.mailer.test" : "http://localhost:8080";
    EXPECT_EQ(reply.JSON().at("next").at(0), json::value(host + "/v1/things?page=2"));
    EXPECT_EQ(reply.headers.Get("Location"), host + "/v1/things/1");
  }
}

}  // namespace
}  // namespace tamsel
