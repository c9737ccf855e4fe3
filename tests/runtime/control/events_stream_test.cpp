// The activity stream: the JSON list with its filters, and the event stream
// fed through a fake sink — replay after a cursor, live events, no event lost
// or sent twice around the subscription, backpressure and the end.
#include <gtest/gtest.h>

#include "runtime/json/json_writer.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeRequest;
using testing::MakeServer;
using testing::Serve;
using testing::ServeStream;

std::shared_ptr<Server> TickServer() {
  auto server = MakeServer(TwinSpec{});
  server->Handle("GET", "/tick", [](Ctx& c) { c.JSON(200, json::object{}); });
  return server;
}

// The ids of the frames in an event stream's text, in order.
std::vector<int64_t> FrameIDs(const std::string& text) {
  std::vector<int64_t> ids;
  for (size_t at = text.find("id: "); at != std::string::npos; at = text.find("id: ", at + 1)) {
    ids.push_back(std::stoll(text.substr(at + 4)));
  }
  return ids;
}

TEST(EventsJSON, ListsRetainedEventsWithFilters) {
  auto server = TickServer();
  Serve(*server, "GET", "/tick");
  Serve(*server, "POST", "/_tamsel/reset");
  Serve(*server, "GET", "/tick");
  // The reset cleared the log; what is left is its own event and one request.
  auto all = Serve(*server, "GET", "/_tamsel/events").JSON().at("events").as_array();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("kind"), "control");
  EXPECT_EQ(all[0].at("seq"), 2);
  auto requests = Serve(*server, "GET", "/_tamsel/events?kind=request").JSON().at("events").as_array();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("data").at("path"), "/tick");
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/events?since=2").JSON().at("events").as_array().size(), 1u);
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/events?since=two").status, 400);
  EXPECT_EQ(server->counters().routeCounts()["GET control:/_tamsel/events"], 4u);
}

