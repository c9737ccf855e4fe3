#include "runtime/world/activity_log.hpp"

#include <algorithm>
#include <atomic>

#include "runtime/base/text.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // U+2026

// Cuts a text longer than kMaxText to at most kMaxText bytes, the closing
// ellipsis included. The cut moves back to the start of a UTF-8 character it
// would split; a byte that is not valid UTF-8 counts as a character.
void CutText(std::string& s) {
  if (s.size() <= ActivityLog::kMaxText) return;
  const size_t keep = ActivityLog::kMaxText - kCutMark.size();
  size_t pos = 0;
  while (pos < keep) {
    char32_t r = 0;
    size_t len = DecodeRune(s, pos, &r);
    if (len == 0) len = 1;
    if (pos + len > keep) break;
    pos += len;
  }
  s.resize(pos);
  s += kCutMark;
}

void CutTexts(json::value& v);

// Cuts the object's texts and member names. Two names that only differ
// after the cut keep the first member.
void CutTexts(json::object& obj) {
  bool longName = false;
  for (auto& member : obj) {
    CutTexts(member.value());
    longName = longName || member.key().size() > ActivityLog::kMaxText;
  }
  if (!longName) return;
  json::object cut(obj.storage());
  cut.reserve(obj.size());
  for (auto& member : obj) {
    std::string key(member.key());
    CutText(key);
    cut.emplace(key, std::move(member.value()));
  }
  obj = std::move(cut);
}

void CutTexts(json::value& v) {
  if (v.is_string()) {
    if (v.get_string().size() > ActivityLog::kMaxText) {
      std::string s(v.get_string());
      CutText(s);
      v = s;
    }
  } else if (v.is_array()) {
    for (auto& item : v.get_array()) CutTexts(item);
  } else if (v.is_object()) {
    CutTexts(v.get_object());
  }
}

// Keeps the data within a budget of bytes: each text and member name costs
// its length, every other value the size of a value. Once the budget is
// spent, the remaining members of an object and items of an array are
// dropped and a last one, "…", says so. Texts are cut before this runs, so a
// kept value overshoots the budget by at most one text.
void Bound(json::value& v, size_t& left);

void Spend(size_t cost, size_t& left) { left = cost >= left ? 0 : left - cost; }

void Bound(json::object& obj, size_t& left) {
  size_t kept = 0;
  for (auto& member : obj) {
    if (left == 0) break;
    Spend(member.key().size(), left);
    Bound(member.value(), left);
    ++kept;
  }
  if (kept == obj.size()) return;
  json::object cut(obj.storage());
  cut.reserve(kept + 1);
  size_t i = 0;
  for (auto& member : obj) {
    if (i++ == kept) break;
    cut.emplace(member.key(), std::move(member.value()));
  }
  cut.emplace(kCutMark, kCutMark);
  obj = std::move(cut);
}

void Bound(json::value& v, size_t& left) {
  if (v.is_string()) {
    Spend(v.get_string().size(), left);
  } else if (v.is_array()) {
    json::array& list = v.get_array();
    size_t kept = 0;
    for (auto& item : list) {
      if (left == 0) break;
      Bound(item, left);
      ++kept;
    }
    if (kept < list.size()) {
      list.resize(kept);
      list.emplace_back(kCutMark);
    }
  } else if (v.is_object()) {
    Bound(v.get_object(), left);
  } else {
    Spend(sizeof(json::value), left);
  }
}

}  // namespace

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
    MutexLock lock(mu_);
    if (closed_ || events_.size() >= capacity_) return false;
    events_.push_back(ev);
  }
  cv_.NotifyOne();
  if (notify_) notify_();
  return true;
}

