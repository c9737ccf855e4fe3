// The demo twin's routes in process: what each answers, what it refuses and
// the egress event each records; its boot into the empty world; and the
// heartbeat period it reads from the environment.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "models/wsdemo/demo.hpp"
#include "runtime/process/run.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace wsdemo {
namespace {

namespace json = tamsel::json;
using tamsel::testing::Reply;

// Drives the demo twin in process and compares its replies and egress events as exact text. The
// fixture gives each test a freshly booted twin, so order ids and event numbers start from 1 and
// nothing carries over between tests. Within one test the requests share that twin, and their
// order matters: a market must be opened before orders or trades can name it. Tests post through
// the routes, then read the log back through the control plane. The heartbeat test needs no twin
// and stands outside the fixture.
class DemoRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    twin_ = newTwin(twinapi::TwinSpec{}, tamsel::testing::FakeEnv());
    ::testing::internal::CaptureStderr();
    const tamsel::Status booted = tamsel::Boot(*twin_, {});
    // The capture ends before the assertion below, so a failed boot can't leave stderr redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a twin that
    // didn't boot.
    ASSERT_TRUE(booted.ok()) << booted.message();
    bootLog_ = log;
  }

  // An empty actor sends no X-Tamsel-Actor header at all, which leaves the twin to use its default
  // actor.
  Reply Post(const std::string& path, const std::string& body, const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Tamsel-Actor", actor);
    return tamsel::testing::Serve(*twin_, "POST", path, body, std::move(headers));
  }
  // The egress log's events as the control plane lists them.
  std::string Events() {
    const std::string body = tamsel::testing::Serve(*twin_, "GET", "/_tamsel/egress").body;
    const size_t from = body.find(R"("events":[)");
    // Cuts out the text between the array's brackets. The opening marker is 10 characters long: in
    // {"events":[],"next":1} it starts at 1 and the closing one at 11, so the length is 11 - 1 -
    // 10 = 0 and an empty log gives "".
    const size_t to = body.find(R"(],"next":)");
    if (from == std::string::npos || to == std::string::npos) return "<no events in " + body + ">";
    return body.substr(from + 10, to - from - 10);
  }

  std::shared_ptr<twinapi::Server> twin_;
  std::string bootLog_;
};

TEST_F(DemoRoutes, BootsIntoTheEmptyWorldAndNamesItself) {
  EXPECT_NE(bootLog_.find(R"("ws_demo_empty" loaded)"), std::string::npos) << bootLog_;
  const json::value version = tamsel::testing::Serve(*twin_, "GET", "/_tamsel/version").JSON();
  // Checked first because the lookups by key below need an object.
  ASSERT_TRUE(version.is_object()) << json::serialize(version);
  EXPECT_EQ(version.at("product"), "ws-demo-twin") << json::serialize(version);
  EXPECT_EQ(version.at("version"), kVersion);
  EXPECT_EQ(tamsel::testing::Serve(*twin_, "GET", "/_tamsel/ws").body, "{\"connections\":[]}\n");
}

// --help, --version and the version report speak of the demo, not of the
// mail twin whose runtime it shares.
TEST_F(DemoRoutes, HelpAndModelHashAreTheDemosOwn) {
  const json::value version = tamsel::testing::Serve(*twin_, "GET", "/_tamsel/version").JSON();
  ASSERT_TRUE(version.is_object()) << json::serialize(version);
  EXPECT_EQ(version.at("model_hash"), kModelHash);
  EXPECT_TRUE(std::string_view(kModelHash).starts_with("sha256:")) << kModelHash;
  // Runs the twin with a single option and returns what it printed. Both options used here make
  // Run print and return instead of serving, so the call doesn't block.
  auto printed = [&](const std::string& arg) {
    ::testing::internal::CaptureStdout();
    const tamsel::Status ran = tamsel::Run(*twin_, "127.0.0.1:0", {arg});
    // Stdout is restored before the status is checked, so a failure message isn't swallowed by the
    // capture.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ran.ok()) << ran.message();
    return out;
  };
  const std::string help = printed("--help");
  EXPECT_TRUE(help.starts_with("Usage: ws-demo-twin [options]\n\nA small market streamed over WebSocket")) << help;
  EXPECT_NE(help.find("the world to boot instead of ws_demo_empty:"), std::string::npos) << help;
  EXPECT_NE(help.find("\n  --addr ADDR "), std::string::npos) << help;
  EXPECT_EQ(help.find("vek_mailroom"), std::string::npos) << help;
  // The newlines on both sides make this match a whole line, so a longer hash with the same start
  // would fail.
  EXPECT_NE(printed("--version").find(std::string("\nmodel_hash: ") + kModelHash + "\n"), std::string::npos);
}

TEST_F(DemoRoutes, GatewayIsMountedAtWs) {
  // A plain GET has no upgrade headers. The gateway's own 400 shows that the path is routed to it.
  const Reply r = tamsel::testing::Serve(*twin_, "GET", "/ws");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "websocket upgrade required\n");
}

