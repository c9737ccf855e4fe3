// Shaped serving: requests held back by their in and out delays (which hold
// neither the world lock nor a thread, so later requests overtake them),
// refusals with the profile's reject answer, the buffered answer, and
// otherwise the very answers direct serving gives. Waits are recorded and
// released by the test; the front's timer delayer is checked on its own over
// loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/base/text.hpp"
#include "runtime/http/client.hpp"
#include "runtime/http/server.hpp"
#include "runtime/json/json_writer.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::MakeRequest;
using testing::MakeServer;
using testing::Reply;
using testing::Serve;

// Keeps every wait until the test ends it, in any order.
class RecordingDelayer final : public Delayer {
 public:
  struct Wait {
    nanoseconds d;
    std::function<void()> then;
  };

  void Sleep(nanoseconds d, std::function<void()> then) override { waits.push_back({d, std::move(then)}); }

  // Ends the i-th wait still pending.
  void Release(size_t i) {
    Wait w = std::move(waits.at(i));
    waits.erase(waits.begin() + static_cast<std::ptrdiff_t>(i));
    w.then();
  }

  std::vector<Wait> waits;
};

// A request handed to the server whose answer may come later.
struct Pending {
  bool done = false;
  Reply reply;
};

std::shared_ptr<Pending> Start(Server& server, Request req) {
  auto pending = std::make_shared<Pending>();
  auto ex = std::make_shared<Exchange>(std::move(req));
  ex->OnFinish([pending](Exchange& finished) {
    pending->done = true;
    pending->reply.status = finished.response.status() == 0 ? 200 : finished.response.status();
    pending->reply.headers = finished.response.headers();
    pending->reply.body = finished.response.body();
  });
  server.ServeHTTP(ex);
  return pending;
}

std::shared_ptr<Pending> Start(Server& server, std::string method, std::string target, std::string body = "") {
  return Start(server, MakeRequest(std::move(method), std::move(target), std::move(body)));
}

// A small model: a list of items, and routes that misbehave on purpose.
struct Model {
  std::shared_ptr<Server> server;
  std::shared_ptr<RecordingDelayer> delayer = std::make_shared<RecordingDelayer>();
  std::shared_ptr<std::vector<std::string>> items = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<int> calls = std::make_shared<int>(0);  // handler calls

  Model() {
    server = MakeServer(TwinSpec{});
    server->SetDelayer(delayer);
    server->Handle("GET", "/items", [items = items, calls = calls](Ctx& c) {
      ++*calls;
      json::array list;
      for (const auto& item : *items) list.push_back(json::value(item));
      c.JSON(200, json::object{{"items", list}});
    });
    server->Handle("POST", "/items", [items = items, calls = calls](Ctx& c) {
      ++*calls;
      items->push_back(c.rawBody);
      c.JSON(201, json::object{{"created", c.rawBody}});
    });
    server->Handle("GET", "/twice", [](Ctx& c) {
      c.w->WriteHeader(201);
      c.w->WriteHeader(500);
      c.w->Write("first wins");
    });
    server->Handle("GET", "/silent", [](Ctx&) {});
    server->Handle("GET", "/boom", [](Ctx&) { throw std::runtime_error("handler fault"); });
  }

  void Network(std::string_view body) {
    auto locked = server->LockWorld();
    Status err = locked.setNetworkJSON(body, "test");
    ASSERT_TRUE(err.ok()) << err.message();
  }

  std::vector<Event> Requests() const {
    std::vector<Event> out;
    for (auto& ev : server->activity().Events()) {
      if (ev.Kind == "request") out.push_back(std::move(ev));
    }
    return out;
  }
};

TEST(ShapedServing, ADelayedRequestIsOvertakenByALaterOne) {
  Model m;
  m.Network(R"({"enabled": true, "profile": {"endpoints": {"GET /items": {"in": {"base_ms": 200}}}}})");

  auto get = Start(*m.server, "GET", "/items");
  EXPECT_FALSE(get->done);
  ASSERT_EQ(m.delayer->waits.size(), 1u);
  EXPECT_EQ(m.delayer->waits[0].d, milliseconds(200));
  EXPECT_EQ(*m.calls, 0);

  // The waiting request holds no lock: a later one is served meanwhile.
  auto post = Start(*m.server, "POST", "/items", "x");
  ASSERT_TRUE(post->done);
  EXPECT_EQ(post->reply.status, 201);
  EXPECT_EQ(m.delayer->waits.size(), 1u);

  m.delayer->Release(0);
  ASSERT_TRUE(get->done);
  EXPECT_EQ(get->reply.status, 200);
  // The handler sees the world as it is after the wait.
  EXPECT_EQ(get->reply.body, "{\"items\":[\"x\"]}\n");

  // Events come in the order requests finish.
  const auto events = m.Requests();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Data.at("method"), "POST");
  EXPECT_EQ(events[1].Data.at("method"), "GET");
  EXPECT_EQ(events[1].Data.at("path"), "/items");
  EXPECT_EQ(events[1].Data.at("template"), "/items");
  EXPECT_EQ(events[1].Data.at("status"), 200);
  EXPECT_TRUE(events[1].Data.at("duration_ms").is_int64());
  const auto counts = m.server->counters().routeCounts();
  EXPECT_EQ(counts.at("GET /items"), 1u);
  EXPECT_EQ(counts.at("POST /items"), 1u);
}

