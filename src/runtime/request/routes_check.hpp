// Route-template checks: the shape of a template, its parameter segments, and
// the start-up check of alias declarations against the registered routes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"

namespace tamsel::httproutes {

struct Route {
  std::string Method;
  std::string Template;
};

struct Alias {
  std::string Method;
  std::string Template;
  std::string Target;
  std::string TargetMethod;

  // TargetMethod when set, else Method.
  const std::string& ResolvedMethod() const { return TargetMethod.empty() ? Method : TargetMethod; }
};

// "/addresses/{adr_id}" -> "addresses/{}".
std::string Pattern(std::string_view templ);

// The parameter segments of the template, braces included, in order.
std::vector<std::string> params(std::string_view templ);

// A segment is a parameter when it is at least two bytes long, begins with
// "{" and ends with "}".
bool isParam(std::string_view segment);

Status ValidatePath(std::string_view templ);

// Checks every alias against the routes; the first failure's message.
Status Validate(const std::vector<Route>& routes, const std::vector<Alias>& aliases);

}  // namespace tamsel::httproutes
