#include "runtime/activity_log.hpp"

namespace tamsel {

Event ActivityLog::Append(std::string kind, std::string at, json::object data) {
  std::lock_guard<std::mutex> lock(mu_);
  Event ev{++seq_, std::move(kind), std::move(at), std::move(data)};
  events_.push_back(ev);
  while (events_.size() > max_) events_.pop_front();
  return ev;
}

std::vector<Event> ActivityLog::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {events_.begin(), events_.end()};
}

void ActivityLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

}  // namespace tamsel
