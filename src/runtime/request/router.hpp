// The route table: ordinary routes registered by the model and aliases that
// forward to them. Resolution is a linear scan in registration order; a twin
// has a handful of routes, so the scan is the whole algorithm.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"

namespace tamsel {

struct Ctx;
using Handler = std::function<void(Ctx&)>;
using PathParams = std::map<std::string, std::string, std::less<>>;

struct RouteInfo {
  std::string Method;
  std::string Template;
  std::string Target;        // aliases only
  std::string TargetMethod;  // aliases only, when it differs from Method
};

struct Resolution {
  const Handler* handler = nullptr;  // owned by the router
  PathParams params;
  std::string method;  // the resolved (target) method
  std::string templ;   // the resolved (target) template
  bool methodChanged = false;
  bool found = false;
};

// Removes leading and trailing "/" and splits on "/"; "/" and "" give no
// segments, "/a//b" gives "a", "", "b".
std::vector<std::string> splitPath(std::string_view path);

class Router {
 public:
  // Appends an ordinary route; the method is upper-cased. No checks here.
  void Add(std::string_view method, std::string_view templ, Handler handler);

  // Appends an alias; an empty target method means the alias's own method.
  void addAlias(std::string_view method, std::string_view templ, std::string_view target,
                std::string_view targetMethod);

  // The start-up check of every alias, given the mount prefixes in order.
  Status validateAliases(const std::vector<std::string>& mountPrefixes) const;

  Resolution Resolve(std::string_view method, std::string_view path) const;

  // Every entry, sorted by template and then method.
  std::vector<RouteInfo> Routes() const;

 private:
  struct Entry {
    std::string method;
    std::string templ;
    std::vector<std::string> segs;
    std::string target;
    std::string targetMethod;
    Handler handler;
    // Set by addAlias, so that an alias declared with an empty target is
    // still an alias (refused by validateAliases, never served).
    bool alias = false;
  };
  std::vector<Entry> routes_;
};

}  // namespace tamsel
