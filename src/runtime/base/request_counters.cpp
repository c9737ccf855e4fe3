/*
 * Counts requests by method and route under one mutex. addRouteMethod fills the set of known
 * methods, and countRoute puts a request with another method under kOtherKey, so made-up methods
 * cannot keep adding keys.
 */
#include "runtime/base/request_counters.hpp"

#include <utility>

#include "runtime/base/text.hpp"

namespace tamsel {

void RequestCounters::countRoute(std::string_view method, std::string_view routePart) {
  std::string key;
  key.reserve(method.size() + 1 + (routePart.empty() ? 10 : routePart.size()));
  key += method;
  key += ' ';
  key += routePart.empty() ? std::string_view("(no route)") : routePart;
  const std::string upper = ToUpperASCII(method);
  MutexLock lock(mu_);
  // An empty set turns this check off: until a method is added, each one is counted under its own
  // key.
  if (!routeMethods_.empty() && routeMethods_.find(upper) == routeMethods_.end()) key = kOtherKey;
  ++counts_[std::move(key)];
}

void RequestCounters::addRouteMethod(std::string_view method) {
  std::string upper = ToUpperASCII(method);
  MutexLock lock(mu_);
  routeMethods_.insert(std::move(upper));
}

std::map<std::string, uint64_t> RequestCounters::routeCounts() const {
  MutexLock lock(mu_);
  return std::map<std::string, uint64_t>(counts_.begin(), counts_.end());
}

}  // namespace tamsel
