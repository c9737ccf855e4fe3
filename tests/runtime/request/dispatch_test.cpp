// Dispatch: the ingress gate, the choice of control plane, mounts and API,
// direct serving with its activity event and request count.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/request/reply.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeServer;
using testing::Serve;

// A small model: a route that echoes what its handler saw.
TwinSpec EchoSpec() { return TwinSpec{}; }

// Returns what reached the handler, so that tests can check the actor, the path and query values
// and whether the gateway header got through by reading the reply.
void EchoHandler(Ctx& c) {
  json::object seen;
  seen["actor"] = c.Store->Actor();
  seen["gateway_token"] = c.Headers.Has("X-Tamsel-Gateway-Token");
  seen["id"] = c.Path("id");
  seen["text"] = "a<b & c>d";
  auto limit = c.Query.find("limit");
  // A query without limit gives an empty string; looking it up first avoids calling front on a
  // value that is not there. With several limits the first counts.
  seen["limit"] = limit == c.Query.end() ? "" : limit->second.front();
  c.JSON(200, seen);
}

// Without TAMSEL_GATEWAY_TOKEN in env the gate is off, which is how the tests outside the Gate
// group use it.
std::shared_ptr<Server> EchoServer(std::map<std::string, std::string> env = {}) {
  auto server = MakeServer(EchoSpec(), std::move(env));
  server->Handle("GET", "/things/{id}", EchoHandler);
  return server;
}

