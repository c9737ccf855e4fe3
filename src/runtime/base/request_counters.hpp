// Per-route request counters: how many requests came in by method and route
// part, counted by the dispatcher and the control plane and read by the usage
// report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "runtime/base/mutex.hpp"

namespace tamsel {

// Request counts keyed by method + " " + route part. Safe for concurrent use;
// counts only grow.
class RequestCounters {
 public:
  // The key that stands for every method no route uses.
  static constexpr std::string_view kOtherKey = "OTHER (no route)";

  // Adds one to method + " " + routePart; an empty part counts as "(no route)".
  // The method is kept as received (no case mapping). Once a route method is
  // known, a method that is none of them, in any case, counts under kOtherKey
  // whatever the part, so that what clients send cannot add keys without
  // bound.
  void countRoute(std::string_view method, std::string_view routePart);
  // A copy of every count.
  std::map<std::string, uint64_t> routeCounts() const;

  // A method some route answers, compared without regard to case.
  void addRouteMethod(std::string_view method);

 private:
  mutable Mutex mu_;
  std::map<std::string, uint64_t, std::less<>> counts_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> routeMethods_ GUARDED_BY(mu_);  // upper case
};

}  // namespace tamsel
