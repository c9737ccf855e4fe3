// Request body decoding: form text into nested objects and lists, the choice
// between sniffing, declared and strict decoding, and the per-route settings.
#include "runtime/request/body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json/json_writer.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeServer;
using testing::Serve;

constexpr const char* kForm = "application/x-www-form-urlencoded";

// A body object as sorted JSON text, or "none".
std::string Dump(const json::object* obj) {
  // A missing object gets a word of its own, so the tables can tell "no object came out" from an
  // object that is there but empty.
  if (obj == nullptr) return "none";
  std::string out;
  // A fatal ASSERT would not compile in a function that returns a value, so an encoding failure is
  // reported here and whatever text exists is still returned.
  EXPECT_TRUE(AppendJSON(out, *obj).ok());
  return out;
}
// Passes the address of the object inside the optional, which is valid only while the caller's
// optional lives; that covers this one call.
std::string Dump(const std::optional<json::object>& obj) { return Dump(obj ? &*obj : nullptr); }

// Builds the deep-nesting inputs. A count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The label depends on the text before the first semicolon, with blanks trimmed and case ignored.
// The match is on the whole type, so "application/jsonx" gets no label, and an unknown or empty
// type gives the empty string rather than an error.
TEST(EncodingForMediaType, Labels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json", "json"},
      {"application/json; charset=utf-8", "json"},
      {"APPLICATION/JSON", "json"},
      {"  application/json  ;x", "json"},
      {"application/x-www-form-urlencoded", "form"},
      {"Application/X-WWW-Form-Urlencoded; charset=utf-8", "form"},
      {"application/jsonx", ""},
      {"text/plain", ""},
      {"", ""},
  };
  for (const auto& [ct, label] : cases) EXPECT_EQ(EncodingForMediaType(ct), label) << ct;
}

TEST(LooksLikeJSON, FirstByteAfterBlanks) {
  EXPECT_TRUE(looksLikeJSON(" \t\r\n{"));
  EXPECT_TRUE(looksLikeJSON("[1]"));
  EXPECT_FALSE(looksLikeJSON("\v{"));  // only the four JSON blanks are skipped
  EXPECT_FALSE(looksLikeJSON("a={"));
  // Blanks alone leave no byte to judge by, which counts as not JSON.
  EXPECT_FALSE(looksLikeJSON("   "));
}

// The text before the first bracket is the first segment, and each closed pair directly after it
// adds one. Scanning stops at anything else: "a[b]x[c]" ends at the x, and "a[b" loses its
// unclosed part. A pair closes at the first "]", so "a[b[c]]" yields "b[c" and the spare bracket
// is dropped. With no opening bracket the name stays whole, as "a]" does.
TEST(FormKeySegments, Names) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a", {"a"}},
      {"a]", {"a]"}},
      {"a[b][c]", {"a", "b", "c"}},
      {"a[]", {"a", ""}},
      {"[]", {"", ""}},
      {"a[b]x[c]", {"a", "b"}},
      {"a[b", {"a"}},
      {"a[b[c]]", {"a", "b[c"}},
  };
  for (const auto& [name, segs] : cases) EXPECT_EQ(formKeySegments(name), segs) << name;
}