TEST(Gate, RefusesMissingDuplicateOrWrongToken) {
  auto server = EchoServer({{"TAMSEL_GATEWAY_TOKEN", "s3cret"}});
  // The third row sends the right token twice under two spellings of the name. It is refused all
  // the same: names are matched without regard to case and exactly one copy must be present.
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused = {
      {},
      {{"X-Tamsel-Gateway-Token", "wrong"}},
      {{"X-Tamsel-Gateway-Token", "s3cret"}, {"x-tamsel-gateway-token", "s3cret"}},
      {{"X-Tamsel-Gateway-Token", ""}},
  };
  // All rows go to one server, so the checks after the loop cover every refusal together.
  for (const auto& headers : refused) {
    auto reply = Serve(*server, "GET", "/things/1", "", headers);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Forbidden\n");
    EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // Refusals are neither recorded nor counted.
  EXPECT_TRUE(server->activity().Events().empty());
  EXPECT_TRUE(server->counters().routeCounts().empty());
}

// The gate takes the header out before the handler runs, so the handler sees no token even though
// the client sent one.
TEST(Gate, AdmitsTheTokenAndHidesItFromTheHandler) {
  auto server = EchoServer({{"TAMSEL_GATEWAY_TOKEN", "s3cret"}});
  auto reply = Serve(*server, "GET", "/things/1", "", {{"x-tamsel-gateway-token", "s3cret"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.JSON().at("gateway_token"), false);
}

// With no token configured the header means nothing to the gate and is passed on like other
// headers.
TEST(Gate, OffLeavesTheHeaderVisible) {
  auto server = EchoServer();
  auto reply = Serve(*server, "GET", "/things/1", "", {{"X-Tamsel-Gateway-Token", "x"}});
  EXPECT_EQ(reply.JSON().at("gateway_token"), true);
}

TEST(DirectServing, RecordsAndCountsEachRequest) {
  auto server = EchoServer();
  // The lower-case method still finds the GET route, but the event and the count below keep it as
  // it was sent.
  auto reply = Serve(*server, "get", "/things/42?limit=5");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  // <, > and & stay literal in the runtime's replies.
  EXPECT_EQ(reply.body, R"({"actor":"member","gateway_token":false,"id":"42","limit":"5","text":"a<b & c>d"})" "\n");

  auto events = server->activity().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "request");
  // Events carry the world's time rather than the machine's, which is why an exact value can be
  // expected.
  EXPECT_EQ(events[0].At, "2026-01-01T00:00:00Z");
  EXPECT_EQ(events[0].Data.at("method"), "get");
  // The query string is not part of the recorded path.
  EXPECT_EQ(events[0].Data.at("path"), "/things/42");
  EXPECT_EQ(events[0].Data.at("template"), "/things/{id}");
  EXPECT_EQ(events[0].Data.at("status"), 200);
  // The duration differs from run to run, so only its type is checked.
  EXPECT_TRUE(events[0].Data.at("duration_ms").is_int64());
  EXPECT_EQ(server->counters().routeCounts(), (std::map<std::string, uint64_t>{{"get /things/{id}", 1}}));
}

// Methods come from clients: those no route uses, on any path, share one
// count, so sending new ones adds no keys.
TEST(DirectServing, MethodsNoRouteUsesAreCountedUnderOneKey) {
  auto server = EchoServer();
  for (int i = 0; i < 100; ++i) {
    const std::string method = "M" + std::to_string(i);
    // One path each for an API route, an unrouted path, a control endpoint, an unknown control
    // path and the replay mount: 100 methods on 5 paths make the 500 counted under OTHER.
    for (const char* path : {"/things/1", "/nothing", "/_tamsel/routes", "/_tamsel/nothing", "/_replay/x"}) {
      (void)Serve(*server, method, path);
    }
  }
  (void)Serve(*server, "GET", "/nothing");
  (void)Serve(*server, "gEt", "/things/1");
  (void)Serve(*server, "POST", "/_tamsel/reset");
  (void)Serve(*server, "head", "/_tamsel/ui");
  // A method some route uses is recognized in any case but counted as spelled, hence "gEt" and
  // "head" in the keys. Comparing the whole map also proves that none of the invented methods left
  // a key.
  const std::map<std::string, uint64_t> want = {{"GET (no route)", 1},
                                                {"OTHER (no route)", 500},
                                                {"POST control:/_tamsel/reset", 1},
                                                {"gEt /things/{id}", 1},
                                                {"head control:/_tamsel/ui", 1}};
  EXPECT_EQ(server->counters().routeCounts(), want);
}

// A handler that fails after it began its reply costs its request an empty
// 500, served directly or shaped alike: the request is recorded and counted,
// the hooks it set for the end of its step still run, and one line names the
// route and the fault.
TEST(DirectServing, AFailingHandlerIsAnswered500OnBothPaths) {
  for (const bool shaped : {false, true}) {
    // Names the path in failure messages, as both passes share the same assertions.
    SCOPED_TRACE(shaped ? "shaped" : "direct");
    auto server = EchoServer();
    // Shared ownership, because the server keeps the handler, and the hook copies the pointer in
    // turn; the count stays valid for whichever lives longest.
    auto hooksRun = std::make_shared<int>(0);
    server->Handle("POST", "/fail", [hooksRun](Ctx& c) {
      // Registered before the throw, so the count shows that hooks run even when the handler does
      // not finish.
      c.step->hooks.push_back([hooksRun](Ctx&) { ++*hooksRun; });
      // A header, a status and some body are all written first. The checks below then show that
      // the 500 replaces all three rather than adding to a reply already begun.
      c.w->Header().Set("X-Partial", "yes");
      c.w->WriteHeader(201);
      c.w->Write("half a reply");
      // The line break in the message tests the log: it must come out quoted and escaped, so that
      // one fault stays one line.
      throw std::runtime_error("model fault\nforged line");
    });
    if (shaped) {
      // The lock lives only in this block. It has to be released before Serve, which needs the
      // world for its own step.
      auto locked = server->LockWorld();
      ASSERT_TRUE(locked.setNetworkJSON(R"({"enabled": true, "profile": {}})", "test").ok());
    }
    ::testing::internal::CaptureStderr();
    auto reply = Serve(*server, "POST", "/fail", "{}");
    // Ends the capture, which must happen on each pass, since googletest allows only one stderr
    // capture at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.headers.Has("X-Partial"));
    EXPECT_EQ(*hooksRun, 1);
    EXPECT_NE(err.find("tamsel: POST /fail: handler failed: \"model fault\\nforged line\"\n"), std::string::npos)
        << err;
    // Only request events are compared, so events of another kind cannot upset the count.
    std::vector<Event> requests;
    for (auto& ev : server->activity().Events()) {
      if (ev.Kind == "request") requests.push_back(std::move(ev));
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Data.at("status"), 500);
    EXPECT_EQ(requests[0].Data.at("template"), "/fail");
    EXPECT_EQ(server->counters().routeCounts(), (std::map<std::string, uint64_t>{{"POST /fail", 1}}));
    // The world lock was given back.
    EXPECT_EQ(Serve(*server, "GET", "/things/1").status, 200);
  }
}

// An unrouted request is still an API request: it gets an event with an empty template and is
// counted under "(no route)" instead of its path, so differing paths add no keys.
TEST(DirectServing, NoRouteReplyIsRecordedWithEmptyTemplate) {
  auto server = EchoServer();
  auto reply = Serve(*server, "GET", "/letters");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{\"message\":\"No route in twin for GET /letters\"}\n");
  auto events = server->activity().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data.at("template"), "");
  EXPECT_EQ(events[0].Data.at("status"), 404);
  EXPECT_EQ(server->counters().routeCounts(), (std::map<std::string, uint64_t>{{"GET (no route)", 1}}));
}

// The model's NoRoute supplies both status and body, replacing the default 404 message.
TEST(DirectServing, ModelNoRouteOperationAnswers) {
  TwinSpec spec;
  spec.NoRoute = [](const std::string& method, const std::string& path) {
    return std::pair<int, json::value>{410, json::object{{"gone", method + " " + path}}};
  };
  auto server = MakeServer(spec);
  auto reply = Serve(*server, "PUT", "/x");
  EXPECT_EQ(reply.status, 410);
  EXPECT_EQ(reply.body, "{\"gone\":\"PUT /x\"}\n");
}

// The second request sends no header and must be "member" again, which shows that the actor does
// not stay behind in the store.
TEST(DirectServing, ActorComesFromTheHeaderForOneRequestOnly) {
  auto server = EchoServer();
  EXPECT_EQ(Serve(*server, "GET", "/things/1", "", {{"X-Tamsel-Actor", "alice"}}).JSON().at("actor"), "alice");
  EXPECT_EQ(Serve(*server, "GET", "/things/1").JSON().at("actor"), "member");
}

// The model's own header names the actor when X-Tamsel-Actor is absent; with both present,
// X-Tamsel-Actor wins.
TEST(DirectServing, ModelActorHeaderIsTheFallback) {
  TwinSpec spec;
  spec.ActorKeyHeader = "X-User";
  auto server = MakeServer(spec);
  server->Handle("GET", "/things/{id}", EchoHandler);
  EXPECT_EQ(Serve(*server, "GET", "/things/1", "", {{"x-user", "bob"}}).JSON().at("actor"), "bob");
  EXPECT_EQ(Serve(*server, "GET", "/things/1", "", {{"x-user", "bob"}, {"X-Tamsel-Actor", "al"}}).JSON().at("actor"),
            "al");
}

// The status nobody wrote is 200 for the client and must be 200 in the event too, not zero.
TEST(DirectServing, HandlerThatWritesNothingGives200) {
  auto server = MakeServer(TwinSpec{});
  server->Handle("POST", "/quiet", [](Ctx&) {});
  auto reply = Serve(*server, "POST", "/quiet");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(server->activity().Events().at(0).Data.at("status"), 200);
}

// JSON has no NaN. The handler asked for 200 and the client gets 500, so the value has to be
// encoded before the status goes out.
TEST(DirectServing, UnencodableValueGives500) {
  auto server = MakeServer(TwinSpec{});
  server->Handle("GET", "/nan", [](Ctx& c) { c.JSON(200, json::object{{"x", std::nan("")}}); });
  auto reply = Serve(*server, "GET", "/nan");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, "{\"message\":\"twin could not encode its response: json: unsupported value: NaN\"}\n");
}