// With limit, the list is a page: the first N events after the cursor (of
// the kind asked for), and "next", the last one's number to pass as since;
// null once a page holds none. Without it, the reply is the whole list.
TEST(EventsJSON, LimitPagesTheList) {
  auto server = TickServer();
  for (int i = 0; i < 5; ++i) Serve(*server, "GET", "/tick");
  Serve(*server, "POST", "/_tamsel/seed-rng", R"({"seed": 3})");  // event 6, a control event
  auto seqs = [](const json::value& page) {
    std::vector<int64_t> out;
    for (const auto& ev : page.at("events").as_array()) out.push_back(ev.at("seq").as_int64());
    return out;
  };
  const struct {
    const char* query;
    std::vector<int64_t> events;
    json::value next;
  } cases[] = {
      {"limit=2", {1, 2}, 2},
      {"limit=2&since=2", {3, 4}, 4},
      {"limit=2&since=4", {5, 6}, 6},
      {"limit=2&since=6", {}, nullptr},
      {"limit=1000", {1, 2, 3, 4, 5, 6}, 6},
      {"limit=3&kind=control", {6}, 6},
      {"limit=1&since=500", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = Serve(*server, "GET", std::string("/_tamsel/events?") + c.query);
    ASSERT_EQ(reply.status, 200) << c.query;
    const json::value page = reply.JSON();
    EXPECT_EQ(seqs(page), c.events) << c.query;
    EXPECT_EQ(page.at("next"), c.next) << c.query;
    EXPECT_EQ(page.as_object().size(), 2u) << c.query;
  }
  // Without limit: only the list, as the whole log encodes.
  auto whole = Serve(*server, "GET", "/_tamsel/events");
  json::array all;
  for (const Event& ev : server->activity().Events()) all.push_back(EventJSON(ev));
  EXPECT_EQ(whole.body, *EncodeJSONLine(json::object{{"events", all}}));

  for (const char* bad : {"limit=0", "limit=1001", "limit=-3", "limit=ten", "limit=", "limit=2&since=x"}) {
    auto reply = Serve(*server, "GET", std::string("/_tamsel/events?") + bad);
    EXPECT_EQ(reply.status, 400) << bad;
    if (std::string_view(bad) != "limit=2&since=x") {
      EXPECT_EQ(reply.body, "{\"message\":\"events: limit must be a whole number from 1 to 1000\"}\n") << bad;
    }
  }
}

TEST(EventsStream, ReplaysAfterTheCursorThenSendsLiveEvents) {
  auto server = TickServer();
  for (int i = 0; i < 3; ++i) Serve(*server, "GET", "/tick");
  auto stream = ServeStream(*server, MakeRequest("GET", "/_tamsel/events?since=1", "",
                                                 {{"Accept", "text/event-stream"}}));
  EXPECT_EQ(stream.reply.status, 200);
  EXPECT_EQ(stream.reply.headers.Get("Content-Type"), "text/event-stream");
  ASSERT_NE(stream.sink, nullptr);
  EXPECT_EQ(FrameIDs(stream.sink->written), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(stream.sink->keepAlivePeriod, std::chrono::seconds(15));
  EXPECT_EQ(stream.sink->keepAliveBytes, ": keep-alive\n\n");

  Serve(*server, "GET", "/tick");
  // Live events reach the stream on its own sequence, not on the thread
  // that appended them.
  EXPECT_EQ(FrameIDs(stream.sink->written).size(), 2u);
  stream.sink->RunPosted();
  EXPECT_EQ(FrameIDs(stream.sink->written), (std::vector<int64_t>{2, 3, 4}));
  const std::string last = stream.sink->written.substr(stream.sink->written.rfind("id: 4"));
  EXPECT_EQ(last.substr(0, last.find("data: ")), "id: 4\nevent: request\n");
  EXPECT_EQ(last.substr(last.size() - 2), "\n\n");
  EXPECT_EQ(last.find('\n', last.find("data: ")), last.size() - 2) << "data is one line";
}

TEST(EventsStream, LastEventIDWinsOverSinceAndNoCursorMeansLiveOnly) {
  auto server = TickServer();
  for (int i = 0; i < 3; ++i) Serve(*server, "GET", "/tick");
  auto resumed = ServeStream(*server, MakeRequest("GET", "/_tamsel/events?since=0", "",
                                                  {{"Accept", "text/event-stream"}, {"Last-Event-ID", "2"}}));
  EXPECT_EQ(FrameIDs(resumed.sink->written), (std::vector<int64_t>{3}));
  auto live = ServeStream(*server, MakeRequest("GET", "/_tamsel/events", "", {{"Accept", "text/event-stream"}}));
  EXPECT_EQ(live.sink->written, "");
}

// A cursor past the newest event comes from a client of an earlier twin
// (or one whose log started over): the stream replays the whole log, then
// goes on live; a cursor at the newest event replays nothing.
TEST(EventsStream, CursorPastTheNewestEventReplaysTheWholeLog) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* target;
    std::vector<int64_t> replayed;
  } cases[] = {
      {"Last-Event-ID past the head", {{"Last-Event-ID", "500"}}, "/_tamsel/events", {1, 2, 3}},
      {"since past the head", {}, "/_tamsel/events?since=500", {1, 2, 3}},
      {"just past the head", {{"Last-Event-ID", "4"}}, "/_tamsel/events", {1, 2, 3}},
      {"at the head", {{"Last-Event-ID", "3"}}, "/_tamsel/events", {}},
  };
  for (const auto& c : cases) {
    auto server = TickServer();
    for (int i = 0; i < 3; ++i) Serve(*server, "GET", "/tick");
    auto headers = c.headers;
    headers.emplace_back("Accept", "text/event-stream");
    auto stream = ServeStream(*server, MakeRequest("GET", c.target, "", headers));
    ASSERT_NE(stream.sink, nullptr) << c.name;
    EXPECT_EQ(FrameIDs(stream.sink->written), c.replayed) << c.name;
    Serve(*server, "GET", "/tick");
    stream.sink->RunPosted();
    auto live = c.replayed;
    live.push_back(4);
    EXPECT_EQ(FrameIDs(stream.sink->written), live) << c.name;
  }
}

TEST(EventsStream, SlowClientLosesEventsWithoutSlowingTheTwin) {
  auto server = TickServer();
  auto stream = ServeStream(*server, MakeRequest("GET", "/_tamsel/events", "", {{"Accept", "text/event-stream"}}));
  stream.sink->pending = 1 << 20;  // the client has stopped reading
  for (int i = 0; i < 300; ++i) Serve(*server, "GET", "/tick");
  stream.sink->RunPosted();
  EXPECT_EQ(stream.sink->written, "");
  // Once it catches up, it gets what its queue held: the first 256.
  stream.sink->Drained();
  const auto ids = FrameIDs(stream.sink->written);
  ASSERT_EQ(ids.size(), 256u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 256);
}

// Serves `n` requests whose paths are `bytes` long.
void ServeLongPaths(Server& server, int n, size_t bytes) {
  for (int i = 0; i < n; ++i) Serve(server, "GET", "/" + std::string(bytes - 1, 'p'));
}

// Lets the client read everything written until the stream has caught up;
// returns how many times it drained.
int DrainUntilIdle(testing::FakeStreamSink& sink) {
  int rounds = 0;
  while (sink.pending > 0 && rounds < 10000) {
    sink.Drained();
    sink.RunPosted();
    ++rounds;
  }
  return rounds;
}

constexpr size_t kHighWater = 64 << 10;

