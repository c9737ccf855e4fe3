/*
 * Keeps the latest events in a ring of fixed size and passes new ones on to the subscribers'
 * bounded queues. Append numbers an event, stores it and offers it to the queues under one lock; a
 * reader takes it out with Pop or TryPop. The state is shared so that a subscription's cancel can
 * hold it weakly and still work after the log is gone.
 */
#include "runtime/activity_log.hpp"

#include <algorithm>
#include <atomic>

namespace tamsel {

json::object EventJSON(const Event& ev) {
  json::object out;
  out["seq"] = ev.Seq;
  out["kind"] = ev.Kind;
  out["at"] = ev.At;
  if (!ev.Data.empty()) out["data"] = ev.Data;
  return out;
}

bool SubscriberQueue::Offer(const Event& ev) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A full queue refuses the event rather than making the writer wait. Append ignores the
    // result, so that subscriber sees a gap in Seq.
    if (closed_ || events_.size() >= capacity_) return false;
    events_.push_back(ev);
  }
  cv_.notify_one();
  // Runs after mu_ is released, so the callback may use this queue. During Append the log's own
  // lock is still held, so the callback must not call back into the log.
  if (notify_) notify_();
  return true;
}

std::optional<Event> SubscriberQueue::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

bool SubscriberQueue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

std::optional<Event> SubscriberQueue::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !events_.empty(); });
  // Closing drops nothing: the events still queued are handed out first.
  if (events_.empty()) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

void SubscriberQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (notify_) notify_();
}

ActivityLog::ActivityLog(size_t max) : state_(std::make_shared<State>()) {
  state_->max = max;
  state_->ring.reserve(max);
}

Event ActivityLog::Append(std::string kind, std::string at, json::object data) {
  State& s = *state_;
  std::lock_guard<std::mutex> lock(s.mu);
  Event ev{++s.seq, std::move(kind), std::move(at), std::move(data)};
  if (s.max == 0) {
    // Nothing is kept, but subscribers still hear of it.
  } else if (s.ring.size() < s.max) {
    s.ring.push_back(ev);
  } else {
    // Once the ring is full, head is the oldest slot. With max 3, event 4 overwrites slot 0 and
    // head becomes 1, so Events reads slots 1, 2, 0: events 2, 3, 4.
    s.ring[s.head] = ev;
    s.head = (s.head + 1) % s.max;
  }
  // Offered under the lock so that every subscriber sees the log's order.
  for (const auto& q : s.subs) q->Offer(ev);
  return ev;
}

std::vector<Event> ActivityLog::Events() const {
  const State& s = *state_;
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<Event> out;
  out.reserve(s.ring.size());
  for (size_t i = 0; i < s.ring.size(); ++i) out.push_back(s.ring[(s.head + i) % s.ring.size()]);
  return out;
}

void ActivityLog::Clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->ring.clear();
  // The emptied ring fills again from slot 0, so head must go back there too.
  state_->head = 0;
}

Subscription ActivityLog::Subscribe(std::function<void()> notify) {
  auto queue = std::make_shared<SubscriberQueue>(kSubscriberQueue);
  if (notify) queue->SetNotify(std::move(notify));
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->subs.push_back(queue);
  }
  std::weak_ptr<State> weak = state_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto cancel = [weak, queue, done] {
    // Copies of cancel share this flag, so only the first call does the work.
    if (done->exchange(true)) return;
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->subs.erase(std::remove(s->subs.begin(), s->subs.end(), queue), s->subs.end());
    }
    queue->Close();
  };
  return Subscription{queue, std::move(cancel)};
}

}  // namespace tamsel
