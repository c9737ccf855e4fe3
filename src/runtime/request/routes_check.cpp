/*
 * Decides whether each alias can stand beside the registered routes. Validate first indexes the
 * routes by exact key and by shape, then takes the aliases in order, adding each accepted one to
 * the shape index, so later aliases are checked against earlier ones too. The first failure ends
 * the check.
 */
#include "runtime/request/routes_check.hpp"

#include <map>
#include <set>

#include "runtime/base/text.hpp"

namespace tamsel::httproutes {

namespace {

// Splits on every "/", keeping empty pieces: "/a//b" -> "", "a", "", "b".
std::vector<std::string_view> splitAll(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string_view trimSlashes(std::string_view s) {
  size_t first = s.find_first_not_of('/');
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of('/');
  return s.substr(first, last - first + 1);
}

bool isUpper(std::string_view s) { return ToUpperASCII(s) == s; }

Status fail(std::string message) { return Error(std::move(message)); }

}  // namespace

bool isParam(std::string_view segment) {
  // The size test comes first because front() and back() need a non-empty view.
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

std::string Pattern(std::string_view templ) {
  std::vector<std::string> parts;
  // Outer slashes go and parameter names are erased, so "/a/{x}" and "/a/{y}/" share the shape
  // "a/{}".
  for (std::string_view seg : splitAll(trimSlashes(templ))) {
    parts.emplace_back(isParam(seg) ? std::string_view("{}") : seg);
  }
  return Join(parts, "/");
}

std::vector<std::string> params(std::string_view templ) {
  std::vector<std::string> out;
  for (std::string_view seg : splitAll(templ)) {
    if (isParam(seg)) out.emplace_back(seg);
  }
  return out;
}

Status ValidatePath(std::string_view templ) {
  if (templ.empty() || templ.front() != '/' ||
      templ.find_first_of("?#\\") != std::string_view::npos ||
      templ.find("//") != std::string_view::npos) {
    return fail("invalid HTTP path template " + Quote(templ));
  }
  for (std::string_view seg : splitAll(templ)) {
    if (seg == "." || seg == "..") {
      return fail("HTTP path contains a dot segment: " + Quote(templ));
    }
  }
  // Reserves the path itself and everything below it; "/_tamselx" still passes.
  if (templ == "/_tamsel" || StartsWith(templ, "/_tamsel/")) {
    return fail("HTTP alias uses reserved control path " + Quote(templ));
  }
  return Status::Ok();
}

Status Validate(const std::vector<Route>& routes, const std::vector<Alias>& aliases) {
  std::set<std::string, std::less<>> known;
  // Shape key ("METHOD pattern") -> the route key or alias target key that
  // owns that shape.
  std::map<std::string, std::string, std::less<>> shapes;
  for (const Route& r : routes) {
    std::string key = r.Method + " " + r.Template;
    known.insert(key);
    // For example, "GET /a/{x}" is stored under "GET a/{}".
    shapes[r.Method + " " + Pattern(r.Template)] = key;
  }

  for (const Alias& a : aliases) {
    if (Status st = ValidatePath(a.Template); !st.ok()) return st;

    if (!isUpper(a.Method) || (!a.TargetMethod.empty() && !isUpper(a.TargetMethod))) {
      return fail("HTTP alias " + a.Method + " " + a.Template +
                  " names a method that is not upper-case");
    }

    std::string targetKey = a.ResolvedMethod() + " " + a.Target;
    // The set holds ordinary routes only, so an alias of an alias is refused. The match is on
    // exact text, as in Router::Resolve.
    if (!known.contains(targetKey)) {
      return fail("HTTP alias " + a.Method + " " + a.Template + " targets missing route " +
                  targetKey);
    }

    // Names and order must both agree: "/p/{x}/{y}" cannot stand for "/q/{y}/{x}". The router
    // binds values under the alias's names, and the target's handler receives them so.
    if (params(a.Template) != params(a.Target)) {
      return fail("HTTP alias " + a.Template + " changes target path parameters of " + a.Target);
    }

    std::string shapeKey = a.Method + " " + Pattern(a.Template);
    auto it = shapes.find(shapeKey);
    // A shape already taken is accepted when its owner is this alias's own target, because either
    // entry then leads to the same route.
    if (it != shapes.end() && it->second != targetKey) {
      return fail("HTTP alias " + a.Method + " " + a.Template + " conflicts with route " +
                  it->second);
    }
    // Claims the shape for the target, so a later alias of the same shape passes only if it has
    // the same target.
    shapes[shapeKey] = targetKey;
  }
  return Status::Ok();
}

}  // namespace tamsel::httproutes