// An object becomes a list when its names, read as integers, are exactly 0 to n-1, in whatever
// order they were sent. So tags[1]=x&tags[0]=y gives ["y","x"], while indexes 0 and 2 leave a gap
// and keep the object. Signs are accepted, which makes "-0" and "+1" the indexes 0 and 1, and a
// number too large to read keeps the object. The same rule turns the top level of "0=a&1=b" into a
// list, which is no body object.
TEST(ParseForm, NestedNamesListsAndErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"to[name]=x&to[address_line1]=1+Main", R"({"to":{"address_line1":"1 Main","name":"x"}})"},
      {"metadata[k]=v", R"({"metadata":{"k":"v"}})"},
      {"a=1&a=2", R"({"a":"2"})"},
      {"a[]=1&a[]=2", R"({"a":["1","2"]})"},
      {"b[c][]=1&b[c][]=2", R"({"b":{"c":["1","2"]}})"},
      {"a[0]=x&a[1]=y", R"({"a":["x","y"]})"},
      {"a[0]=x&a[2]=y", R"({"a":{"0":"x","2":"y"}})"},
      {"tags[1]=x&tags[0]=y", R"({"tags":["y","x"]})"},
      {"items[0][name]=a&items[1][name]=b", R"({"items":[{"name":"a"},{"name":"b"}]})"},
      // An index written twice ("01" and "1") keeps the object.
      {"a[01]=x&a[1]=y", R"({"a":{"01":"x","1":"y"}})"},
      {"a[-0]=x&a[%2B1]=y", R"({"a":["x","y"]})"},
      {"a[99999999999999999999999]=x", R"({"a":{"99999999999999999999999":"x"}})"},
      // Escaped brackets are brackets: names are decoded before they split.
      {"a%5Bb%5D=1&e=%E2%82%AC", R"({"a":{"b":"1"},"e":"€"})"},
      {"flag&&=v&", R"({"":"v","flag":""})"},
      {"a[b]x[c]=1", R"({"a":{"b":"1"}})"},
      // A name used as a value and as a parent: the later first occurrence wins.
      {"a=1&a[b]=2", R"({"a":{"b":"2"}})"},
      {"a[b]=2&a=1", R"({"a":"1"})"},
      {"a[b]=1&a=2&a[c]=3", R"({"a":{"c":"3"}})"},
      {"a[]=1&a[0]=2", R"({"a":["2"]})"},
      // Unparseable text and a body that is a list give no object.
      {"a=1;b=2", "none"},
      {"a=1&b=2;", "none"},
      {"a=%zz", "none"},
      {"a=%4", "none"},
      {"%=1", "none"},
      {"0=a&1=b", "none"},
  };
  // Dump sorts the names, so the expected texts do not depend on the order in which the form sent
  // them.
  for (const auto& [body, want] : cases) EXPECT_EQ(Dump(parseForm(body)), want) << body;
}

TEST(ParseForm, NestingIsBounded) {
  // Each bracket pair is one level; deeper than a JSON document may nest is
  // refused rather than built.
  const std::string deepest = "a" + Repeat("[x]", static_cast<int>(kMaxJSONDepth) - 1) + "=1";
  // The body object itself takes one level, so kMaxJSONDepth - 1 pairs is the deepest form
  // accepted and one more pair is refused.
  const std::string tooDeep = "a" + Repeat("[x]", static_cast<int>(kMaxJSONDepth)) + "=1";
  EXPECT_TRUE(parseForm(deepest).has_value());
  EXPECT_FALSE(parseForm(tooDeep).has_value());
  // A flood of brackets in one large body neither crashes nor hangs.
  EXPECT_FALSE(parseForm("a" + Repeat("[]", 100000) + "=1").has_value());
}

// Here bracketed names stay whole and nothing is nested. Repeated names collect their values in
// the order sent, so k gives "2", "1" and then "" for the last k, which has no equals sign.
TEST(ParseFormValues, FlatValuesInBodyOrder) {
  auto values = parseFormValues("k=2&a[b]=1&k=1&k");
  // Fatal on purpose: the next line dereferences the optional.
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (QueryValues{{"a[b]", {"1"}}, {"k", {"2", "1", ""}}}));
  EXPECT_FALSE(parseFormValues("k=1;").has_value());
}

// With this style a value whose first nonblank byte opens an object or array is parsed as JSON. If
// the parse fails, as for "[x", the text is kept as a string. Scalars such as 12 and true stay
// strings, names are not split at brackets, a name of digits makes no list, and the last of
// several equal names wins.
TEST(ParseFormStyled, JSONFields) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"meta=%7B%22k%22%3A%5B1%5D%7D&name=x", R"({"meta":{"k":[1]},"name":"x"})"},
      {"meta=%5Bx", R"({"meta":"[x"})"},
      {"meta=+%5B1%5D", R"({"meta":[1]})"},
      {"n=12&t=true", R"({"n":"12","t":"true"})"},
      {"a[b]=1&0=x", R"({"0":"x","a[b]":"1"})"},
      {"a=%7B%7D&a=2", R"({"a":"2"})"},
      {"a=1;", "none"},
  };
  for (const auto& [body, want] : cases) {
    EXPECT_EQ(Dump(parseFormStyled(body, "json_fields")), want) << body;
  }
  // Any other style is the nested form.
  EXPECT_EQ(Dump(parseFormStyled("a[b]=1", "")), R"({"a":{"b":"1"}})");
}

// One row of the decoder table: the settings put on the context, then the request, then the
// expected outcome. Rows are filled by position, so a new field has to go in at the same place in
// each row.
struct DecodeCase {
  std::string name;
  std::string policy;
  std::vector<std::string> accepted;
  // Matters once accepted is not empty: true lets the Content-Type pick among the accepted
  // encodings, false takes the first accepted one whatever the header says.
  bool selects;
  std::string style;
  std::string contentType;  // empty: no header
  std::string body;
  std::string want;  // sorted JSON text of the body object, or "none"
  BodyDecode decode;
};

