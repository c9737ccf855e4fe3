// The activity log: everything that happens to the twin (requests, control
// operations, side effects), the latest events kept in order.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/json.hpp"

namespace tamsel {

struct Event {
  int64_t Seq = 0;
  std::string Kind;  // "request", "control" or "effect"
  std::string At;    // world time, RFC 3339 with up to nine fractional digits
  json::object Data;
};

// Thread-safe; its lock is a leaf lock, taken under the world lock.
class ActivityLog {
 public:
  explicit ActivityLog(size_t max) : max_(max) {}

  Event Append(std::string kind, std::string at, json::object data);
  // A copy of the retained events, oldest first.
  std::vector<Event> Events() const;
  // Drops every event; numbering goes on.
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<Event> events_;
  int64_t seq_ = 0;
  size_t max_;
};

}  // namespace tamsel
