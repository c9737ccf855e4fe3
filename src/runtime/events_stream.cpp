// The activity stream at /_tamsel/events: a Server-Sent Events stream for a
// client that asks for one (Accept: text/event-stream), else a JSON list of
// the retained events. Served without the world lock: the activity log has
// its own.
#include <atomic>

#include "runtime/json_writer.hpp"
#include "runtime/query.hpp"
#include "runtime/reply.hpp"
#include "runtime/server.hpp"
#include "runtime/text.hpp"

namespace tamsel {

namespace {

// A quiet stream gets a comment this often, so that proxies keep it open.
constexpr std::chrono::seconds kKeepAliveEvery{15};
constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
// Events are taken from the subscription only while less than this waits to
// be sent; a client that stops reading lets its queue fill and loses events.
constexpr size_t kHighWater = 64 << 10;

// "id: 7\nevent: request\ndata: {...}\n\n". The writer escapes every line
// break inside strings, so the JSON is one line.
std::string EventFrame(const Event& ev) {
  std::string out = "id: " + std::to_string(ev.Seq) + "\nevent: " + ev.Kind + "\ndata: ";
  if (AppendJSON(out, EventJSON(ev))) return {};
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

// Moves events from one subscription into one stream. Lives as long as the
// stream holds it; runs only on the stream's sequence.
class EventPump {
 public:
  EventPump(std::weak_ptr<StreamSink> sink, Subscription sub, int64_t lastSent)
      : sink_(std::move(sink)), sub_(std::move(sub)), lastSent_(lastSent) {}
  ~EventPump() { sub_.cancel(); }
  EventPump(const EventPump&) = delete;
  EventPump& operator=(const EventPump&) = delete;

  // Sends what the subscription holds, skipping events already sent.
  void Pump() {
    auto sink = sink_.lock();
    if (!sink) return;
    while (sink->Pending() < kHighWater) {
      std::optional<Event> ev = sub_.events->TryPop();
      if (!ev) {
        if (sub_.events->closed()) sink->End();
        return;
      }
      if (ev->Seq <= lastSent_) continue;
      lastSent_ = ev->Seq;
      sink->Write(EventFrame(*ev));
    }
  }

  void Cancel() { sub_.cancel(); }

 private:
  std::weak_ptr<StreamSink> sink_;
  Subscription sub_;
  int64_t lastSent_;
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

void Server::serveEvents(const ExchangePtr& ex) {
  const Request& req = ex->request;
  const QueryValues query = ParseQuery(req.rawQuery);
  std::optional<int64_t> since;
  if (!ResumeCursor(req, query, since)) {
    writeJSON(ex->response, 400, MessageBody("events: since must be an integer event number"));
    ex->Finish();
    return;
  }

  if (!WantsEventStream(req.headers) || req.method == "HEAD") {
    std::string kind;
    if (auto it = query.find("kind"); it != query.end() && !it->second.empty()) kind = it->second.front();
    json::array events;
    for (const Event& ev : activity_.Events()) {
      if (since && ev.Seq <= *since) continue;
      if (!kind.empty() && ev.Kind != kind) continue;
      events.push_back(EventJSON(ev));
    }
    writeJSON(ex->response, 200, json::object{{"events", std::move(events)}});
    ex->Finish();
    return;
  }

  Headers& h = ex->response.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("X-Accel-Buffering", "no");
  ex->response.WriteHeader(200);
  ex->StreamBody([this, since](const std::shared_ptr<StreamSink>& sink) { startEventStream(sink, since); });
  ex->Finish();
}

void Server::startEventStream(const std::shared_ptr<StreamSink>& sink, std::optional<int64_t> since) {
  // Subscribe before reading the retained events: an event appended in
  // between is then in both, and the pump skips it by its number.
  auto wake = std::make_shared<PumpWake>();
  wake->post = sink->poster();
  Subscription sub = activity_.Subscribe([wake] { wake->Notify(wake); });

  int64_t lastSent = 0;
  if (since) {
    lastSent = *since;
    for (const Event& ev : activity_.Events()) {
      if (ev.Seq <= lastSent) continue;
      lastSent = ev.Seq;
      sink->Write(EventFrame(ev));
    }
  }
  auto pump = std::make_shared<EventPump>(sink, std::move(sub), lastSent);
  wake->pump = pump;
  sink->OnDrained([weak = std::weak_ptr<EventPump>(pump)] {
    if (auto p = weak.lock()) p->Pump();
  });
  // The stream owns the pump; its end cancels the subscription.
  sink->OnEnd([pump] { pump->Cancel(); });
  sink->KeepAlive(kKeepAliveEvery, std::string(kKeepAliveComment));
  pump->Pump();
}

}  // namespace tamsel
