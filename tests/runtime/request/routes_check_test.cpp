/*
 * Checks the functions that classify template segments, reduce a template to its shape, and
 * validate alias paths and whole alias lists. They are called directly on strings and plain
 * tables, without a Router. Validate reports the same messages as ValidatePath for a bad alias
 * path, then goes on to methods, targets, parameters and conflicts. Messages are compared in full,
 * so a change of wording or of check order fails here.
 */
#include "runtime/request/routes_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsel::httproutes {
namespace {

std::string messageOf(const Status& st) { return st.message(); }

TEST(RouteTemplate, SegmentKinds) {
  struct Case {
    std::string seg;
    bool param;
  };
  // A parameter is a segment whose braces enclose all of it. "{}" counts, with an empty name, but
  // a lone "{" does not, since one character cannot be both the opening and the closing brace.
  const std::vector<Case> cases = {
      {"{id}", true}, {"{}", true},   {"{", false},     {"}", false},
      {"", false},    {"x{id}", false}, {"{id}x", false}, {"id", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isParam(c.seg), c.param) << c.seg;
}

TEST(RouteTemplate, PatternAndParams) {
  struct Case {
    std::string templ;
    std::string pattern;
    std::vector<std::string> params;
  };
  // Pattern drops the outer slashes and the parameter names, so templates that differ only in
  // these share one pattern. params returns the segments in path order with their braces still on.
  // In "/a/{}/{" the final "{" is a literal and stays as it is.
  const std::vector<Case> cases = {
      {"/addresses/{adr_id}", "addresses/{}", {"{adr_id}"}},
      {"/addresses/count", "addresses/count", {}},
      {"//a/{x}/b/{y}//", "a/{}/b/{}", {"{x}", "{y}"}},
      {"/a/{}/{", "a/{}/{", {"{}"}},
      {"/", "", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern(c.templ), c.pattern) << c.templ;
    EXPECT_EQ(params(c.templ), c.params) << c.templ;
  }
}

TEST(RouteTemplate, ValidatePath) {
  struct Case {
    std::string templ;
    std::string message;  // empty: valid
  };
  // Dot and reserved checks look at whole segments: "..." and "_tamselx" pass, while ".." and
  // "_tamsel" fail. The dot check comes before the reserved one, so "/_tamsel/.." is reported for
  // its dots. Quotes, backslashes and newlines appear escaped in the message.
  const std::vector<Case> cases = {
      {"/addresses/{id}", ""},
      {"/", ""},
      {"/_tamselx", ""},
      {"/a/.../b", ""},
      {"", R"(invalid HTTP path template "")"},
      {"addresses", R"(invalid HTTP path template "addresses")"},
      {"/a?b", R"(invalid HTTP path template "/a?b")"},
      {"/a#b", R"(invalid HTTP path template "/a#b")"},
      {"/a\\b", R"(invalid HTTP path template "/a\\b")"},
      {"/a//b", R"(invalid HTTP path template "/a//b")"},
      // The template check comes before the dot and reserved checks.
      {"/_tamsel//..", R"(invalid HTTP path template "/_tamsel//..")"},
      {"/a/../b", R"(HTTP path contains a dot segment: "/a/../b")"},
      {"/a/.", R"(HTTP path contains a dot segment: "/a/.")"},
      {"/_tamsel/..", R"(HTTP path contains a dot segment: "/_tamsel/..")"},
      {"/_tamsel", R"(HTTP alias uses reserved control path "/_tamsel")"},
      {"/_tamsel/", R"(HTTP alias uses reserved control path "/_tamsel/")"},
      {"/_tamsel/routes", R"(HTTP alias uses reserved control path "/_tamsel/routes")"},
      {"a\"b\n", R"(invalid HTTP path template "a\"b\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(messageOf(ValidatePath(c.templ)), c.message) << c.templ;
}

TEST(RouteTemplate, ValidateAliases) {
  // Two routes take a parameter named id, so a conflict row can point at one while taking the
  // other's shape and still pass the parameter check.
  const std::vector<Route> routes = {
      {"GET", "/thing/{id}"},
      {"GET", "/things"},
      {"POST", "/things"},
      {"GET", "/other/{id}"},
  };
  struct Case {
    std::string name;
    std::vector<Alias> aliases;
    std::string message;  // empty: valid
  };
  // Methods are not upper-cased here, unlike in the Router, so lower-case ones are refused.
  // Targets are sought among the routes alone, which rules out chains of aliases. "/item/{id}" and
  // "/item/{id}/" have the same shape and may coexist while both lead to the same route; with
  // different targets the later one fails, and the message names the route the earlier alias leads
  // to. Each alias is checked through before the next, so a missing target in the first hides a
  // bad template in the second.
  const std::vector<Case> cases = {
      {"no aliases", {}, ""},
      {"same method", {{"GET", "/item/{id}", "/thing/{id}", ""}}, ""},
      {"method changed", {{"POST", "/shortcut/{id}", "/thing/{id}", "GET"}}, ""},
      {"two aliases to one route",
       {{"GET", "/item/{id}", "/thing/{id}", ""}, {"GET", "/item/{id}/", "/thing/{id}", ""}},
       ""},
      {"invalid template",
       {{"GET", "item", "/things", ""}},
       R"(invalid HTTP path template "item")"},
      {"dot segment",
       {{"GET", "/a/../things", "/things", ""}},
       R"(HTTP path contains a dot segment: "/a/../things")"},
      {"reserved",
       {{"GET", "/_tamsel/things", "/things", ""}},
       R"(HTTP alias uses reserved control path "/_tamsel/things")"},
      {"lower-case method",
       {{"get", "/items", "/things", ""}},
       "HTTP alias get /items names a method that is not upper-case"},
      {"lower-case target method",
       {{"POST", "/items", "/things", "Get"}},
       "HTTP alias POST /items names a method that is not upper-case"},
      {"missing target",
       {{"GET", "/items", "/nothing", ""}},
       "HTTP alias GET /items targets missing route GET /nothing"},
      {"target missing under the alias's own method",
       {{"DELETE", "/items", "/things", ""}},
       "HTTP alias DELETE /items targets missing route DELETE /things"},
      {"target is an alias",
       {{"GET", "/items", "/things", ""}, {"GET", "/more", "/items", ""}},
       "HTTP alias GET /more targets missing route GET /items"},
      {"renamed parameter",
       {{"GET", "/x/{a}", "/thing/{id}", ""}},
       "HTTP alias /x/{a} changes target path parameters of /thing/{id}"},
      {"dropped parameter",
       {{"GET", "/x", "/thing/{id}", ""}},
       "HTTP alias /x changes target path parameters of /thing/{id}"},
      {"conflicts with a route",
       {{"GET", "/thing/{id}/", "/other/{id}", ""}},
       "HTTP alias GET /thing/{id}/ conflicts with route GET /thing/{id}"},
      {"conflicts with an earlier alias",
       {{"GET", "/item/{id}", "/thing/{id}", ""}, {"GET", "/item/{id}", "/other/{id}", ""}},
       "HTTP alias GET /item/{id} conflicts with route GET /thing/{id}"},
      {"same shape under another method is no conflict",
       {{"PUT", "/thing/{id}", "/other/{id}", "GET"}},
       ""},
      {"first failure wins",
       {{"GET", "/x", "/nothing", ""}, {"GET", "item", "/things", ""}},
       "HTTP alias GET /x targets missing route GET /nothing"},
  };
  for (const auto& c : cases) {
    // A non-fatal check, so one wrong message does not keep the later rows from running.
    EXPECT_EQ(messageOf(Validate(routes, c.aliases)), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tamsel::httproutes
