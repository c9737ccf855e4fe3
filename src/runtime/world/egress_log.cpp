/*
 * Keeps side effects in one deque that is read through two numberings: places, which run on for
 * the log's whole life, and positions, which restart at each clear. Subtracting clearedAt_ turns a
 * place into a number of the current log. Emit appends at the back, while retention and
 * releaseReadLocked take from the front and raise dropped_ by one per event, which keeps the index
 * arithmetic true.
 */
#include "runtime/world/egress_log.hpp"

#include <algorithm>

namespace tamsel {

json::object EgressEventJSON(const EgressEvent& ev) {
  json::object out;
  out["seq"] = ev.Seq;
  out["effect"] = ev.Effect;
  out["type"] = ev.Type;
  if (!ev.Owner.empty()) out["owner"] = ev.Owner;
  if (ev.Payload && !ev.Payload->empty()) out["payload"] = *ev.Payload;
  return out;
}

json::object EffectEventData(const EgressEvent& ev) {
  json::object data;
  data["effect"] = ev.Effect;
  data["type"] = ev.Type;
  if (ev.Payload) {
    data["payload"] = *ev.Payload;
  } else {
    data["payload"] = nullptr;
  }
  if (!ev.Owner.empty()) data["owner"] = ev.Owner;
  return data;
}

void EgressLog::SetRetain(int64_t n) {
  MutexLock lock(mu_);
  retain_ = std::max<int64_t>(n, 0);
}

int64_t EgressLog::Retain() const {
  MutexLock lock(mu_);
  return retain_;
}

int64_t EgressLog::Len() const {
  MutexLock lock(mu_);
  return placed_ - clearedAt_;
}

int64_t EgressLog::Dropped() const {
  MutexLock lock(mu_);
  // dropped_ lags behind clearedAt_ while followers hold cleared events, and then the answer is 0.
  // With clearedAt_ 10, dropped_ 7 gives 0 and dropped_ 12 gives 2.
  return std::max(dropped_, clearedAt_) - clearedAt_;
}

size_t EgressLog::firstCurrentLocked() const {
  return static_cast<size_t>(std::max<int64_t>(clearedAt_ - dropped_, 0));
}

std::vector<EgressEvent> EgressLog::Events() const {
  MutexLock lock(mu_);
  return {events_.begin() + static_cast<std::ptrdiff_t>(firstCurrentLocked()), events_.end()};
}

EgressBatch EgressLog::EventsSince(int64_t cursor) const {
  MutexLock lock(mu_);
  const int64_t next = placed_ - clearedAt_;
  // Clamp before adding: a cursor far in the future (2^62) must not
  // overflow.
  const int64_t from = clearedAt_ + std::min(std::max<int64_t>(cursor, 0), next);
  // With clearedAt_ 10 and dropped_ 12, cursor 5 gives from 15 and index 3; cursor 1 points at a
  // dropped event and starts at index 0.
  const int64_t start = std::max<int64_t>(from - dropped_, 0);
  EgressBatch batch;
  batch.events.assign(events_.begin() + start, events_.end());
  batch.cursor = next;
  batch.clears = clears_;
  return batch;
}

EgressEvent EgressLog::Emit(EgressEvent ev) {
  {
    MutexLock lock(mu_);
    ev.Seq = placed_ - clearedAt_ + 1;
    ++placed_;
    events_.push_back(ev);
    // A loop, since a lowered retention can leave several events to drop at once.
    while (static_cast<int64_t>(events_.size()) > retain_) {
      events_.pop_front();
      ++dropped_;
    }
  }
  // Outside the lock: the hook takes the activity log's lock, and leaf locks
  // are never nested.
  if (onEmit_) onEmit_(ev);
  return ev;
}

void EgressLog::Clear() {
  MutexLock lock(mu_);
  clearedAt_ = placed_;
  ++clears_;
  releaseReadLocked();
}

void EgressLog::releaseReadLocked() {
  if (dropped_ >= clearedAt_) return;
  // With no follower, nothing of a cleared log is kept.
  int64_t upTo = clearedAt_;
  // The slowest follower decides how much can go.
  for (const auto& [id, place] : followers_) upTo = std::min(upTo, place);
  while (dropped_ < upTo && !events_.empty()) {
    events_.pop_front();
    ++dropped_;
  }
}

std::pair<int64_t, int64_t> EgressLog::AddFollower() {
  MutexLock lock(mu_);
  const int64_t id = ++nextFollower_;
  followers_[id] = placed_;
  return {id, placed_};
}

EgressStretch EgressLog::Follow(int64_t follower, int64_t place, size_t max) {
  MutexLock lock(mu_);
  place = std::min(std::max<int64_t>(place, 0), placed_);
  if (auto it = followers_.find(follower); it != followers_.end()) {
    it->second = place;
    // This releases nothing beyond the place just noted, so it cannot make this follower lose
    // unread events.
    releaseReadLocked();
  }
  EgressStretch out;
  out.head = placed_;
  out.clearedAt = clearedAt_;
  out.clears = clears_;
  out.lostTo = std::max(place, dropped_);
  // place is at most placed_, so start never passes the deque's end and the subtraction below
  // cannot wrap. With dropped_ 4 and place 6, start is 2 and the first entry has place 7.
  const size_t start = static_cast<size_t>(out.lostTo - dropped_);
  const size_t end = start + std::min(max, events_.size() - start);
  out.entries.reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    out.entries.push_back(EgressEntry{dropped_ + static_cast<int64_t>(i) + 1, events_[i]});
  }
  return out;
}

void EgressLog::RemoveFollower(int64_t follower) {
  MutexLock lock(mu_);
  followers_.erase(follower);
  // The follower that left may have been the last one holding cleared events.
  releaseReadLocked();
}

int64_t EgressLog::Head() const {
  MutexLock lock(mu_);
  return placed_;
}

}  // namespace tamsel
