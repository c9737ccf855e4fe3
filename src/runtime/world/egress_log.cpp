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
  return next_;
}

int64_t EgressLog::Dropped() const {
  MutexLock lock(mu_);
  return base_;
}

std::vector<EgressEvent> EgressLog::Events() const {
  MutexLock lock(mu_);
  return {events_.begin(), events_.end()};
}

EgressBatch EgressLog::EventsSince(int64_t cursor) const {
  MutexLock lock(mu_);
  // Clamp before subtracting: a cursor far in the future (the gateway passes
  // 2^62) must not overflow.
  const int64_t start = std::max<int64_t>(std::min(std::max<int64_t>(cursor, 0), next_) - base_, 0);
  EgressBatch batch;
  batch.events.assign(events_.begin() + start, events_.end());
  batch.cursor = next_;
  batch.clears = clears_;
  return batch;
}

EgressEvent EgressLog::Emit(EgressEvent ev) {
  {
    MutexLock lock(mu_);
    ev.Seq = next_ + 1;
    ++next_;
    events_.push_back(ev);
    while (static_cast<int64_t>(events_.size()) > retain_) {
      events_.pop_front();
      ++base_;
    }
  }
  // Outside the lock: the hook takes the activity log's lock, and leaf locks
  // are never nested.
  if (onEmit_) onEmit_(ev);
  return ev;
}

void EgressLog::Clear() {
  MutexLock lock(mu_);
  events_.clear();
  next_ = 0;
  base_ = 0;
  ++clears_;
}

}  // namespace tamsel
