#include "runtime/control/events_stream.hpp"

#include <atomic>

#include "runtime/base/text.hpp"
#include "runtime/json/json_writer.hpp"
#include "runtime/request/query.hpp"
#include "runtime/request/reply.hpp"

namespace tamsel {

namespace {

// A quiet stream gets a comment this often, so that proxies keep it open.
constexpr std::chrono::seconds kKeepAliveEvery{15};
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
// Events are written only while less than this waits to be sent; a live
// client that stops reading lets its subscription's queue fill and loses
// events.
constexpr size_t kHighWater = 64 << 10;
// The most events one page of the JSON list holds: the log's own bound.
constexpr int64_t kEventsPageMax = 1000;

// "id: 7\nevent: request\ndata: {...}\n\n". The writer escapes every line
// break inside strings, so the JSON is one line.
std::string EventFrame(const Event& ev) {
  std::string out = "id: " + std::to_string(ev.Seq) + "\nevent: " + ev.Kind + "\ndata: ";
  if (!AppendJSON(out, EventJSON(ev)).ok()) return {};
  out += "\n\n";
  return out;
}

bool WantsEventStream(const Headers& headers) {
  const auto* values = headers.Values("Accept");
  if (values == nullptr) return false;
  for (const auto& v : *values) {
    if (ToLowerASCII(v).find("text/event-stream") != std::string::npos) return true;
  }
  return false;
}

// Moves events from the log into one stream. Lives as long as the stream
// holds it; runs only on the stream's sequence.
//
// A stream that resumes from a cursor first replays the log itself, event
// by event and only while less than kHighWater waits to be sent, and goes
// on from the last event sent each time the connection drains: a replay
// holds no more than a live stream does, and misses only what the
// log has dropped meanwhile. Once it has caught up it takes live events from
// its subscription, like a stream that gave no cursor.
class EventPump {
 public:
  EventPump(std::weak_ptr<StreamSink> sink, Subscription sub, std::optional<int64_t> since)
      : sink_(std::move(sink)), sub_(std::move(sub)), lastSent_(since.value_or(0)), replaying_(since.has_value()) {}
  ~EventPump() { sub_.cancel(); }
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // Sends what is owed, skipping events already sent.
  void Pump() {
    auto sink = sink_.lock();
    if (!sink) return;
    if (replaying_ && !Replay(*sink)) return;
    // The events waiting are written together, in one piece.
    std::string frames;
    const size_t pending = sink->Pending();
    while (pending + frames.size() < kHighWater) {
      std::optional<Event> ev = sub_.events->TryPop();
      if (!ev) {
        sink->Write(std::move(frames));
        if (sub_.events->closed()) sink->End();
        return;
      }
      if (ev->Seq <= lastSent_) continue;
      lastSent_ = ev->Seq;
      frames += EventFrame(*ev);
    }
    sink->Write(std::move(frames));
  }

  void Cancel() { sub_.cancel(); }

 private:
  // Sends logged events after the last one sent; true once none is left.
  bool Replay(StreamSink& sink) {
    // Whatever the subscription holds is in the log as well; emptying it
    // keeps it from filling (and from dropping live events) while the
    // replay waits for the client. An event appended from here on is found
    // by the replay, or queued for the live part, or both.
    while (sub_.events->TryPop()) {
    }
    if (sub_.events->closed()) {
      sink.End();
      return false;
    }
    bool emptied = true;
    std::string frames;
    const size_t pending = sink.Pending();
    while (pending + frames.size() < kHighWater) {
      std::optional<Event> ev = sub_.after(lastSent_);
      if (!ev && emptied) {
        sink.Write(std::move(frames));
        replaying_ = false;
        return true;
      }
      if (!ev) {
        // Caught up, but the subscription may be full of copies of events
        // sent meanwhile, and a full one refuses the next live event. Emptied
        // first and the log asked once more, an event appended meanwhile is
        // either found in the log or queued.
        while (sub_.events->TryPop()) {
        }
        emptied = true;
        continue;
      }
      emptied = false;
      lastSent_ = ev->Seq;
      frames += EventFrame(*ev);
    }
    sink.Write(std::move(frames));
    return false;
  }

  std::weak_ptr<StreamSink> sink_;
  Subscription sub_;
  int64_t lastSent_;
  bool replaying_;
};

// What the activity log's offer reaches: it only schedules a pump, once per
// burst, and holds no strong reference to the pump, so the pump is never
// destroyed under the log's lock.
struct PumpWake {
  StreamPoster post;
  std::weak_ptr<EventPump> pump;
  std::atomic<bool> scheduled{false};

  void Notify(const std::shared_ptr<PumpWake>& self) {
    if (scheduled.exchange(true)) return;
    post([self] {
      self->scheduled = false;
      if (auto p = self->pump.lock()) p->Pump();
    });
  }
};

// The event's JSON as the writer gives EventJSON(ev), without the copy:
// members in byte order ("at", "data" when it has members, "kind", "seq").
Status AppendEventJSON(std::string& out, const Event& ev) {
  out += "{\"at\":";
  AppendJSONString(out, ev.At);
  if (!ev.Data.empty()) {
    out += ",\"data\":";
    if (Status st = AppendJSON(out, ev.Data); !st.ok()) return st;
  }
  out += ",\"kind\":";
  AppendJSONString(out, ev.Kind);
  out += ",\"seq\":";
  out += std::to_string(ev.Seq);
  out += '}';
  return {};
}

// The JSON list of events, written as the client reads it: the events are
// the log's own, shared, and each is encoded when its turn comes, while less
// than kHighWater waits to be sent. The text is what the writer gives for
// {"events": [...]} (and "next", for a page).
struct EventsPage {
  std::vector<std::shared_ptr<const Event>> events;
  std::string end = "]}\n";  // what follows the list
  size_t sent = 0;           // events written so far
  bool begun = false;