// Fills in a context by hand, without a server. All settings must be in place before BodyResult,
// because its first call fixes the outcome.
BodyOutcome Decode(Ctx& c, const DecodeCase& dc) {
  c.bodyPolicy = dc.policy;
  c.bodyAccepted = dc.accepted;
  c.bodyCTSelects = dc.selects;
  c.formStyle = dc.style;
  // The header is left out rather than added empty, so these rows test a request that has no
  // Content-Type at all.
  if (!dc.contentType.empty()) c.Headers.Add("Content-Type", dc.contentType);
  c.rawBody = dc.body;
  return c.BodyResult();
}

// Accepted encodings come before the policy: the row with policy "form" and accepted json first
// decodes JSON. Without accepted encodings the policy decides, and with neither the body is
// sniffed. Sniffing reports BodyDecoded even when no object comes out, whereas the strict JSON
// path tells broken text (BodyInvalidJSON) from valid JSON that is no object (BodyNotObject).
TEST(BodyResult, ChoosesTheDecoder) {
  // Reads as JSON once the blanks are skipped, and also as a form: one long name with an empty
  // value. That lets one body show which decoder ran.
  const std::string blanksJSON = "  \n{\"a\":1}";
  const std::vector<DecodeCase> cases = {
      {"empty body", "json", {"json"}, true, "", "", "", "none", BodyDecoded},
      // Sniffing: no settings at all.
      {"sniff blanks then JSON", "", {}, false, "", "", blanksJSON, R"({"a":1})", BodyDecoded},
      {"sniff form label wins", "", {}, false, "", kForm, blanksJSON, R"({"  \n{\"a\":1}":""})", BodyDecoded},
      {"sniff JSON array", "", {}, false, "", "", "[1,2]", "none", BodyDecoded},
      {"sniff broken JSON", "", {}, false, "", "", "{\"a\":", "none", BodyDecoded},
      {"sniff form", "", {}, false, "", "application/json", "a[b]=1", R"({"a":{"b":"1"}})", BodyDecoded},
      {"sniff form falls back to JSON", "", {}, false, "", kForm, R"({"a":"50%"})", R"({"a":"50%"})", BodyDecoded},
      {"sniff form list", "", {}, false, "", "", "0=a", "none", BodyDecoded},
      {"sniff integers exact", "", {}, false, "", "", R"({"n":9007199254740993})", R"({"n":9007199254740993})", BodyDecoded},
      // Body policies without accepted encodings.
      {"policy form", "form", {}, false, "", "application/json", R"({"a":1})", R"({"{\"a\":1}":""})", BodyDecoded},
      {"policy form unparseable", "form", {}, false, "", "", "a=1;b=2", "none", BodyDecoded},
      {"strict null", "json", {}, false, "", "", "null", "none", BodyNotObject},
      {"strict array", "json", {}, false, "", "", "[1]", "none", BodyNotObject},
      {"strict truncated", "json", {}, false, "", "", "{\"a\":", "none", BodyInvalidJSON},
      {"strict too deep", "json", {}, false, "", "", Repeat("[", 513) + Repeat("]", 513), "none", BodyInvalidJSON},
      {"strict form text", "json", {}, false, "", kForm, "a=1", "none", BodyInvalidJSON},
      // Declared decoding, Content-Type selecting.
      {"selects json with charset", "", {"json"}, true, "", "application/json; charset=utf-8", R"({"a":1})", R"({"a":1})", BodyDecoded},
      {"selects json in capitals", "", {"json"}, true, "", "APPLICATION/JSON", R"({"a":1})", R"({"a":1})", BodyDecoded},
      {"selects refuses form", "", {"json"}, true, "", kForm, "a=1", "none", BodyUnsupported},
      {"selects refuses unknown type", "", {"json"}, true, "", "text/plain", R"({"a":1})", "none", BodyUnsupported},
      {"selects json without header", "", {"json"}, true, "", "", "[]", "none", BodyNotObject},
      {"selects form without header", "", {"json", "form"}, true, "", "", "a=1", R"({"a":"1"})", BodyDecoded},
      {"selects form unparseable", "", {"form"}, true, "", kForm, "a=1;", "none", BodyDecoded},
      {"selects json_fields", "", {"form"}, true, "json_fields", kForm, "m=%7B%22k%22%3A1%7D", R"({"m":{"k":1}})", BodyDecoded},
      // Declared decoding, first accepted encoding whatever the label.
      {"first accepted json", "form", {"json", "form"}, false, "", kForm, R"({"a":1})", R"({"a":1})", BodyDecoded},
      {"first accepted form", "json", {"form"}, false, "", "application/json", "a[0]=x", R"({"a":["x"]})", BodyDecoded},
      {"other labels are JSON", "", {"xml"}, false, "", "", "<a/>", "none", BodyInvalidJSON},
  };
  for (const auto& dc : cases) {
    SCOPED_TRACE(dc.name);
    // Each row needs a new context, since a context keeps its first outcome.
    Ctx c;
    BodyOutcome got = Decode(c, dc);
    EXPECT_EQ(Dump(got.body), dc.want);
    // The code is checked beside the body because "none" goes with four different codes in the
    // table.
    EXPECT_EQ(got.decode, dc.decode);
  }
}

