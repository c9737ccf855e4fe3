// Credentials and actor: reading a credential under each scheme, the
// duplicate rule, the form alternative, API keys, the actor, and the
// missing-credential gate in front of the handler.
#include <gtest/gtest.h>

#include "runtime/request/auth.hpp"
#include "runtime/request/ctx.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::MakeServer;
using testing::Serve;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Adding keeps repeated names as separate values. The cases that send a header twice, even in
// different letter case, depend on this.
Headers MakeHeaders(const HeaderList& list) {
  Headers h;
  for (const auto& [name, value] : list) h.Add(name, value);
  return h;
}

// The two flags are independent. Valid tells that the reading was well formed, and presented that
// something was sent in the place the scheme looks at. A malformed or repeated credential is
// presented but not valid; an absent one under the header scheme is valid but not presented.
struct CredentialCase {
  std::string name;
  HeaderList headers;
  std::string key;
  bool valid;
  bool presented;
};

void ExpectCredentials(const AuthSpec& auth, const std::vector<CredentialCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The query and the body are empty here, so the outcome rests on the headers and the scheme
    // alone.
    const Credential got = extractCredential(MakeHeaders(tc.headers), QueryValues{}, "", auth);
    EXPECT_EQ(got.key, tc.key);
    EXPECT_EQ(got.valid, tc.valid);
    EXPECT_EQ(got.presented, tc.presented);
  }
}

// base64 of "key:" is "a2V5Og==", of "key" is "a2V5", of "key:pw" is
// "a2V5OnB3", of ":pw" is "OnB3".
TEST(Credential, BasicReading) {
  // The decoded text is cut at the colon: "a2V5OnB3" gives "key:pw" and so the key "key". The
  // decoding is strict, so missing, extra or misplaced padding and the URL-safe alphabet leave the
  // credential presented but not valid. The scheme word with nothing after it counts as nothing
  // presented. Two headers are refused even when they are identical.
  AuthSpec basic;
  basic.Scheme = "basic";
  ExpectCredentials(basic, {
      {"key and colon", {{"Authorization", "Basic a2V5Og=="}}, "key", true, true},
      {"key alone", {{"Authorization", "Basic a2V5"}}, "key", true, true},
      {"password accepted", {{"Authorization", "Basic a2V5OnB3"}}, "key", true, true},
      {"any case, surrounding space", {{"authorization", "  bAsIc   a2V5Og==  "}}, "key", true, true},
      {"empty user still reads", {{"Authorization", "Basic OnB3"}}, "", true, true},
      {"padding missing", {{"Authorization", "Basic a2V5Og"}}, "", false, true},
      {"url-safe alphabet", {{"Authorization", "Basic a2V5Og-_"}}, "", false, true},
      {"padding inside", {{"Authorization", "Basic a2=5Og=="}}, "", false, true},
      {"too much padding", {{"Authorization", "Basic a2V5O==="}}, "", false, true},
      {"word alone", {{"Authorization", "Basic"}}, "", false, false},
      {"word and blanks", {{"Authorization", "Basic    "}}, "", false, false},
      {"other scheme", {{"Authorization", "Bearer a2V5Og=="}}, "", false, false},
      {"absent", {}, "", false, false},
      {"sent twice, both good", {{"Authorization", "Basic a2V5Og=="}, {"authorization", "Basic a2V5Og=="}}, "", false,
       true},
  });

  AuthSpec emptyPassword = basic;
  // With this setting a password makes the reading invalid and the key is dropped, though the
  // credential still counts as presented. Text without a colon has no password, so "a2V5" still
  // gives "key".
  emptyPassword.BasicPassword = "empty";
  ExpectCredentials(emptyPassword, {
      {"empty password", {{"Authorization", "Basic a2V5Og=="}}, "key", true, true},
      {"no colon", {{"Authorization", "Basic a2V5"}}, "key", true, true},
      {"password refused", {{"Authorization", "Basic a2V5OnB3"}}, "", false, true},
  });
}