std::optional<Event> SubscriberQueue::TryPop() {
  MutexLock lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

bool SubscriberQueue::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

std::optional<Event> SubscriberQueue::Pop() {
  MutexLock lock(mu_);
  while (!closed_ && events_.empty()) cv_.Wait(mu_);
  if (events_.empty()) return std::nullopt;
  Event ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

void SubscriberQueue::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.NotifyAll();
  if (notify_) notify_();
}

ActivityLog::ActivityLog(size_t max) : state_(std::make_shared<State>(max)) {
  MutexLock lock(state_->mu);
  state_->ring.reserve(max);
}

namespace {

// Keeps the event in a ring of at most `max`: once full, the slot of the
// oldest (at `head`) takes the newest.
void Keep(std::vector<std::shared_ptr<const Event>>& ring, size_t& head, size_t max,
          const std::shared_ptr<const Event>& ev) {
  if (max == 0) {
    // Nothing is kept, but subscribers still hear of it.
  } else if (ring.size() < max) {
    ring.push_back(ev);
  } else {
    ring[head] = ev;
    head = (head + 1) % max;
  }
}

// The index, counted from the oldest, of the first event of the ring
// numbered after `after`; the ring's size when none is. Events are numbered
// in the order they were kept, so a ring holds them in rising order.
size_t FirstAfter(const std::vector<std::shared_ptr<const Event>>& ring, size_t head, int64_t after) {
  size_t lo = 0;
  size_t hi = ring.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ring[(head + mid) % ring.size()]->Seq <= after) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

Event ActivityLog::State::AppendLocked(std::string kind, std::string at, json::object data, bool toAside) {
  auto ev = std::make_shared<const Event>(Event{++seq, std::move(kind), std::move(at), std::move(data)});
  if (toAside) {
    Keep(aside, asideHead, std::min(max, kAsideMax), ev);
  } else {
    Keep(ring, head, max, ev);
  }
  // Offered under the lock so that every subscriber sees the log's order.
  for (const auto& q : subs) q->Offer(*ev);
  return *ev;
}

Event ActivityLog::Append(std::string kind, std::string at, json::object data) {
  CutTexts(data);
  size_t left = kMaxData;
  Bound(data, left);
  MutexLock lock(state_->mu);
  return state_->AppendLocked(std::move(kind), std::move(at), std::move(data), false);
}

Event ActivityLog::AppendAside(std::string kind, std::string at, json::object data) {
  CutTexts(data);
  size_t left = kMaxData;
  Bound(data, left);
  MutexLock lock(state_->mu);
  return state_->AppendLocked(std::move(kind), std::move(at), std::move(data), true);
}

std::vector<std::shared_ptr<const Event>> ActivityLog::State::EventsLocked() const {
  std::vector<std::shared_ptr<const Event>> out;
  out.reserve(ring.size() + aside.size());
  // The two rings merged by number.
  size_t i = 0;
  size_t j = 0;
  while (i < ring.size() || j < aside.size()) {
    const std::shared_ptr<const Event>* main = i < ring.size() ? &ring[(head + i) % ring.size()] : nullptr;
    const std::shared_ptr<const Event>* other = j < aside.size() ? &aside[(asideHead + j) % aside.size()] : nullptr;
    if (other == nullptr || (main != nullptr && (*main)->Seq < (*other)->Seq)) {
      out.push_back(*main);
      ++i;
    } else {
      out.push_back(*other);
      ++j;
    }
  }
  return out;
}

std::vector<Event> ActivityLog::Events() const {
  std::vector<std::shared_ptr<const Event>> shared = SharedEvents();
  std::vector<Event> out;
  out.reserve(shared.size());
  for (const auto& ev : shared) out.push_back(*ev);
  return out;
}

std::vector<std::shared_ptr<const Event>> ActivityLog::SharedEvents() const {
  MutexLock lock(state_->mu);
  return state_->EventsLocked();
}

std::optional<Event> ActivityLog::State::EventAfterLocked(int64_t after) const {
  const Event* found = nullptr;
  if (const size_t i = FirstAfter(ring, head, after); i < ring.size()) found = ring[(head + i) % ring.size()].get();
  if (const size_t j = FirstAfter(aside, asideHead, after); j < aside.size()) {
    const Event* other = aside[(asideHead + j) % aside.size()].get();
    if (found == nullptr || other->Seq < found->Seq) found = other;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<Event> ActivityLog::EventAfter(int64_t seq) const {
  MutexLock lock(state_->mu);
  return state_->EventAfterLocked(seq);
}

int64_t ActivityLog::LastSeq() const {
  MutexLock lock(state_->mu);
  return state_->seq;
}

void ActivityLog::Clear() {
  MutexLock lock(state_->mu);
  state_->ring.clear();
  state_->head = 0;
  state_->aside.clear();
  state_->asideHead = 0;
}

Subscription ActivityLog::Subscribe(std::function<void()> notify) {
  auto queue = std::make_shared<SubscriberQueue>(kSubscriberQueue);
  if (notify) queue->SetNotify(std::move(notify));
  {
    MutexLock lock(state_->mu);
    state_->subs.push_back(queue);
  }
  std::weak_ptr<State> weak = state_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto cancel = [weak, queue, done] {
    if (done->exchange(true)) return;
    if (auto s = weak.lock()) {
      MutexLock lock(s->mu);
      s->subs.erase(std::remove(s->subs.begin(), s->subs.end(), queue), s->subs.end());
    }
    queue->Close();
  };
  auto after = [weak](int64_t seq) -> std::optional<Event> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    MutexLock lock(s->mu);
    return s->EventAfterLocked(seq);
  };
  return Subscription{queue, std::move(cancel), std::move(after)};
}

}  // namespace tamsel