// World time moves one millisecond per step here: the first request reads .001 and the second
// .002. Within a step the time is fixed, so two reads agree.
TEST(DirectServing, StepReadsTimeOnceAndWorldTimeAdvancesPerStep) {
  auto server = MakeServer(TwinSpec{});
  server->Handle("GET", "/now", [](Ctx& c) {
    auto first = c.Now();
    auto second = c.Now();
    c.JSON(200, json::object{{"same", first == second}, {"at", FormatRFC3339Nano(first)}});
  });
  EXPECT_EQ(Serve(*server, "GET", "/now").JSON().at("at"), "2026-01-01T00:00:00.001Z");
  auto second = Serve(*server, "GET", "/now").JSON();
  EXPECT_EQ(second.at("at"), "2026-01-01T00:00:00.002Z");
  EXPECT_EQ(second.at("same"), true);
}

TEST(Dispatch, ReplayMountAnswersWithEscapedNoRoute) {
  auto server = EchoServer();
  auto reply = Serve(*server, "GET", "/_replay/a<b");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(reply.body, "{\"message\":\"No route in twin for GET /_replay/a\\u003cb\"}\n");
  EXPECT_TRUE(server->activity().Events().empty());
  EXPECT_EQ(server->counters().routeCounts(), (std::map<std::string, uint64_t>{{"GET control:/_replay/", 1}}));
  // Without the trailing slash the path is an API path.
  EXPECT_EQ(Serve(*server, "GET", "/_replay").status, 404);
  EXPECT_EQ(server->activity().Events().size(), 1u);
}