// A replay writes only while less than 64 KiB waits to be sent, and goes on
// from the last event sent when the client has read it; nothing is lost or
// sent twice, events appended meanwhile included.
TEST(EventsStream, ReplayWaitsForTheClientAndResumesWhereItStopped) {
  auto server = TickServer();
  ServeLongPaths(*server, 40, 4000);
  auto stream = ServeStream(*server, MakeRequest("GET", "/_tamsel/events?since=0", "",
                                                 {{"Accept", "text/event-stream"}}));
  ASSERT_NE(stream.sink, nullptr);
  auto& sink = *stream.sink;
  const auto first = FrameIDs(sink.written);
  ASSERT_FALSE(first.empty());
  EXPECT_LT(first.size(), 40u);
  EXPECT_GE(sink.written.size(), kHighWater);
  EXPECT_LT(sink.written.size(), kHighWater + 5000) << "one frame past the mark at most";

  // Events appended while the client does not read wait in the log.
  for (int i = 0; i < 5; ++i) Serve(*server, "GET", "/tick");
  sink.RunPosted();
  EXPECT_EQ(FrameIDs(sink.written), first);

  EXPECT_GT(DrainUntilIdle(sink), 1);
  std::vector<int64_t> want;
  for (int64_t id = 1; id <= 45; ++id) want.push_back(id);
  EXPECT_EQ(FrameIDs(sink.written), want);

  // Caught up, it goes on live.
  Serve(*server, "GET", "/tick");
  sink.RunPosted();
  EXPECT_EQ(FrameIDs(sink.written).back(), 46);
  EXPECT_EQ(FrameIDs(sink.written).size(), 46u);
}

// A replay that waits while the log moves on loses only what the log drops,
// however many events arrive meanwhile.
TEST(EventsStream, StalledReplayLosesOnlyWhatTheLogDropped) {
  auto server = TickServer();
  ServeLongPaths(*server, 30, 4000);
  auto stream = ServeStream(*server, MakeRequest("GET", "/_tamsel/events?since=0", "",
                                                 {{"Accept", "text/event-stream"}}));
  auto& sink = *stream.sink;
  const auto first = FrameIDs(sink.written);
  ASSERT_FALSE(first.empty());
  ASSERT_LT(first.back(), 30);
  for (int i = 0; i < 1100; ++i) Serve(*server, "GET", "/tick");  // the log now holds 131 to 1130
  sink.RunPosted();
  DrainUntilIdle(sink);
  std::vector<int64_t> want = first;
  for (int64_t id = 131; id <= 1130; ++id) want.push_back(id);
  EXPECT_EQ(FrameIDs(sink.written), want);
}

// The JSON list holds each long path cut to 8 KiB, marked as cut.
TEST(EventsJSON, LongPathsAreCut) {
  auto server = TickServer();
  ServeLongPaths(*server, 50, 200 << 10);
  const auto reply = Serve(*server, "GET", "/_tamsel/events");
  EXPECT_LT(reply.body.size(), 50u * 9000);
  const auto events = reply.JSON().at("events").as_array();
  ASSERT_EQ(events.size(), 50u);
  for (const auto& ev : events) {
    EXPECT_EQ(ev.at("data").at("path").as_string(), "/" + std::string(8188, 'p') + "\xE2\x80\xA6");
  }
}

TEST(EventsStream, EndingTheStreamEndsTheSubscription) {
  auto server = TickServer();
  auto stream = ServeStream(*server, MakeRequest("GET", "/_tamsel/events", "", {{"Accept", "text/event-stream"}}));
  std::weak_ptr<testing::FakeStreamSink> weak = stream.sink;
  stream.sink->Gone();
  Serve(*server, "GET", "/tick");
  EXPECT_EQ(stream.sink->RunPosted(), 0u);
  EXPECT_EQ(stream.sink->written, "");
  // The pump held by the stream is gone with it; the log no longer offers to
  // its queue (a queue it still held would keep filling).
  stream.sink.reset();
  EXPECT_TRUE(weak.expired());
  for (int i = 0; i < 10; ++i) Serve(*server, "GET", "/tick");
}

TEST(EventsStream, HeadRequestAndPlainAcceptGetJSON) {
  auto server = TickServer();
  auto head = ServeStream(*server, MakeRequest("HEAD", "/_tamsel/events", "", {{"Accept", "text/event-stream"}}));
  EXPECT_EQ(head.sink, nullptr);
  auto plain = ServeStream(*server, MakeRequest("GET", "/_tamsel/events", "", {{"Accept", "application/json"}}));
  EXPECT_EQ(plain.sink, nullptr);
  EXPECT_EQ(plain.reply.body, "{\"events\":[]}\n");
}

}  // namespace
}  // namespace tamsel
