// Argument moves of method-changing aliases: body fields into the query, the
// query into a body, and the body-field reading they rest on.
#include "runtime/request/alias_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/request/body.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeRequest;
using testing::MakeServer;
using testing::Serve;

constexpr const char* kForm = "application/x-www-form-urlencoded";

// EXPECT does not stop the test, so a text that fails to parse is reported here and the caller
// goes on with a null value. The result is dereferenced only when it is ok.
json::value J(std::string_view text) {
  Result<json::value> v = ParseJSON(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::value();
}

TEST(BodyFields, JSONAndFormBodies) {
  struct Case {
    std::string contentType;
    std::string body;
    // An empty optional means the body could not be read as fields at all, which differs from a
    // body that reads as no fields.
    std::optional<QueryValues> want;
  };
  const std::vector<Case> cases = {
      // Strings give their text; every other member its JSON text as sent.
      {"application/json",
       R"({"limit":5,"name":"x","obj":{"a": 1},"arr":[1, "]"],"n":null,"t":true,"f":1.50})",
       QueryValues{{"limit", {"5"}},
                   {"name", {"x"}},
                   {"obj", {R"({"a": 1})"}},
                   {"arr", {R"([1, "]"])"}},
                   {"n", {"null"}},
                   {"t", {"true"}},
                   {"f", {"1.50"}}}},
      {"", " \n{ \"k\\u0041\" : \"v\\n\" , \"a\":1,\"a\":2 }",
       QueryValues{{"kA", {"v\n"}}, {"a", {"2"}}}},
      {"application/json", "a=1", std::nullopt},
      {"", "[1]", std::nullopt},
      {"text/plain", R"({"a":)", std::nullopt},
      // Not JSON: flat form text, brackets and repeats kept as they are.
      {"", "a=1&a=2&b[c]=3", QueryValues{{"a", {"1", "2"}}, {"b[c]", {"3"}}}},
      {kForm, "a=1;b=2", std::nullopt},
      {"text/plain", "a=%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyFields(c.contentType, c.body), c.want) << c.body;
}

TEST(AliasArguments, BodyFieldsJoinTheQuery) {
  Request req = MakeRequest("POST", "/shortcut/1?limit=7", "", {{"Content-Type", "application/json"}});
  const std::string body = R"({"limit":5,"name":"x"})";
  // "limit" is in both places, so the query's 7 replaces the body's 5 instead of being listed next
  // to it. "name" is only in the body and is added.
  AliasArgs got = aliasArguments(req, body, {"json"});
  // Query values win over body fields; the body stays as it was.
  EXPECT_EQ(got.query, (QueryValues{{"limit", {"7"}}, {"name", {"x"}}}));
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.headers.map(), req.headers.map());

  // A body that cannot be read leaves the query alone.
  Request bad = MakeRequest("POST", "/shortcut/1?a=1", "", {{"Content-Type", kForm}});
  // The ";" makes the form text unreadable as a whole, so not even "b=2" reaches the query.
  got = aliasArguments(bad, "b=2;c=3", {});
  EXPECT_EQ(got.query, (QueryValues{{"a", {"1"}}}));
  EXPECT_EQ(got.body, "b=2;c=3");
}

TEST(AliasArguments, QueryBecomesTheBody) {
  struct Case {
    std::vector<std::string> accepted;
    std::string body;
    std::string contentType;
  };
  // Names come out sorted, with the values of one name in the order sent: b, a, a, n becomes a, a,
  // b, n. The JSON form keeps only the first value of "a" and writes every value as a string. The
  // form text keeps both, writes the space as "+", escapes "&" and "=" again and leaves "~" plain.
  // Form is chosen for an empty list, and also when it is listed after JSON.
  const std::string target = "/quick?b=2&a=1&a=x+y&n=%C3%A9%26%3D~";
  const std::vector<Case> cases = {
      {{"json"}, R"({"a":"1","b":"2","n":"é&=~"})", "application/json"},
      {{}, "a=1&a=x+y&b=2&n=%C3%A9%26%3D~", kForm},
      {{"json", "form"}, "a=1&a=x+y&b=2&n=%C3%A9%26%3D~", kForm},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", target, "", {{"Content-Type", "text/plain"}, {"X-Other", "1"}});
    AliasArgs got = aliasArguments(req, "", c.accepted);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.headers.Get("Content-Type"), c.contentType);
    // The new type has to replace the request's text/plain; a second value beside it would leave
    // two types for one body.
    EXPECT_EQ(got.headers.Values("Content-Type")->size(), 1u);
    EXPECT_EQ(got.headers.Get("X-Other"), "1");
    // The query is kept as well as copied into the body, in decoded form.
    EXPECT_EQ(got.query.at("a"), (std::vector<std::string>{"1", "x y"}));
  }

  // No body and no query: nothing to move.
  Request bare = MakeRequest("GET", "/quick", "", {});
  AliasArgs got = aliasArguments(bare, "", {"json"});
  EXPECT_TRUE(got.query.empty());
  EXPECT_EQ(got.body, "");
  EXPECT_FALSE(got.headers.Has("Content-Type"));
}