TEST(Credential, HeaderSchemes) {
  AuthSpec bearer;  // the empty scheme reads as "bearer"
  ExpectCredentials(bearer, {
      {"token", {{"Authorization", "Bearer tok"}}, "tok", true, true},
      {"any case, blanks", {{"authorization", " bearer \t tok "}}, "tok", true, true},
      {"word alone", {{"Authorization", "Bearer"}}, "", false, false},
      {"word and blanks", {{"Authorization", "Bearer   "}}, "", false, false},
      {"other word", {{"Authorization", "Token tok"}}, "", false, false},
      {"sent twice", {{"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}}, "", false, true},
  });

  // An absent header differs here from an absent bearer token: it reads as a valid empty key,
  // while the bearer reading is not valid. Neither counts as presented. Blanks around the value
  // are trimmed, so a blank header is the same as an absent one.
  AuthSpec header;
  header.Scheme = "header";
  header.Header = "X-Api-Key";
  ExpectCredentials(header, {
      {"value", {{"x-api-key", "  k1 "}}, "k1", true, true},
      // Well formed but empty: it passes reading, and APIKey refuses it.
      {"absent", {}, "", true, false},
      {"blank", {{"X-Api-Key", "  "}}, "", true, false},
      {"sent twice", {{"X-Api-Key", "k1"}, {"X-API-KEY", "k1"}}, "", false, true},
      {"other header ignored", {{"Authorization", "k1"}}, "", true, false},
  });

  // No place is looked at under this scheme, so the duplicate rule has nothing to apply to and two
  // Authorization headers change nothing.
  AuthSpec none;
  none.Scheme = "none";
  ExpectCredentials(none, {
      {"nothing", {}, "", true, false},
      {"header ignored, even twice", {{"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}}, "", true, false},
  });

  AuthSpec unknown;
  // A scheme the reader does not know gives neither flag, even though an Authorization header with
  // that very word was sent.
  unknown.Scheme = "digest";
  ExpectCredentials(unknown, {
      {"never valid", {{"Authorization", "Digest x"}}, "", false, false},
  });
}

TEST(Credential, QueryScheme) {
  AuthSpec auth;
  auth.Scheme = "query";
  auth.Param = "api_key";
  struct Case {
    std::string name;
    QueryValues query;
    std::string key;
    bool valid;
    bool presented;
  };
  // The query follows the header scheme: the value is trimmed, an absent or empty parameter is a
  // valid empty key that was not presented, and a repeated one is refused even when both values
  // are equal.
  const std::vector<Case> cases = {
      {"value", {{"api_key", {" k1 "}}}, "k1", true, true},
      {"absent", {{"other", {"k1"}}}, "", true, false},
      {"empty", {{"api_key", {""}}}, "", true, false},
      {"sent twice", {{"api_key", {"k1", "k1"}}}, "", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Credential got = extractCredential(Headers{}, tc.query, "", auth);
    EXPECT_EQ(got.key, tc.key);
    EXPECT_EQ(got.valid, tc.valid);
    EXPECT_EQ(got.presented, tc.presented);
  }

  // Without a parameter name there is nothing to look up, so the reading is not valid. This
  // differs from a named parameter that is absent, which reads as a valid empty key.
  AuthSpec noParam;
  noParam.Scheme = "query";
  const Credential got = extractCredential(Headers{}, QueryValues{{"api_key", {"k1"}}}, "", noParam);
  EXPECT_FALSE(got.valid);
  EXPECT_FALSE(got.presented);
}

TEST(Credential, FormAlternativeWhenThePrimaryPlaceIsEmpty) {
  AuthSpec auth;
  auth.Scheme = "header";
  auth.Header = "X-Api-Key";
  auth.Alternatives = {{"form", "api_key"}};
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string name;
    HeaderList headers;
    std::string body;
    std::string key;
    bool valid;
    bool presented;
  };
  // The form is consulted only when the header gives nothing and the media type is the form type,
  // compared without regard to case or parameters. "+k1+" decodes to " k1 " and is trimmed to
  // "k1". Once the form is the place read, an empty or absent field is not valid, unlike an absent
  // header. A bad escape in another field, "x=%zz", loses the good "api_key" as well, because the
  // body is parsed as a whole.
  const std::vector<Case> cases = {
      {"form field", {{"Content-Type", form}}, "x=1&api_key=+k1+", "k1", true, true},
      {"media type parameters and case", {{"Content-Type", "Application/X-WWW-Form-Urlencoded; charset=utf-8"}},
       "api_key=k1", "k1", true, true},
      {"field sent twice", {{"Content-Type", form}}, "api_key=k1&api_key=k1", "", false, true},
      {"field empty", {{"Content-Type", form}}, "api_key=", "", false, false},
      {"field absent", {{"Content-Type", form}}, "x=1", "", false, false},
      {"body does not parse", {{"Content-Type", form}}, "api_key=k1&x=%zz", "", false, false},
      // Not a form: the primary reading (an absent header reads empty).
      {"json body", {{"Content-Type", "application/json"}}, "api_key=k1", "", true, false},
      {"header wins over the form", {{"Content-Type", form}, {"X-Api-Key", "h1"}}, "api_key=k1", "h1", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Credential got = extractCredential(MakeHeaders(tc.headers), QueryValues{}, tc.body, auth);
    EXPECT_EQ(got.key, tc.key);
    EXPECT_EQ(got.valid, tc.valid);
    EXPECT_EQ(got.presented, tc.presented);
  }

  // Only a single alternative is honoured.
  AuthSpec two = auth;
  two.Alternatives.push_back({"form", "token"});
  // This body would have given "k1" with the first alternative alone. With two listed, neither is
  // tried, and the absent header decides.
  const Credential got = extractCredential(MakeHeaders({{"Content-Type", form}}), QueryValues{}, "api_key=k1", two);
  EXPECT_EQ(got.key, "");
  EXPECT_FALSE(got.presented);
}

TEST(Credential, APIKeyNeedsAValidNonEmptyKeyWithThePrefix) {
  AuthSpec prefixed;
  prefixed.Scheme = "header";
  prefixed.Header = "X-Api-Key";
  prefixed.KeyPrefix = "sk_";
  AuthSpec none;
  none.Scheme = "none";
  struct Case {
    std::string name;
    AuthSpec auth;
    Credential cred;
    std::optional<std::string> want;
  };
  // The prefix is checked but not removed, so "sk_1" comes back whole. Under "none" the empty key
  // is returned as an empty string, which a caller must keep apart from no key at all.
  const std::vector<Case> cases = {
      {"prefixed", prefixed, {"sk_1", true, true}, "sk_1"},
      {"prefix is case-sensitive", prefixed, {"SK_1", true, true}, std::nullopt},
      {"empty key", prefixed, {"", true, false}, std::nullopt},
      {"not valid", prefixed, {"sk_1", false, true}, std::nullopt},
      {"none takes the empty key", none, {"", true, false}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ctx c;
    c.auth = tc.auth;
    // The credential is set by hand, so these cases test APIKey's own conditions apart from the
    // reading of headers. The third flag plays no part in the refusals: a presented key that is
    // not valid is still refused.
    c.credential = tc.cred;
    EXPECT_EQ(c.APIKey(), tc.want);
  }
}

TEST(Credential, ContextOutsideARequestReadsItsOwnParts) {
  // No credential is set on this context, so APIKey has to read one from the context's own headers
  // under its own scheme.
  Ctx c;
  c.auth.Scheme = "basic";
  c.Headers.Add("Authorization", "Basic a2V5Og==");
  EXPECT_EQ(c.APIKey(), "key");
  EXPECT_EQ(c.primaryCredential(), "key");
  EXPECT_TRUE(c.primaryCredentialPresented());

  // The second header is added after APIKey has already answered once. The next call must see it
  // and refuse, so the first answer cannot be kept for later calls in this situation.
  c.Headers.Add("Authorization", "Basic a2V5Og==");
  EXPECT_EQ(c.APIKey(), std::nullopt);
  // The primary reading alone looks at the first value only.
  EXPECT_EQ(c.primaryCredential(), "key");
}

TEST(Actor, FromHeaders) {
  struct Case {
    std::string name;
    HeaderList headers;
    std::string actorHeader;
    std::string want;
  };
  // The places are tried in order: X-Tamsel-Actor, then the header the model names, then the fixed
  // "member". An empty value counts as absent and moves on to the next place. Unlike credentials,
  // the value is not trimmed, so " alice " keeps its blanks.
  const std::vector<Case> cases = {
      {"tamsel header, any case", {{"x-tamsel-actor", "alice"}}, "", "alice"},
      {"kept as sent", {{"X-Tamsel-Actor", " alice "}}, "", " alice "},
      {"empty falls back to member", {{"X-Tamsel-Actor", ""}}, "", "member"},
      {"empty falls back to the model's header", {{"X-Tamsel-Actor", ""}, {"x-user", "bob"}}, "X-User", "bob"},
      {"tamsel header first", {{"X-Tamsel-Actor", "alice"}, {"X-User", "bob"}}, "X-User", "alice"},
      {"model's header empty", {{"X-User", ""}}, "X-User", "member"},
      {"model's header not named", {{"X-User", "bob"}}, "", "member"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(actorFromHeaders(MakeHeaders(tc.headers), tc.actorHeader), tc.want);
  }
}

// A model with a credential-required route, an open route and an alias of
// the required one; every handler answers with the key it was given.
std::shared_ptr<Server> GatedServer(std::string scheme) {
  TwinSpec spec;
  spec.Auth.Scheme = std::move(scheme);
  auto missing = std::make_shared<MissingCredential>();
  missing->Status = 401;
  missing->Body = json::object{{"error", "credential required"}};
  spec.MissingCredential = missing;
  // The route is listed by the method and path of the target only. The alias /secret is not
  // listed, yet a request through it must be gated too.
  spec.CredentialRequired = {"GET /private"};
  spec.Aliases = {{"GET", "/secret", "/private", ""}};
  auto server = MakeServer(std::move(spec));
  // The handler answers 200 whatever APIKey returns, writing null when there is no key. A 401 in
  // these tests can therefore come only from the gate, and a 200 with a null key shows that the
  // request passed the gate and was refused by APIKey.
  const Handler answer = [](Ctx& c) {
    auto key = c.APIKey();
    c.JSON(200, json::object{{"key", key ? json::value(*key) : json::value(nullptr)}});
  };
  server->Handle("GET", "/private", answer);
  server->Handle("GET", "/public", answer);
  return server;
}

TEST(MissingCredentialGate, AnswersOnlyRequiredRoutesWithNothingPresented) {
  auto server = GatedServer("bearer");
  struct Case {
    std::string name;
    std::string path;
    HeaderList headers;
    int status;
    std::string body;
  };
  // The gate asks whether something was presented, not whether it is valid. "Bearer" alone is not
  // presented and is answered with 401, while two equal tokens are presented but not valid, so
  // they reach the handler and give a null key. Bodies are compared as exact text, including the
  // closing newline.
  const std::vector<Case> cases = {
      {"nothing presented", "/private", {}, 401, "{\"error\":\"credential required\"}\n"},
      {"scheme word alone", "/private", {{"Authorization", "Bearer"}}, 401, "{\"error\":\"credential required\"}\n"},
      {"through an alias", "/secret", {}, 401, "{\"error\":\"credential required\"}\n"},
      {"token presented", "/private", {{"Authorization", "Bearer tok"}}, 200, "{\"key\":\"tok\"}\n"},
      // Presented twice: the gate lets it through and the handler refuses it.
      {"sent twice", "/private", {{"Authorization", "Bearer a"}, {"Authorization", "Bearer a"}}, 200,
       "{\"key\":null}\n"},
      {"open route", "/public", {}, 200, "{\"key\":null}\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto reply = Serve(*server, "GET", tc.path, "", tc.headers);
    EXPECT_EQ(reply.status, tc.status);
    EXPECT_EQ(reply.body, tc.body);
  }
  // The answered request is still recorded, under its route's template.
  const auto events = server->activity().Events();
  ASSERT_FALSE(events.empty());
  // The first event belongs to the first case, which asked for /private directly with nothing
  // presented, so both the template and the 401 status are known.
  EXPECT_EQ(events.front().Data.at("template"), "/private");
  EXPECT_EQ(events.front().Data.at("status"), 401);
}

TEST(MissingCredentialGate, MalformedBasicPassesTheGateButNotAPIKey) {
  auto server = GatedServer("basic");
  // "a2V5Og" is "a2V5Og==" without its padding. It counts as presented, so the gate stays out of
  // the way, but it is not valid and the key is null. The padded form below gives "key" on the
  // same route.
  auto reply = Serve(*server, "GET", "/private", "", {{"Authorization", "Basic a2V5Og"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"key\":null}\n");
  EXPECT_EQ(Serve(*server, "GET", "/private", "", {{"Authorization", "Basic a2V5Og=="}}).body, "{\"key\":\"key\"}\n");
}

TEST(MissingCredentialGate, NeverAnswersUnderSchemeNone) {
  auto server = GatedServer("none");
  // The route is still listed as requiring a credential and nothing is presented, but under this
  // scheme the gate does not apply. The key is an empty string and not null, because APIKey
  // accepts the empty key here.
  auto reply = Serve(*server, "GET", "/private");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"key\":\"\"}\n");
}

}  // namespace
}  // namespace tamsel
