// The activity log: everything that happens to the twin (requests, control
// operations, side effects), the latest events kept in order, each new one
// pushed to live subscribers (the console printer among them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base/mutex.hpp"
#include "runtime/json/json.hpp"

namespace tamsel {

struct Event {
  int64_t Seq = 0;
  std::string Kind;  // "request", "control" or "effect"
  std::string At;    // world time, RFC 3339 with up to nine fractional digits
  json::object Data;
};

// The event as JSON: "seq", "kind", "at", and "data" when it has members.
json::object EventJSON(const Event& ev);

// The receiving end of one subscription: a bounded queue that the log offers
// events to without waiting. Once closed, Pop hands out what is left and then
// reports the end of the stream.
class SubscriberQueue {
 public:
  explicit SubscriberQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the event unless the queue is full or closed; never waits.
  bool Offer(const Event& ev);
  // The next event, waiting for one; nullopt once the queue is closed and
  // empty.
  std::optional<Event> Pop();
  // The next event if one is queued; never waits.
  std::optional<Event> TryPop();
  // fn runs after each event that enters the queue and once when it closes,
  // on the thread that offered or closed. It runs with the activity log's
  // lock held: it must only hand work on (never append to the log, subscribe
  // or cancel). Set before the queue is shared.
  void SetNotify(std::function<void()> fn) { notify_ = std::move(fn); }
  void Close();
  bool closed() const;

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::function<void()> notify_;
  std::deque<Event> events_ GUARDED_BY(mu_);
  size_t capacity_;
  bool closed_ GUARDED_BY(mu_) = false;
};

struct Subscription {
  std::shared_ptr<SubscriberQueue> events;
  // Ends the subscription and closes its queue. Runs once however often it
  // is called, and is safe to call after the log is gone.
  std::function<void()> cancel;
  // The oldest retained event numbered after `seq` (see EventAfter), for a
  // subscriber that catches up on the log at its own pace; nothing once the
  // log is gone.
  std::function<std::optional<Event>(int64_t seq)> after;
};

// Thread-safe; its lock is a leaf lock, taken under the world lock and never
// the other way round.
class ActivityLog {
 public:
  // Room in each subscriber's queue.
  static constexpr size_t kSubscriberQueue = 256;
  // The longest text an event keeps, in bytes. A path, detail or payload
  // text (or member name) beyond it is stored as its longest prefix that
  // ends on a character boundary and leaves room for a closing ellipsis
  // ("…"), so that a few huge requests cannot make the log, and every stream
  // replaying it, hold megabytes per event.
  static constexpr size_t kMaxText = 8 << 10;
  // What one event's data may hold, its texts and member names counted by
  // their length and every other value by the size of a value. Members and
  // items beyond it are dropped, a closing "…" member or item in their
  // place, so that a body of many small members cannot make an event large.
  static constexpr size_t kMaxData = 64 << 10;
  // The most events kept of those appended aside (AppendAside), besides the
  // log's own bound.
  static constexpr size_t kAsideMax = 100;

  explicit ActivityLog(size_t max);

  // Numbers and stores one event, its texts cut to kMaxText and its data to
  // kMaxData, dropping the oldest beyond the bound, and offers it to every
  // subscriber; a subscriber whose queue is full misses it. Returns the event
  // with its number.
  Event Append(std::string kind, std::string at, json::object data);
  // The same for an operation that may come in floods (a WebSocket
  // gateway's snapshot steps): numbered and offered in turn with the rest,
  // but kept under a bound of its own, kAsideMax (or the log's, when that is
  // smaller), so that however many come they push out only their own kind,
  // never requests, resets or other operations.
  Event AppendAside(std::string kind, std::string at, json::object data);
  // A copy of the retained events, oldest first.
  std::vector<Event> Events() const;
  // The retained events, oldest first, shared with the log rather than
  // copied: an event once stored never changes.
  std::vector<std::shared_ptr<const Event>> SharedEvents() const;
  // A copy of the oldest retained event numbered after `seq`; nothing when
  // no retained event is. Events the bound has dropped are skipped.
  std::optional<Event> EventAfter(int64_t seq) const;
  // The number of the newest event appended, retained or not; 0 before the
  // first.
  int64_t LastSeq() const;
  // Drops every event; numbering goes on, so numbers never repeat.
  void Clear();
  // A new subscriber, which receives the events appended from now on.
  // `notify`, when given, is installed as the queue's notify function (see
  // SubscriberQueue::SetNotify) before the queue can receive anything.
  Subscription Subscribe(std::function<void()> notify = nullptr);

 private:
  // Shared with the cancel operations, which may outlive the log.
  struct State {
    explicit State(size_t max) : max(max) {}

    Mutex mu;
    // A ring: once full, the slot of the oldest event (at `head`) takes the
    // newest, so appending never moves the other events.
    std::vector<std::shared_ptr<const Event>> ring GUARDED_BY(mu);
    size_t head GUARDED_BY(mu) = 0;
    // The events appended aside, a ring of their own in the same way.
    std::vector<std::shared_ptr<const Event>> aside GUARDED_BY(mu);
    size_t asideHead GUARDED_BY(mu) = 0;
    const size_t max;
    int64_t seq GUARDED_BY(mu) = 0;
    std::vector<std::shared_ptr<SubscriberQueue>> subs GUARDED_BY(mu);

    std::optional<Event> EventAfterLocked(int64_t after) const REQUIRES(mu);
    std::vector<std::shared_ptr<const Event>> EventsLocked() const REQUIRES(mu);
    Event AppendLocked(std::string kind, std::string at, json::object data, bool aside) REQUIRES(mu);
  };
  std::shared_ptr<State> state_;
};

}  // namespace tamsel