// What the handler received.
void Echo(Ctx& c) {
  json::object out;
  out["method"] = c.Method;
  out["id"] = c.Path("id");
  json::object query;
  for (const auto& [name, values] : c.Query) {
    json::array list;
    for (const auto& v : values) list.emplace_back(json::string(v));
    query[name] = std::move(list);
  }
  out["query"] = std::move(query);
  out["content_type"] = c.Headers.Get("Content-Type");
  out["raw"] = c.rawBody;
  BodyOutcome got = c.BodyResult();
  out["body"] = got.body ? json::value(*got.body) : json::value(nullptr);
  // The outcome is sent as its number so that it fits in JSON; the tests compare it with 0.
  out["decode"] = static_cast<int>(got.decode);
  c.JSON(200, out);
}

// Handlers are registered on the target routes only, so a request to an alias path reaches Echo
// through the alias. The first two aliases name a target method that differs from their own, and
// the third leaves it empty. The result is null when the server cannot be made, so callers assert
// on it first.
std::shared_ptr<Server> AliasServer() {
  TwinSpec spec;
  spec.Aliases = {
      {"POST", "/shortcut/{id}", "/thing/{id}", "GET"},
      {"GET", "/quick", "/things", "POST"},
      {"GET", "/also/{id}", "/thing/{id}", ""},
  };
  spec.BodyCTSelects = true;
  spec.RequestEncodings = {{"POST", "/things", {"json"}, ""}};
  auto server = MakeServer(spec);
  if (server == nullptr) return nullptr;
  server->Handle("GET", "/thing/{id}", Echo);
  server->Handle("POST", "/things", Echo);
  return server;
}

TEST(AliasArguments, ServedThroughAMethodChangingAlias) {
  auto server = AliasServer();
  ASSERT_NE(server, nullptr);

  auto reply = Serve(*server, "POST", "/shortcut/7", R"({"limit":5})",
                     {{"Content-Type", "application/json"}});
  ASSERT_EQ(reply.status, 200);
  json::value got = reply.JSON();
  // The handler is registered for GET but still sees the method the caller sent.
  EXPECT_EQ(got.at("method"), "POST");
  EXPECT_EQ(got.at("id"), "7");
  EXPECT_EQ(got.at("query"), J(R"({"limit":["5"]})"));
  EXPECT_EQ(got.at("raw"), R"({"limit":5})");

  reply = Serve(*server, "POST", "/shortcut/7?limit=9", R"({"limit":5})",
                {{"Content-Type", "application/json"}});
  EXPECT_EQ(reply.JSON().at("query"), J(R"({"limit":["9"]})"));

  // The other way: the query becomes a JSON body, as the target accepts JSON
  // only, and the target's strict decoding reads it.
  reply = Serve(*server, "GET", "/quick?name=x&name=y");
  got = reply.JSON();
  EXPECT_EQ(got.at("content_type"), "application/json");
  // Of the two values of "name" only the first, "x", is carried into the JSON body.
  EXPECT_EQ(got.at("body"), J(R"({"name":"x"})"));
  EXPECT_EQ(got.at("decode"), 0);

  // The activity event records the target's template.
  auto events = server->activity().Events();
  ASSERT_FALSE(events.empty());
  // The last event belongs to the request just served, GET /quick, so the alias's own path would
  // show here if it were recorded instead.
  EXPECT_EQ(events.back().Data.at("template"), "/things");
}

// The request has a JSON body with a "limit" field, as in the method-changing case, yet the query
// holds only "q" and the body reaches the handler untouched.
TEST(AliasArguments, SameMethodAliasMovesNothing) {
  auto server = AliasServer();
  ASSERT_NE(server, nullptr);
  auto reply = Serve(*server, "GET", "/also/3?q=1", R"({"limit":5})", {{"Content-Type", "application/json"}});
  json::value got = reply.JSON();
  EXPECT_EQ(got.at("id"), "3");
  EXPECT_EQ(got.at("query"), J(R"({"q":["1"]})"));
  EXPECT_EQ(got.at("raw"), R"({"limit":5})");
}

}  // namespace
}  // namespace tamsel