TEST(Dispatch, MountsInOrderAndControlMountsCount) {
  TwinSpec spec;
  // Three layers: the text gives a factory, the factory gets the server, and the result handles
  // exchanges. The text is captured by copy at each layer because the handlers outlive this call.
  auto answer = [](std::string text) {
    return [text](Server&) -> HttpHandler {
      return [text](const ExchangePtr& ex) { writeJSON(ex->response, 200, MessageBody(text)); };
    };
  };
  // The first matching prefix wins, not the longest, so "/files/x" is answered by "files". The
  // last mount takes over the built-in replay path, and its true flag marks it as a control mount.
  spec.Mounts = {{"/files/", answer("files"), false}, {"/files/x", answer("never"), false},
                 {"/_replay/", answer("replay"), true}};
  auto server = MakeServer(spec);
  EXPECT_EQ(Serve(*server, "GET", "/files/x").JSON().at("message"), "files");
  EXPECT_EQ(Serve(*server, "GET", "/_replay/y").JSON().at("message"), "replay");
  // Only the control mount shows up in the counts; the request to /files/x leaves no key.
  EXPECT_EQ(server->counters().routeCounts(), (std::map<std::string, uint64_t>{{"GET control:/_replay/", 1}}));
}

TEST(Dispatch, ControlPrefixRules) {
  auto server = EchoServer();
  // "/_tamsel" alone is an API path: the no-route reply.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel").JSON().at("message"), "No route in twin for GET /_tamsel");
  // A trailing slash after events is a control path, and unknown.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/events/").JSON().at("message"),
            "unknown control endpoint /_tamsel/events/");
  // Matched by prefix, so this unknown name is answered 404 yet counted under /_tamsel/ui below.
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/uix").status, 404);
  // A copy that can be changed, since operator[] inserts a missing key. An absent count then reads
  // as 0 and fails the check.
  auto counts = server->counters().routeCounts();
  EXPECT_EQ(counts["GET (no route)"], 1u);
  EXPECT_EQ(counts["GET control:(unknown)"], 1u);
  EXPECT_EQ(counts["GET control:/_tamsel/ui"], 1u);
}

// A step with no request behind it: the actor is the default, there is no reply writer and no
// credential, and the event has kind "control" with a null detail.
TEST(RunStep, RunsAsMemberAndRecordsAControlEvent) {
  auto server = MakeServer(TwinSpec{});
  std::string actor;
  server->RunStep("snapshot", [&](Ctx& c) {
    actor = c.Store->Actor();
    EXPECT_EQ(c.w, nullptr);
    EXPECT_FALSE(c.credential.has_value());
  });
  EXPECT_EQ(actor, "member");
  auto events = server->activity().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, "control");
  EXPECT_EQ(json::value(events[0].Data), (json::object{{"op", "snapshot"}, {"detail", nullptr}}));
}

// The counters are plain ints without atomics, which works only because steps are serialized; two
// handlers at once would race on them.
TEST(DirectServing, ConcurrentRequestsRunOneAtATime) {
  auto server = MakeServer(TwinSpec{});
  int inside = 0;
  int maxInside = 0;
  server->Handle("GET", "/busy", [&](Ctx& c) {
    maxInside = std::max(maxInside, ++inside);
    // Gives the other threads a chance to enter while this one is inside, so that a missing lock
    // is more likely to show as a maximum above 1.
    std::this_thread::yield();
    --inside;
    c.JSON(200, json::object{});
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) Serve(*server, "GET", "/busy");
    });
  }
  // All threads must be joined before the counters are read. Four threads with 50 requests each
  // give the 200 expected below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(server->counters().routeCounts()["GET /busy"], 200u);
}

}  // namespace
}  // namespace tamsel