TEST(ShapedServing, TheOutDelayHoldsTheWholeAnswerAndSwitchingOffDoesNotStopIt) {
  Model m;
  m.Network(R"({"enabled": true, "profile": {"default": {"in": {"base_ms": 10}, "out": {"base_ms": 20}}}})");

  auto get = Start(*m.server, "GET", "/items");
  ASSERT_EQ(m.delayer->waits.size(), 1u);
  // Shaping goes off while the request waits: it is served shaped to its end.
  m.Network(R"({"enabled": false})");
  m.delayer->Release(0);
  EXPECT_EQ(*m.calls, 1);
  ASSERT_EQ(m.delayer->waits.size(), 1u);
  EXPECT_EQ(m.delayer->waits[0].d, milliseconds(20));
  // Handled, but nothing is sent or recorded before the out delay ends.
  EXPECT_FALSE(get->done);
  EXPECT_TRUE(m.Requests().empty());

  m.delayer->Release(0);
  ASSERT_TRUE(get->done);
  EXPECT_EQ(get->reply.status, 200);
  EXPECT_EQ(get->reply.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(get->reply.body, "{\"items\":[]}\n");
  ASSERT_EQ(m.Requests().size(), 1u);

  // Switched off, the next request is served directly: no waits.
  auto next = Start(*m.server, "GET", "/items");
  EXPECT_TRUE(next->done);
  EXPECT_TRUE(m.delayer->waits.empty());
}

TEST(ShapedServing, ARefusalAnswersWithTheRejectSpecInsteadOfTheHandler) {
  struct Case {
    std::string name;
    std::string reject;  // the reject member's JSON
    int status;
    std::optional<std::string> contentType;  // nullopt: no Content-Type
    std::string body;
  };
  const std::vector<Case> cases = {
      {"JSON body", R"({"rate": 1, "status": 503, "body": {"error": "down"}})", 503, "application/json",
       R"({"error":"down"})"},
      {"text body", R"({"rate": 1, "status": 429, "body_text": "slow down"})", 429, "text/plain; charset=utf-8",
       "slow down"},
      {"text body with its own type", R"({"rate": 1, "status": 429, "body_text": "x", "content_type": "text/x"})",
       429, "text/x", "x"},
      {"JSON body with its own type",
       R"({"rate": 1, "status": 500, "body": [1], "content_type": "application/problem+json"})", 500,
       "application/problem+json", "[1]"},
      {"no body", R"({"rate": 1, "status": 502})", 502, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    m.Network(R"({"enabled": true, "profile": {"endpoints": {"POST /items": {"reject": )" + c.reject + "}}}}");
    const Reply reply = Serve(*m.server, "POST", "/items", "x");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.Has("Content-Type"), c.contentType.has_value());
    if (c.contentType) {
      EXPECT_EQ(reply.headers.Get("Content-Type"), *c.contentType);
    }
    EXPECT_EQ(reply.body, c.body);
    // The handler never ran and the world did not change.
    EXPECT_EQ(*m.calls, 0);
    EXPECT_TRUE(m.items->empty());
    // Recorded and counted like any answer, under the route's template.
    const auto events = m.Requests();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Data.at("template"), "/items");
    EXPECT_EQ(events[0].Data.at("status"), c.status);
    EXPECT_EQ(m.server->counters().routeCounts().at("POST /items"), 1u);
  }

  // Rate 0 never refuses.
  Model m;
  m.Network(R"({"enabled": true, "profile": {"default": {"reject": {"rate": 0, "status": 503}}}})");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Serve(*m.server, "POST", "/items", "x").status, 201);
}

TEST(ShapedServing, APathWithNoRouteTakesTheDefaultShape) {
  Model m;
  m.Network(R"({"enabled": true, "profile": {"default": {"in": {"base_ms": 30}},
                "endpoints": {"GET /items": {}}}})");
  auto lost = Start(*m.server, "GET", "/letters");
  ASSERT_EQ(m.delayer->waits.size(), 1u);
  EXPECT_EQ(m.delayer->waits[0].d, milliseconds(30));
  m.delayer->Release(0);
  ASSERT_TRUE(lost->done);
  EXPECT_EQ(lost->reply.status, 404);
  EXPECT_EQ(lost->reply.body, "{\"message\":\"No route in twin for GET /letters\"}\n");
  const auto events = m.Requests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data.at("template"), "");
  EXPECT_EQ(events[0].Data.at("status"), 404);
  EXPECT_EQ(m.server->counters().routeCounts().at("GET (no route)"), 1u);

  // The route's own empty entry: no delay.
  EXPECT_TRUE(Start(*m.server, "GET", "/items")->done);
}

