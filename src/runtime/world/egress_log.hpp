// The egress log: the side effects that handlers report, in the order they
// happen, kept up to a retention bound. Readers (the control plane, the
// WebSocket gateway) take copies; a reader that passes back the cursor it was
// last given sees every retained event exactly once.
//
// A world reset clears the log: its positions and numbers start over. A
// follower (a WebSocket connection) reads the log by places that go on
// across clears, and what was logged before a clear stays held for the
// followers that have not read it yet, within the retention.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// An event as a follower reads it: its place, counted from the first event
// the log ever held and never restarted by a clear.
struct EgressEntry {
  int64_t place = 0;
  EgressEvent ev;
};

// What Follow hands back.
struct EgressStretch {
  // The held events placed after the follower's place, oldest first; at most
  // the number asked for.
  std::vector<EgressEntry> entries;
  // Events placed after the follower's place up to this one have left the
  // log (retention) unread; equal to the follower's place when none have.
  int64_t lostTo = 0;
  // The place of the newest event logged.
  int64_t head = 0;
  // The place of the newest event logged before the last clear: events up to
  // it belong to logs that are gone.
  int64_t clearedAt = 0;
  uint64_t clears = 0;
};

// Thread-safe; its lock is a leaf lock. Positions count the events recorded
// since the last clear: the retained event at index i of the current log has
// position base + i, and the next event takes position next = base + size.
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
  // stay. Counts one more clear. Events of the cleared log that a follower
  // has not read yet stay held for it (counted against the retention), out
  // of sight of Events and EventsSince.
  void Clear();

  // Followers. AddFollower registers one at the head and returns its id and
  // the head's place; Follow reads for it the events after `place`, at most
  // `max` of them, and notes that it has read up to `place`, so that what it
  // has read of a cleared log can be let go. RemoveFollower forgets it.
  std::pair<int64_t, int64_t> AddFollower();
  EgressStretch Follow(int64_t follower, int64_t place, size_t max);
  void RemoveFollower(int64_t follower);
  // The place of the newest event logged.
  int64_t Head() const;

  // Called with every event recorded, after the log's lock is released.
  // Set once, before the log is shared between threads.
  void SetOnEmit(std::function<void(const EgressEvent&)> hook) { onEmit_ = std::move(hook); }

 private:
  // Lets go of the held events of cleared logs that every follower has read.
  void releaseReadLocked() REQUIRES(mu_);
  // The index in events_ of the first event of the current log.
  size_t firstCurrentLocked() const REQUIRES(mu_);

  mutable Mutex mu_;
  // The held events; the one at index i has place dropped_ + i + 1.
  std::deque<EgressEvent> events_ GUARDED_BY(mu_);
  int64_t placed_ GUARDED_BY(mu_) = 0;     // events logged since the log was made
  int64_t dropped_ GUARDED_BY(mu_) = 0;    // of them, those no longer held
  int64_t clearedAt_ GUARDED_BY(mu_) = 0;  // placed_ at the last clear
  int64_t retain_ GUARDED_BY(mu_) = 0;
  uint64_t clears_ GUARDED_BY(mu_) = 0;
  // Follower id -> the place it has read up to.
  std::map<int64_t, int64_t> followers_ GUARDED_BY(mu_);
  int64_t nextFollower_ GUARDED_BY(mu_) = 0;
  std::function<void(const EgressEvent&)> onEmit_;
};

}  // namespace tamsel