  // Writes on while the client keeps up; ends the body after the last.
  void Pump(StreamSink& sink) {
    std::string batch;
    if (!begun) {
      batch = kBegin;
      begun = true;
    }
    const size_t pending = sink.Pending();
    while (sent < events.size() && pending + batch.size() < kHighWater) {
      if (sent > 0) batch += ',';
      // Encoded once already, when the length was measured.
      (void)AppendEventJSON(batch, *events[sent]);
      ++sent;
    }
    const bool last = sent == events.size();
    if (last) batch += end;
    sink.Write(std::move(batch));
    if (last) sink.End();
  }

  static constexpr std::string_view kBegin = "{\"events\":[";
};

// Answers with the page's JSON, its length measured first (each event
// encoded and let go), its body written as the client reads it.
void ServePage(const std::shared_ptr<EventsPage>& page, const ExchangePtr& ex) {
  uint64_t length = EventsPage::kBegin.size() + page->end.size();
  std::string scratch;
  for (size_t i = 0; i < page->events.size(); ++i) {
    scratch.clear();
    if (!AppendEventJSON(scratch, *page->events[i]).ok()) {
      // Not the writer's text: answered as the writer answers it.
      json::array events;
      for (const auto& ev : page->events) events.push_back(EventJSON(*ev));
      writeJSON(ex->response, 200, json::object{{"events", std::move(events)}});
      ex->Finish();
      return;
    }
    length += scratch.size() + (i > 0 ? 1 : 0);
  }
  ex->response.Header().Set("Content-Type", "application/json");
  ex->response.WriteHeader(200);
  ex->SizedBody(length, [page](const std::shared_ptr<StreamSink>& sink) {
    sink->OnDrained([weak = std::weak_ptr<StreamSink>(sink), page] {
      if (auto s = weak.lock()) page->Pump(*s);
    });
    page->Pump(*sink);
  });
  ex->Finish();
}

// The cursor a client resumes from: Last-Event-ID, else ?since=N; none when
// neither is given. False when a given value is not an integer.
bool ResumeCursor(const Request& req, const QueryValues& query, std::optional<int64_t>& cursor) {
  std::string text;
  if (req.headers.Has("Last-Event-ID")) {
    text = req.headers.Get("Last-Event-ID");
  } else if (auto it = query.find("since"); it != query.end() && !it->second.empty()) {
    text = it->second.front();
  } else {
    return true;
  }
  cursor = ParseInt64(text);
  return cursor.has_value();
}

}  // namespace

namespace {
void StartEventStream(ActivityLog& activity, const std::shared_ptr<StreamSink>& sink, std::optional<int64_t> since);
}  // namespace

void ServeEvents(ActivityLog& activity, const ExchangePtr& ex) {
  const Request& req = ex->request;
  const QueryValues query = ParseQuery(req.rawQuery);
  std::optional<int64_t> since;
  if (!ResumeCursor(req, query, since)) {
    writeJSON(ex->response, 400, MessageBody("events: since must be an integer event number"));
    ex->Finish();
    return;
  }

  if (!WantsEventStream(req.headers) || req.method == "HEAD") {
    std::optional<int64_t> limit;
    if (auto it = query.find("limit"); it != query.end()) {
      limit = it->second.empty() ? std::nullopt : ParseInt64(it->second.front());
      if (!limit || *limit < 1 || *limit > kEventsPageMax) {
        writeJSON(ex->response, 400, MessageBody("events: limit must be a whole number from 1 to 1000"));
        ex->Finish();
        return;
      }
    }
    std::string kind;
    if (auto it = query.find("kind"); it != query.end() && !it->second.empty()) kind = it->second.front();
    auto page = std::make_shared<EventsPage>();
    for (auto& ev : activity.SharedEvents()) {
      if (since && ev->Seq <= *since) continue;
      if (!kind.empty() && ev->Kind != kind) continue;
      if (limit && static_cast<int64_t>(page->events.size()) >= *limit) break;
      page->events.push_back(std::move(ev));
    }
    if (limit) {
      // A page names the last event it gives, to pass as `since` for the next.
      page->end = "],\"next\":";
      page->end += page->events.empty() ? "null" : std::to_string(page->events.back()->Seq);
      page->end += "}\n";
    }
    ServePage(page, ex);
    return;
  }

  Headers& h = ex->response.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("X-Accel-Buffering", "no");
  ex->response.WriteHeader(200);
  ex->StreamBody([&activity, since](const std::shared_ptr<StreamSink>& sink) {
    StartEventStream(activity, sink, since);
  });
  ex->Finish();
}

namespace {

void StartEventStream(ActivityLog& activity, const std::shared_ptr<StreamSink>& sink, std::optional<int64_t> since) {
  // Subscribe before the replay reads the log: an event appended in between
  // is then in both, and the pump skips it by its number.
  auto wake = std::make_shared<PumpWake>();
  wake->post = sink->poster();
  Subscription sub = activity.Subscribe([wake] { wake->Notify(wake); });
  // A cursor past the newest event was given by a twin whose log started
  // over (a restart): the replay begins with the oldest retained event.
  if (since && *since > activity.LastSeq()) since = 0;

  auto pump = std::make_shared<EventPump>(sink, std::move(sub), since);
  wake->pump = pump;
  sink->OnDrained([weak = std::weak_ptr<EventPump>(pump)] {
    if (auto p = weak.lock()) p->Pump();
  });
  // The stream owns the pump; its end cancels the subscription.
  sink->OnEnd([pump] { pump->Cancel(); });
  sink->KeepAlive(kKeepAliveEvery, std::string(kKeepAliveComment));
  pump->Pump();
}

}  // namespace

}  // namespace tamsel
