/*
 * Keeps ordinary routes and aliases in one list and picks the entry that answers a request.
 * Registration splits each template into segments once; resolution splits the request path the
 * same way, keeps the most specific match and, for an alias, takes one hop to the ordinary route
 * it names. Registration refuses nothing, so bad aliases come to light only in validateAliases,
 * which hands the list on to httproutes::Validate.
 */
#include "runtime/request/router.hpp"

#include <algorithm>
#include <utility>

#include "runtime/base/text.hpp"
#include "runtime/request/routes_check.hpp"

namespace tamsel {

namespace {

// Matches the path segments against a template's segments of the same count,
// binding parameter segments; false on the first literal mismatch.
bool matchSegments(const std::vector<std::string>& segs, const std::vector<std::string>& path,
                   PathParams& out) {
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    // The key is the name without its braces: "{id}" has 4 bytes, so substr(1, 2) gives "id". Both
    // lists must have the same length, or path[i] could run past the end.
    if (httproutes::isParam(seg)) {
      out[seg.substr(1, seg.size() - 2)] = path[i];
    } else if (seg != path[i]) {
      return false;
    }
  }
  return true;
}

// True when the candidate beats the best: at the first position where the
// two differ in kind, the literal segment wins. Equal kinds keep the best.
bool moreSpecific(const std::vector<std::string>& candidate,
                  const std::vector<std::string>& best) {
  for (size_t i = 0; i < candidate.size() && i < best.size(); ++i) {
    bool candParam = httproutes::isParam(candidate[i]);
    bool bestParam = httproutes::isParam(best[i]);
    // The leftmost difference decides. For the path "/a/b", template "/a/{x}" beats "/{y}/b" at
    // index 0, and the second segment is not looked at.
    if (candParam != bestParam) return bestParam;
  }
  return false;
}

}  // namespace

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t first = path.find_first_not_of('/');
  if (first == std::string_view::npos) return out;
  size_t last = path.find_last_not_of('/');
  std::string_view rest = path.substr(first, last - first + 1);
  for (;;) {
    size_t slash = rest.find('/');
    // Without a further slash the count is npos, so substr takes all that remains as the last
    // segment.
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    rest.remove_prefix(slash + 1);
  }
}

void Router::Add(std::string_view method, std::string_view templ, Handler handler) {
  Entry e;
  e.method = ToUpperASCII(method);
  e.templ = std::string(templ);
  e.segs = splitPath(templ);
  e.handler = std::move(handler);
  routes_.push_back(std::move(e));
}

void Router::addAlias(std::string_view method, std::string_view templ, std::string_view target,
                      std::string_view targetMethod) {
  Entry e;
  e.method = ToUpperASCII(method);
  e.templ = std::string(templ);
  e.segs = splitPath(templ);
  e.target = std::string(target);
  e.targetMethod = targetMethod.empty() ? e.method : ToUpperASCII(targetMethod);
  e.alias = true;
  routes_.push_back(std::move(e));
}

Status Router::validateAliases(const std::vector<std::string>& mountPrefixes) const {
  std::vector<httproutes::Route> routes;
  std::vector<httproutes::Alias> aliases;
  for (const Entry& e : routes_) {
    if (!e.alias) {
      routes.push_back({e.method, e.templ});
      continue;
    }
    // Caught here so that the message says the target is empty, not that a route is missing.
    if (e.target.empty()) {
      return Error("HTTP alias " + e.method + " " + e.templ + " names no target route");
    }
    aliases.push_back({e.method, e.templ, e.target, e.targetMethod});
  }
  for (const httproutes::Alias& a : aliases) {
    for (const std::string& prefix : mountPrefixes) {
      if (StartsWith(a.Template, prefix)) {
        return Error("HTTP alias " + a.Template + " is shadowed by mount " + prefix);
      }
    }
  }
  return httproutes::Validate(routes, aliases);
}

Resolution Router::Resolve(std::string_view method, std::string_view path) const {
  const std::vector<std::string> segs = splitPath(path);
  const std::string upper = ToUpperASCII(method);

  const Entry* best = nullptr;
  PathParams bestParams;
  for (const Entry& e : routes_) {
    if (e.method != upper || e.segs.size() != segs.size()) continue;
    // A fresh map for each entry, since a failed match may leave some parameters bound.
    PathParams bound;
    if (!matchSegments(e.segs, segs, bound)) continue;
    // On a tie the earlier entry stays, so registration order decides between templates of the
    // same shape.
    if (best == nullptr || moreSpecific(e.segs, best->segs)) {
      best = &e;
      bestParams = std::move(bound);
    }
  }

  Resolution res;
  if (best == nullptr) return res;

  const Entry* target = best;
  if (best->alias) {
    target = nullptr;
    if (!best->target.empty()) {
      for (const Entry& e : routes_) {
        // Targets are compared as template text, and aliases are skipped, so a hop cannot chain or
        // loop.
        if (!e.alias && e.method == best->targetMethod && e.templ == best->target) {
          target = &e;
          break;
        }
      }
    }
    if (target == nullptr) return res;
  }

  // The pointer leads into routes_; a later registration that reallocates the vector leaves it
  // dangling. The parameters carry the alias template's names, which Validate requires to equal
  // the target's.
  res.handler = &target->handler;
  res.params = std::move(bestParams);
  res.method = target->method;
  res.templ = target->templ;
  res.methodChanged = target->method != best->method;
  res.found = true;
  return res;
}

std::vector<RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const Entry& e : routes_) {
    RouteInfo info{e.method, e.templ, {}, {}};
    if (e.alias) {
      info.Target = e.target;
      if (e.targetMethod != e.method) info.TargetMethod = e.targetMethod;
    }
    out.push_back(std::move(info));
  }
  // Entries with equal template and method keep their registration order.
  std::stable_sort(out.begin(), out.end(), [](const RouteInfo& a, const RouteInfo& b) {
    if (a.Template != b.Template) return a.Template < b.Template;
    return a.Method < b.Method;
  });
  return out;
}

}  // namespace tamsel
