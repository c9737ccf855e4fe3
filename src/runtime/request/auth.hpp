// Credentials and the actor of a request: the model's credential scheme
// (AuthSpec), how a credential is read from a request as it arrived, and the
// actor on whose behalf a request acts.
//
// Reading a credential never fails: whatever cannot be read is an empty,
// not-valid credential. Handlers decide with Ctx::APIKey (ctx.hpp); the
// server's optional missing-credential gate looks only at `presented`.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/http/http_types.hpp"

namespace tamsel {

// Decoded query: name -> values in the order they appeared. (The same alias
// as in ctx.hpp, which includes this header; repeated so that this header
// stands alone.)
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

struct CredentialKind {
  std::string Kind;
  std::string KeyPrefix;
};

// Another place a credential may travel. Only a single "form" alternative
// (a field of a URL-encoded body) is honoured.
struct CredentialTransport {
  std::string Scheme;
  std::string Param;
};

// How a model's clients present their credential.
struct AuthSpec {
  std::string Scheme;         // "none", "basic", "bearer", "header", "query"; empty = "bearer"
  std::string Header;         // the credential header; empty = "Authorization"
  std::string Param;          // the query parameter of the scheme "query"
  std::string KeyPrefix;      // when set, a valid API key begins with it
  std::string BasicPassword;  // "empty": Basic requires an empty password
  std::vector<CredentialKind> Kinds;  // carried for the model only
  std::vector<CredentialTransport> Alternatives;
};

// What a request presented, read once at entry.
struct Credential {
  std::string key;
  bool valid = false;      // well formed for the scheme
  bool presented = false;  // something credential-like was in the primary place
};

// The primary transport's reading: the key, or nullopt when the primary place
// does not hold a well-formed credential. The scheme "none" reads an empty key.
std::optional<std::string> primaryCredential(const Headers& headers, const QueryValues& query,
                                             const AuthSpec& auth);

// Whether the primary place holds something that looks like a credential of
// the scheme, well formed or not ("Basic ???" counts, "Bearer" alone does not).
bool primaryCredentialPresented(const Headers& headers, const QueryValues& query, const AuthSpec& auth);

// The request's credential, read from the request as it arrived. A
// credential sent twice (two values in the primary place) is never valid.
// With the primary place empty, a single "form" alternative reads the body
// when its Content-Type is application/x-www-form-urlencoded.
Credential extractCredential(const Headers& headers, const QueryValues& query, std::string_view body,
                             const AuthSpec& auth);

// The authenticated API key of a credential under the scheme: the key of a
// valid credential that is non-empty and begins with KeyPrefix; under "none"
// any valid key, the empty one included.
std::optional<std::string> apiKeyOf(const Credential& cred, const AuthSpec& auth);

// The scheme's name: AuthSpec::Scheme, or "bearer" when it is empty.
std::string_view SchemeOf(const AuthSpec& auth);

// The first non-empty "X-Tamsel-Actor", else the first non-empty value of the
// model's actor header, else "member". Values are taken exactly as sent.
std::string actorFromHeaders(const Headers& headers, std::string_view actorKeyHeader);

}  // namespace tamsel