TEST_F(DemoRoutes, EachRouteAnswersAndRecordsItsEvent) {
  struct Case {
    std::string path, body, actor;
    std::string reply;
    std::string event;
  };
  // The order is part of the test: the first case opens AAA for the later ones, order ids run 1
  // then 2, and "seq" counts from 1 to 5 across all routes. Only the order events carry an
  // "owner".
  const std::vector<Case> cases = {
      {"/markets", R"({"ticker":"AAA"})", "", R"({"ticker":"AAA"})",
       R"({"effect":"market_opened","payload":{"msg":{"market_ticker":"AAA"}},"seq":1,"type":"market_opened"})"},
      {"/orders", R"({"ticker":"AAA","qty":3,"client_ref":"r1"})", "alice",
       R"({"client_ref":"r1","market_ticker":"AAA","order_id":1,"qty":3})",
       R"({"effect":"order_created","owner":"alice","payload":{"msg":{"client_ref":"r1","market_ticker":"AAA","order_id":1,"qty":3}},"seq":2,"type":"order_created"})"},
      // Without a client reference, and without an actor: the default one.
      {"/orders", R"({"ticker":"AAA","qty":1})", "", R"({"market_ticker":"AAA","order_id":2,"qty":1})",
       R"({"effect":"order_created","owner":"member","payload":{"msg":{"market_ticker":"AAA","order_id":2,"qty":1}},"seq":3,"type":"order_created"})"},
      {"/notes", R"({"key":"k1","text":"hello"})", "", R"({"key":"k1","text":"hello"})",
       R"({"effect":"note","payload":{"msg":{"key":"k1","text":"hello"}},"seq":4,"type":"note"})"},
      {"/trades", R"({"ticker":"AAA","price":101.5,"qty":2})", "", R"({"market_ticker":"AAA","price":101.5,"qty":2})",
       R"({"effect":"trade","payload":{"msg":{"market_ticker":"AAA","price":101.5,"qty":2}},"seq":5,"type":"trade"})"},
  };
  std::string events;
  for (const Case& c : cases) {
    const Reply r = Post(c.path, c.body, c.actor);
    EXPECT_EQ(r.status, 201) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply + "\n") << c.path << " " << c.body;
    // Joined with commas and no brackets, the form in which Events() returns the log.
    events += (events.empty() ? "" : ",") + c.event;
  }
  EXPECT_EQ(Events(), events);
}

TEST_F(DemoRoutes, RefusalsRecordNothing) {
  // With AAA open, the second attempt to open it gets 409, and the bad orders and trades on it
  // fail for their own fields rather than for a missing market.
  ASSERT_EQ(Post("/markets", R"({"ticker":"AAA"})").status, 201);
  // The log already holds the opening of AAA, so it is compared with this copy and not with an
  // empty text.
  const std::string before = Events();
  struct Case {
    std::string path, body;
    int status;
    std::string message;
  };
  // A body that is no JSON object gets 400, a missing or unfit field 422, an unknown market 404
  // and a market opened twice 409. Post labels every body as JSON, so "ticker=AAA" is refused for
  // its text and not for its content type.
  const std::vector<Case> cases = {
      {"/markets", "not json", 400, "body must be a JSON object"},
      {"/markets", "[1]", 400, "body must be a JSON object"},
      {"/markets", "ticker=AAA", 400, "body must be a JSON object"},
      {"/markets", "", 400, "body must be a JSON object"},
      {"/markets", R"({})", 422, "ticker must be a non-empty text"},
      {"/markets", R"({"ticker":""})", 422, "ticker must be a non-empty text"},
      {"/markets", R"({"ticker":7})", 422, "ticker must be a non-empty text"},
      {"/markets", R"({"ticker":"AAA"})", 409, "market already open"},
      {"/orders", R"({"ticker":"AAA"})", 422, "qty must be a positive integer"},
      {"/orders", R"({"ticker":"AAA","qty":0})", 422, "qty must be a positive integer"},
      {"/orders", R"({"ticker":"AAA","qty":1.5})", 422, "qty must be a positive integer"},
      {"/orders", R"({"ticker":"AAA","qty":"2"})", 422, "qty must be a positive integer"},
      {"/orders", R"({"ticker":"AAA","qty":1,"client_ref":5})", 422, "client_ref must be a text"},
      {"/orders", R"({"ticker":"ZZZ","qty":1})", 404, "market not found"},
      {"/notes", R"({"text":"x"})", 422, "key must be a non-empty text"},
      {"/notes", R"({"key":"k"})", 422, "text must be a text"},
      {"/trades", R"({"ticker":"AAA","qty":1})", 422, "price must be a positive number"},
      {"/trades", R"({"ticker":"AAA","price":-1,"qty":1})", 422, "price must be a positive number"},
      {"/trades", R"({"ticker":"AAA","price":5})", 422, "qty must be a positive integer"},
      {"/trades", R"({"ticker":"ZZZ","price":5,"qty":1})", 404, "market not found"},
  };
  for (const Case& c : cases) {
    const Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    // The message is pasted in unescaped, which works as long as no expected message holds a quote
    // or backslash.
    EXPECT_EQ(r.body, R"({"message":")" + c.message + "\"}\n") << c.path << " " << c.body;
  }
  // One check after the loop covers all the refusals, since an event recorded by any of them would
  // still be in the log.
  EXPECT_EQ(Events(), before);
}

TEST(DemoGatewayConfig, HeartbeatPeriodFromTheEnvironment) {
  // Only a text that is a positive integer from end to end sets the period, in milliseconds.
  // Anything else gives 30000: "10x" and " 10" are not read as 10, and neither zero nor a negative
  // number is taken.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"50", 50}, {"", 30000}, {"0", 30000}, {"-5", 30000}, {"abc", 30000}, {"10x", 30000}, {" 10", 30000},
  };
  for (const auto& [text, ms] : cases) {
    const twinapi::WSGatewayConfig cfg = GatewayConfig(tamsel::testing::FakeEnv({{kHeartbeatEnv, text}}));
    // The quotes in the failure message make the empty text and the leading space visible.
    EXPECT_EQ(cfg.HeartbeatEvery, std::chrono::milliseconds(ms)) << '"' << text << '"';
    EXPECT_EQ(cfg.HeartbeatBody, "hb");
  }
}

}  // namespace
}  // namespace wsdemo
