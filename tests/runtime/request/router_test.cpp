/*
 * Checks how a request path is cut into segments and how a Router turns a method and a path into a
 * route, its template and its path parameters. Routes carry Named handlers where a test needs to
 * know which route won, so that can be read from the Resolution without running a handler. Aliases
 * are added before the routes they point to, because a target is looked up when Resolve or
 * validateAliases runs and not when the alias is added. The last tests cover the sorted route
 * listing and the check made over aliases and mounts.
 */
#include "runtime/request/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamsel {
namespace {

// A handler that carries the name of its route, so a resolution can be
// traced back to the route whose handler it returned without calling it.
struct Named {
  std::string name;
  // Needed only so that a Named can be stored as a route's handler; the name is the part the tests
  // read.
  void operator()(Ctx&) const {}
};

// Looks inside the stored callable with target, which gives null unless the callable holds exactly
// a Named. Wrapping a Named in a lambda would therefore yield "<unnamed>". The two placeholder
// names let a wrong resolution show up as a readable mismatch instead of a null dereference.
std::string handlerName(const Resolution& res) {
  if (res.handler == nullptr) return "<none>";
  const Named* named = res.handler->target<Named>();
  return named ? named->name : "<unnamed>";
}

std::string messageOf(const Status& st) { return st.message(); }

TEST(SplitPath, Segments) {
  struct Case {
    std::string path;
    std::vector<std::string> segs;
  };
  // Outer slashes are dropped however many there are, but an empty segment between two others is
  // kept: "/a//b" gives "a", "" and "b". Resolve relies on this when a parameter takes an empty
  // value.
  const std::vector<Case> cases = {
      {"", {}},
      {"/", {}},
      {"//", {}},
      {"/addresses", {"addresses"}},
      {"/addresses/", {"addresses"}},
      {"//addresses//", {"addresses"}},
      {"addresses", {"addresses"}},
      {"/a//b", {"a", "", "b"}},
      {"/a/b/{c}", {"a", "b", "{c}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitPath(c.path), c.segs) << c.path;
}

struct Expect {
  std::string method;
  std::string path;
  // When this is false the remaining fields are not read, and the rows leave them empty.
  bool found;
  std::string handler;  // the route whose handler is returned
  std::string templ;
  PathParams params;
};

// Rows must not go through an alias that changes the method, since a found row expects
// methodChanged to be false.
void checkAll(const Router& r, const std::vector<Expect>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Resolution res = r.Resolve(c.method, c.path);
    // A failed ASSERT returns from this helper only, so the remaining rows are skipped but the
    // calling test goes on.
    ASSERT_EQ(res.found, c.found);
    if (!c.found) {
      // A miss must carry nothing over from a route that matched in part, as "/addresses/{adr_id}"
      // does for "/addresses/adr_1/extra".
      EXPECT_EQ(res.handler, nullptr);
      EXPECT_TRUE(res.params.empty());
      EXPECT_EQ(res.templ, "");
      continue;
    }
    EXPECT_EQ(handlerName(res), c.handler);
    EXPECT_EQ(res.templ, c.templ);
    EXPECT_EQ(res.params, c.params);
    EXPECT_FALSE(res.methodChanged);
  }
}

TEST(RouterResolve, OrdinaryRoutes) {
  Router r;
  r.Add("GET", "/", Named{"root"});
  // Added before the literal "/addresses/count", so that registration order alone would pick the
  // wrong route for that path.
  r.Add("GET", "/addresses/{adr_id}", Named{"get-one"});
  r.Add("GET", "/addresses/count", Named{"count"});
  r.Add("GET", "/addresses", Named{"list"});
  // The lower-case method must still answer a "POST" request.
  r.Add("post", "/addresses", Named{"create"});
  r.Add("GET", "/addresses/{id}/x", Named{"x"});
  // This and the next template differ only in the parameter name. The first one added wins, so
  // "/a/1" gives x = "1" and no y.
  r.Add("GET", "/a/{x}", Named{"ax"});
  r.Add("GET", "/a/{y}", Named{"ay"});
  r.Add("GET", "/Case", Named{"case"});

  // Both "" and "/" split into no segments, so each reaches the root route. "/addresses//x" splits
  // into "addresses", "" and "x", which fits "/addresses/{id}/x" with an empty id. Methods match
  // in either case, but paths are case-sensitive.
  checkAll(r, {
      {"GET", "/addresses", true, "list", "/addresses", {}},
      {"GET", "/addresses/", true, "list", "/addresses", {}},
      {"GET", "//addresses", true, "list", "/addresses", {}},
      {"get", "/addresses", true, "list", "/addresses", {}},
      {"POST", "/addresses", true, "create", "/addresses", {}},
      {"GET", "/", true, "root", "/", {}},
      {"GET", "", true, "root", "/", {}},
      {"GET", "/addresses/count", true, "count", "/addresses/count", {}},
      {"GET", "/addresses/adr_1", true, "get-one", "/addresses/{adr_id}", {{"adr_id", "adr_1"}}},
      {"GET", "/addresses//x", true, "x", "/addresses/{id}/x", {{"id", ""}}},
      {"GET", "/a/1", true, "ax", "/a/{x}", {{"x", "1"}}},
      {"GET", "/Case", true, "case", "/Case", {}},
      {"GET", "/case", false, "", "", {}},
      {"GET", "/addresses/adr_1/extra", false, "", "", {}},
      {"DELETE", "/addresses", false, "", "", {}},
      {"POST", "/", false, "", "", {}},
      {"GET", "/nothing/here/at/all", false, "", "", {}},
  });
}

TEST(RouterResolve, LiteralBeatsParameterWhicheverComesFirst) {
  struct Case {
    std::vector<std::string> order;  // templates in registration order
    std::string path;
    std::string want;
  };
  const std::string param = "/addresses/{adr_id}";
  const std::string literal = "/addresses/count";
  // Only the leftmost position where the kinds differ counts, not how many
  // literals a template has.
  const std::string leadingParam = "/{a}/count";
  // For "/addresses/count", "/{a}/count" and "/addresses/{adr_id}" both match with one literal
  // each. They differ in kind at the first segment, where the second has the literal, so it wins
  // in either order. "/other/count" fits only "/{a}/count".
  const std::vector<Case> cases = {
      {{param, literal}, "/addresses/count", literal},
      {{literal, param}, "/addresses/count", literal},
      {{param, literal}, "/addresses/adr_1", param},
      {{literal, param}, "/addresses/adr_1", param},
      {{leadingParam, param}, "/addresses/count", param},
      {{param, leadingParam}, "/addresses/count", param},
      {{leadingParam, param}, "/other/count", leadingParam},
  };
  for (const auto& c : cases) {
    // Reads two templates, so each row's order must name at least two.
    SCOPED_TRACE(c.order[0] + " then " + c.order[1] + ": " + c.path);
    Router r;
    // The handler is named after its template, so one expected value serves both the handler and
    // the template check.
    for (const auto& t : c.order) r.Add("GET", t, Named{t});
    Resolution res = r.Resolve("GET", c.path);
    ASSERT_TRUE(res.found);
    EXPECT_EQ(handlerName(res), c.want);
    EXPECT_EQ(res.templ, c.want);
  }
}

TEST(RouterResolve, AliasChangingMethod) {
  Router r;
  r.addAlias("post", "/shortcut/{id}", "/thing/{id}", "get");
  // An empty target method keeps the alias's own method.
  r.addAlias("GET", "/item/{id}", "/thing/{id}", "");
  r.addAlias("GET", "/gone", "/nowhere", "");
  r.Add("GET", "/thing/{id}", Named{"thing"});
  // Has the same template as the GET route, so resolving the first alias under its own POST
  // instead of its target method would return "post-thing".
  r.Add("POST", "/thing/{id}", Named{"post-thing"});

  Resolution res = r.Resolve("POST", "/shortcut/7");
  ASSERT_TRUE(res.found);
  EXPECT_EQ(handlerName(res), "thing");
  EXPECT_EQ(res.method, "GET");
  EXPECT_EQ(res.templ, "/thing/{id}");
  EXPECT_EQ(res.params, (PathParams{{"id", "7"}}));
  EXPECT_TRUE(res.methodChanged);

  res = r.Resolve("get", "/item/8");
  ASSERT_TRUE(res.found);
  EXPECT_EQ(handlerName(res), "thing");
  EXPECT_EQ(res.method, "GET");
  EXPECT_EQ(res.templ, "/thing/{id}");
  EXPECT_EQ(res.params, (PathParams{{"id", "8"}}));
  // The request said "get" and the result says "GET", yet a difference in case alone does not
  // count as a changed method.
  EXPECT_FALSE(res.methodChanged);

  // The alias answers only under its own method.
  EXPECT_FALSE(r.Resolve("GET", "/shortcut/7").found);
  // An alias whose target is missing is not found.
  EXPECT_FALSE(r.Resolve("GET", "/gone").found);
}

TEST(RouterResolve, AliasParametersComeFromItsOwnTemplate) {
  Router r;
  r.addAlias("GET", "/v1/{name}/{id}", "/thing/{id}", "");
  r.Add("GET", "/thing/{id}", Named{"thing"});
  Resolution res = r.Resolve("GET", "/v1/a/b");
  ASSERT_TRUE(res.found);
  // "/v1/a/b" binds name = "a" and id = "b" from the alias's template. The name is kept although
  // the target "/thing/{id}" has no such parameter.
  EXPECT_EQ(res.params, (PathParams{{"id", "b"}, {"name", "a"}}));
}

TEST(RouterResolve, AliasWithEmptyTargetIsNeverServed) {
  Router r;
  r.addAlias("GET", "/", "", "");
  // This template has no segments, just like "/", so it could fit both the request and the alias's
  // empty target. The expected miss shows that neither way leads to it.
  r.Add("GET", "", Named{"empty"});
  EXPECT_FALSE(r.Resolve("GET", "/").found);
}

TEST(RouterRoutes, SortedByTemplateThenMethod) {
  Router r;
  r.addAlias("POST", "/shortcut/{id}", "/postcards/{psc_id}", "GET");
  r.addAlias("GET", "/letters", "/addresses", "get");
  r.Add("POST", "/addresses", Named{""});
  r.Add("get", "/addresses", Named{""});
  r.Add("GET", "/addresses/{adr_id}", Named{""});
  r.Add("DELETE", "/addresses/{adr_id}", Named{""});
  r.Add("POST", "/postcards", Named{""});
  r.Add("GET", "/postcards", Named{""});
  r.Add("GET", "/postcards/{psc_id}", Named{""});
  r.Add("DELETE", "/postcards/{psc_id}", Named{""});

  struct Row {
    std::string method, templ, target, targetMethod;
  };
  // Aliases are sorted in among the routes by their own template, and DELETE comes before GET
  // within one template. The "/letters" alias was added with target method "get", which equals its
  // own method once upper-cased, so it is listed as empty; the POST alias keeps "GET".
  const std::vector<Row> want = {
      {"GET", "/addresses", "", ""},
      {"POST", "/addresses", "", ""},
      {"DELETE", "/addresses/{adr_id}", "", ""},
      {"GET", "/addresses/{adr_id}", "", ""},
      {"GET", "/letters", "/addresses", ""},
      {"GET", "/postcards", "", ""},
      {"POST", "/postcards", "", ""},
      {"DELETE", "/postcards/{psc_id}", "", ""},
      {"GET", "/postcards/{psc_id}", "", ""},
      {"POST", "/shortcut/{id}", "/postcards/{psc_id}", "GET"},
  };
  std::vector<RouteInfo> got = r.Routes();
  // Must stop the test on a mismatch, because the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Method, want[i].method);
    EXPECT_EQ(got[i].Template, want[i].templ);
    EXPECT_EQ(got[i].Target, want[i].target);
    EXPECT_EQ(got[i].TargetMethod, want[i].targetMethod);
  }
}

TEST(RouterValidate, StartUpCheck) {
  // One mount with and one without a trailing slash. Mounts are compared as plain string prefixes,
  // so "/files" also covers "/filesystem".
  const std::vector<std::string> mounts = {"/files", "/static/"};
  struct Alias {
    std::string method, templ, target, targetMethod;
  };
  struct Case {
    std::string name;
    std::vector<Alias> aliases;
    std::string message;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"valid", {{"post", "/shortcut/{id}", "/thing/{id}", "get"}}, ""},
      {"lower-case methods are upper-cased when added",
       {{"get", "/item/{id}", "/thing/{id}", ""}},
       ""},
      {"shadowed by mount",
       {{"GET", "/files/x", "/things", ""}},
       "HTTP alias /files/x is shadowed by mount /files"},
      {"shadowed by a bare prefix match",
       {{"GET", "/filesystem", "/things", ""}},
       "HTTP alias /filesystem is shadowed by mount /files"},
      {"mount check runs over every alias before the template checks",
       {{"GET", "item", "/things", ""}, {"GET", "/static/x", "/things", ""}},
       "HTTP alias /static/x is shadowed by mount /static/"},
      {"invalid template",
       {{"GET", "item", "/things", ""}},
       R"(invalid HTTP path template "item")"},
      {"dot segment",
       {{"GET", "/a/../b", "/things", ""}},
       R"(HTTP path contains a dot segment: "/a/../b")"},
      {"reserved control path",
       {{"GET", "/_tamsel/x", "/things", ""}},
       R"(HTTP alias uses reserved control path "/_tamsel/x")"},
      {"missing target",
       {{"POST", "/shortcut/{id}", "/thing/{id}", ""}},
       "HTTP alias POST /shortcut/{id} targets missing route POST /thing/{id}"},
      {"changed path parameters",
       {{"GET", "/x/{a}", "/thing/{id}", ""}},
       "HTTP alias /x/{a} changes target path parameters of /thing/{id}"},
      {"conflict with a route",
       {{"GET", "/things/{id}", "/thing/{id}", ""}},
       "HTTP alias GET /things/{id} conflicts with route GET /things/{thing_id}"},
      {"empty target", {{"GET", "/x", "", ""}}, "HTTP alias GET /x names no target route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    // Aliases go in before the routes, so the check has to look at the finished table.
    for (const auto& a : c.aliases) r.addAlias(a.method, a.templ, a.target, a.targetMethod);
    // Registered under GET only, which is why an alias on POST with an empty target method is
    // reported as missing POST /thing/{id}.
    r.Add("GET", "/thing/{id}", Named{""});
    r.Add("GET", "/things", Named{""});
    // Parameter names do not keep two templates apart: an alias at "/things/{id}" conflicts with
    // this route.
    r.Add("GET", "/things/{thing_id}", Named{""});
    EXPECT_EQ(messageOf(r.validateAliases(mounts)), c.message);
  }
}

}  // namespace
}  // namespace tamsel
