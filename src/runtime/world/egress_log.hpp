// The egress log: the side effects that handlers report, in the order they
// happen, kept up to a retention bound. Readers (the control plane, the
// WebSocket gateway) take copies; a reader that passes back the cursor it was
// last given sees every retained event exactly once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base/mutex.hpp"
#include "runtime/json/json.hpp"

namespace tamsel {

struct EgressEvent {
  int64_t Seq = 0;     // position in the log + 1, so the first event after a clear is 1
  std::string Effect;  // the name of the side effect
  std::string Type;    // shown in preference to Effect
  std::string Owner;   // the actor the effect belongs to; empty: nobody in particular
  std::optional<json::object> Payload;
};

// The event as JSON, members in field order: "seq", "effect", "type", then
// "owner" and "payload" only when they are not empty.
json::object EgressEventJSON(const EgressEvent& ev);

// The data of the "effect" activity event that mirrors an egress event:
// "effect", "type", "payload" (null when absent) and, for an owned event,
// "owner".
json::object EffectEventData(const EgressEvent& ev);

// What EventsSince hands back: the events after the cursor, the cursor to
// pass next time, and how many times the log has been cleared. A reader that
// sees the clear count move knows its cursor counted positions of a log that
// is gone, and reads again from 0.
struct EgressBatch {
  std::vector<EgressEvent> events;
  int64_t cursor = 0;
  uint64_t clears = 0;
};

// Thread-safe; its lock is a leaf lock. Positions count the events recorded
// since the last clear: the retained event at index i has position base + i,
// and the next event takes position next = base + size.
class EgressLog {
 public:
  // The number of events to keep; a negative value keeps none. Events
  // already held are trimmed by the next Emit, not here.
  void SetRetain(int64_t n);
  int64_t Retain() const;

  // Events recorded since the last clear, retained or not.
  int64_t Len() const;
  // Events retention has dropped since the last clear.
  int64_t Dropped() const;

  // A copy of the retained events, oldest first.
  std::vector<EgressEvent> Events() const;
  // The retained events at positions from `cursor` on, and the position the
  // next event will take. A cursor at or past it yields nothing (how a new
  // reader learns where "now" is); one older than the oldest retained event
  // yields every retained event.
  EgressBatch EventsSince(int64_t cursor) const;

  // Records a side effect: numbers it, appends it, drops the oldest events
  // beyond the retention (with retention 0 nothing is kept, but positions
  // still advance), then calls the emit hook with it. Returns the event as
  // numbered.
  EgressEvent Emit(EgressEvent ev);

  // Drops every event and restarts positions at 0; retention and the hook
  // stay. Counts one more clear.
  void Clear();

  // Called with every event recorded, after the log's lock is released.
  // Set once, before the log is shared between threads.
  void SetOnEmit(std::function<void(const EgressEvent&)> hook) { onEmit_ = std::move(hook); }

 private:
  mutable Mutex mu_;
  std::deque<EgressEvent> events_ GUARDED_BY(mu_);
  int64_t next_ GUARDED_BY(mu_) = 0;
  int64_t base_ GUARDED_BY(mu_) = 0;
  int64_t retain_ GUARDED_BY(mu_) = 0;
  uint64_t clears_ GUARDED_BY(mu_) = 0;
  std::function<void(const EgressEvent&)> onEmit_;
};

}  // namespace tamsel