// The first call's outcome is kept on the context, so changing the raw body or the policy
// afterwards has no effect.
TEST(BodyResult, DecodesOnce) {
  Ctx c;
  c.rawBody = R"({"a":1})";
  BodyOutcome first = c.BodyResult();
  c.rawBody = R"({"a":2})";
  c.bodyPolicy = "json";
  BodyOutcome second = c.BodyResult();
  EXPECT_EQ(second.body, first.body);
  // Equal bodies alone would not show which text was decoded, so the contents are checked against
  // the first one.
  EXPECT_EQ(Dump(second.body), R"({"a":1})");
}

// An entry is found by method, ignoring case, and by the exact template: "/forms/" is not "/forms"
// and gets the twin's defaults. For POST the second entry replaces the first entirely, both its
// encodings and its style.
TEST(RouteBody, RouteEntryElseTwinDefaults) {
  TwinSpec spec;
  spec.BodyAccepted = {"json"};
  spec.RequestEncodings = {
      {"post", "/forms", {"json"}, ""},
      {"POST", "/forms", {"form"}, "json_fields"},  // a later entry replaces
      {"PUT", "/forms", {"form", "json"}, ""},
  };
  auto server = MakeServer(spec);
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string method, templ;
    std::vector<std::string> accepted;
    std::string style;
  };
  const std::vector<Case> cases = {
      {"POST", "/forms", {"form"}, "json_fields"},
      {"post", "/forms", {"form"}, "json_fields"},
      {"PUT", "/forms", {"form", "json"}, ""},
      {"POST", "/forms/", {"json"}, ""},
      {"GET", "/forms", {"json"}, ""},
  };
  for (const auto& c : cases) {
    RouteBody rb = server->routeBody(c.method, c.templ);
    EXPECT_EQ(rb.accepted, c.accepted) << c.method << " " << c.templ;
    EXPECT_EQ(rb.formStyle, c.style) << c.method << " " << c.templ;
  }
}

// What the handler made of its body.
void EchoBody(Ctx& c) {
  BodyOutcome got = c.BodyResult();
  json::object out;
  out["body"] = got.body ? json::value(*got.body) : json::value(nullptr);
  // Sent as the enum's number, so the expected replies below depend on the order of BodyDecode: 0
  // is decoded, 1 invalid JSON, 3 unsupported.
  out["decode"] = static_cast<int>(got.decode);
  c.JSON(200, out);
}

TEST(BodyResult, ServedRoutesUseTheirOwnSettings) {
  TwinSpec spec;
  spec.BodyPolicy = "json";
  // Makes the Content-Type count on /forms, whose entry accepts only forms.
  spec.BodyCTSelects = true;
  spec.RequestEncodings = {{"POST", "/forms", {"form"}, ""}};
  auto server = MakeServer(spec);
  ASSERT_NE(server, nullptr);
  server->Handle("POST", "/forms", EchoBody);
  server->Handle("POST", "/things", EchoBody);

  auto form = Serve(*server, "POST", "/forms", "to[name]=x", {{"Content-Type", kForm}});
  // The reply ends in a newline. A raw string takes no escapes, so the newline is joined on as an
  // ordinary literal.
  EXPECT_EQ(form.body, R"({"body":{"to":{"name":"x"}},"decode":0})" "\n");
  auto refused = Serve(*server, "POST", "/forms", R"({"a":1})", {{"Content-Type", "application/json"}});
  // Valid JSON, and JSON is the twin's policy, yet the route's own entry accepts only forms, so
  // the label is refused.
  EXPECT_EQ(refused.body, R"({"body":null,"decode":3})" "\n");
  // The route without an entry falls back to the strict JSON policy.
  auto strict = Serve(*server, "POST", "/things", "a=1", {{"Content-Type", kForm}});
  EXPECT_EQ(strict.body, R"({"body":null,"decode":1})" "\n");
}

}  // namespace
}  // namespace tamsel