TEST(ShapedServing, TheFirstStatusWinsAndSilenceIsA200) {
  Model m;
  m.Network(R"({"enabled": true, "profile": {"id": "calm"}})");
  Reply twice = Serve(*m.server, "GET", "/twice");
  EXPECT_EQ(twice.status, 201);
  EXPECT_EQ(twice.body, "first wins");
  Reply silent = Serve(*m.server, "GET", "/silent");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");
  const auto events = m.Requests();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Data.at("status"), 201);
  EXPECT_EQ(events[1].Data.at("status"), 200);
}

TEST(ShapedServing, AFailingHandlerAfterTheWaitCostsItsRequestA500) {
  Model m;
  m.Network(R"({"enabled": true, "profile": {"default": {"in": {"base_ms": 5}}}})");
  auto boom = Start(*m.server, "GET", "/boom", "");
  ASSERT_EQ(m.delayer->waits.size(), 1u);
  m.delayer->Release(0);
  ASSERT_TRUE(boom->done);
  EXPECT_EQ(boom->reply.status, 500);
  EXPECT_EQ(boom->reply.body, "");
  ASSERT_EQ(m.Requests().size(), 1u);
  EXPECT_EQ(m.Requests()[0].Data.at("status"), 500);
  // The world lock and the actor were given back.
  auto next = Start(*m.server, MakeRequest("GET", "/items", "", {{"X-Tamsel-Actor", "alice"}}));
  m.delayer->Release(0);
  EXPECT_TRUE(next->done);
  auto locked = m.server->LockWorld();
  EXPECT_EQ(locked.store().Actor(), "member");
}

TEST(ShapedServing, WithoutADelayerDelaysPassAtOnce) {
  Model m;
  m.server->SetDelayer(nullptr);
  m.Network(R"({"enabled": true, "profile": {"default": {"in": {"base_ms": 200}, "out": {"base_ms": 200}}}})");
  EXPECT_EQ(Serve(*m.server, "GET", "/items").status, 200);
}

// A model that shows what its handler was given: actor, path parameter,
// query, credential, headers and body, through a route, an alias that
// changes the method, a credential-required route and no route at all.
std::shared_ptr<Server> EchoServer() {
  TwinSpec spec;
  spec.Auth.Scheme = "basic";
  auto missing = std::make_shared<MissingCredential>();
  missing->Status = 401;
  missing->Body = json::object{{"error", "credential required"}};
  spec.MissingCredential = missing;
  spec.CredentialRequired = {"GET /private"};
  spec.Aliases = {{"POST", "/shortcut/{id}", "/things/{id}", "GET"}};
  spec.ServiceHosts = {"api.example.com"};
  auto server = MakeServer(std::move(spec));
  const Handler echo = [](Ctx& c) {
    json::object seen;
    seen["method"] = c.Method;
    seen["actor"] = c.Store->Actor();
    seen["id"] = c.Path("id");
    json::object query;
    for (const auto& [name, values] : c.Query) query[name] = values.front();
    seen["query"] = std::move(query);
    auto key = c.APIKey();
    seen["key"] = key ? json::value(*key) : json::value(nullptr);
    seen["custom"] = c.Headers.Get("X-Custom");
    seen["body"] = c.rawBody;
    seen["link"] = "https://api.example.com/things/" + c.Path("id");
    c.JSON(200, seen);
  };
  server->Handle("GET", "/things/{id}", echo);
  server->Handle("GET", "/private", echo);
  return server;
}

TEST(ShapedServing, AnswersAsDirectServingDoes) {
  const std::vector<Request> requests = {
      MakeRequest("GET", "/things/7?limit=5", "",
                  {{"X-Tamsel-Actor", "alice"}, {"Authorization", "Basic a2V5Og=="}, {"X-Custom", "c"}}),
      MakeRequest("POST", "/shortcut/9", R"({"limit": 2})", {{"Content-Type", "application/json"}}),
      MakeRequest("GET", "/private"),
      MakeRequest("get", "/nowhere"),
  };
  auto run = [&](bool shaped) {
    auto server = EchoServer();
    if (shaped) {
      auto locked = server->LockWorld();
      EXPECT_TRUE(locked.setNetworkJSON(R"({"enabled": true, "profile": {"default": {}}})", "test").ok());
    }
    std::vector<std::string> seen;
    for (const auto& req : requests) {
      const Reply reply = Serve(*server, req);
      std::string headers;
      for (const auto& [name, values] : reply.headers) headers += name + "=" + Join(values, ",") + ";";
      seen.push_back(std::to_string(reply.status) + " " + headers + " " + reply.body);
    }
    for (auto ev : server->activity().Events()) {
      ev.Data.erase("duration_ms");
      std::string data;
      EXPECT_TRUE(AppendJSON(data, ev.Data).ok());
      seen.push_back(ev.Kind + " " + ev.At + " " + data);
    }
    for (const auto& [key, n] : server->counters().routeCounts()) seen.push_back(key + " " + std::to_string(n));
    return seen;
  };
  const auto direct = run(false);
  const auto shaped = run(true);
  EXPECT_EQ(direct, shaped);
  // The requests did reach their handlers with their parts.
  ASSERT_GE(direct.size(), 4u);
  EXPECT_NE(direct[0].find(R"("actor":"alice")"), std::string::npos) << direct[0];
  EXPECT_NE(direct[0].find(R"("key":"key")"), std::string::npos) << direct[0];
  EXPECT_NE(direct[1].find(R"("query":{"limit":"2"})"), std::string::npos) << direct[1];
  EXPECT_EQ(direct[2].substr(0, 4), "401 ");
  EXPECT_EQ(direct[3].substr(0, 4), "404 ");
}

// The front's timer delayer, over loopback sockets.

// Forwards to another delayer and tells how many waits began and ended.
class CountingDelayer final : public Delayer {
 public:
  explicit CountingDelayer(std::shared_ptr<Delayer> inner) : inner_(std::move(inner)) {}

  void Sleep(nanoseconds d, std::function<void()> then) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++started_;
    }
    cv_.notify_all();
    inner_->Sleep(d, [this, then = std::move(then)] {
      then();
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++ended_;
      }
      cv_.notify_all();
    });
  }

  // Waits (10 s at most, so that a fault fails instead of hanging) until
  // that many waits began, or ended.
  bool WaitStarted(int n) { return WaitFor([&] { return started_ >= n; }); }
  bool WaitEnded(int n) { return WaitFor([&] { return ended_ >= n; }); }
  int ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }

 private:
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::shared_ptr<Delayer> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int ended_ = 0;
};

// Sends one request on a new connection and hangs up without reading.
void SendAndHangUp(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::close(fd);
}

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

TEST(TimerDelayer, ShapedRequestsWaitOnTheFrontsTimers) {
  Model m;
  auto http = std::make_shared<HttpServer>([&m](const ExchangePtr& ex) { m.server->ServeHTTP(ex); }, 1);
  ASSERT_TRUE(http->Listen("127.0.0.1:0").ok());
  auto counting = std::make_shared<CountingDelayer>(http->MakeDelayer());
  m.server->SetDelayer(counting);
  http->Start([](Error) {});
  const std::string addr = http->Addr();
  m.Network(R"({"enabled": true, "profile": {"endpoints": {"GET /items": {"in": {"base_ms": 5}},
                "GET /twice": {"in": {"base_ms": 600000}}}}})");

  // Answered once the wait is over.
  auto reply = HttpGet("http://" + addr + "/items", std::chrono::seconds(10));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(counting->WaitEnded(1));

  // A client that hangs up during the wait: its answer is finished for a
  // connection that is gone, and the request is still recorded.
  SendAndHangUp(PortOf(addr), "GET /items HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(counting->WaitEnded(2));
  EXPECT_EQ(m.Requests().size(), 2u);

  // A request still waiting when the server goes is dropped with it.
  SendAndHangUp(PortOf(addr), "GET /twice HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(counting->WaitStarted(3));
  http->Stop();
  http.reset();
  EXPECT_EQ(counting->ended(), 2);
  EXPECT_EQ(m.Requests().size(), 2u);
}

TEST(TimerDelayer, RunsLaterOnThePoolAndDropsWaitsOnceTheServerIsGone) {
  auto http = std::make_shared<HttpServer>([](const ExchangePtr&) {}, 1);
  ASSERT_TRUE(http->Listen("127.0.0.1:0").ok());
  http->Start([](Error) {});
  std::shared_ptr<Delayer> delayer = http->MakeDelayer();

  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  std::thread::id ranOn;
  delayer->Sleep(milliseconds(1), [&] {
    std::lock_guard<std::mutex> lock(mu);
    ran = true;
    ranOn = std::this_thread::get_id();
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
    EXPECT_NE(ranOn, std::this_thread::get_id());
  }

  http->Stop();
  http.reset();
  auto held = std::make_shared<int>(0);
  bool late = false;
  delayer->Sleep(milliseconds(1), [held, &late] { late = true; });
  EXPECT_FALSE(late);
  EXPECT_EQ(held.use_count(), 1);  // the dropped wait let go of what it held
}

}  // namespace
}  // namespace tamsel
