// Credentials and the actor of a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/http_types.hpp"

namespace tamsel {

struct CredentialKind {
  std::string Kind;
  std::string KeyPrefix;
};

struct CredentialTransport {
  std::string Scheme;
  std::string Param;
};

// How a model's clients present their credential.
struct AuthSpec {
  std::string Scheme;  // "none", "basic", "bearer", "header", "query"; empty = "bearer"
  std::string Header;  // empty = "Authorization"
  std::string Param;
  std::string KeyPrefix;
  std::string BasicPassword;
  std::vector<CredentialKind> Kinds;
  std::vector<CredentialTransport> Alternatives;
};

// What a request presented, read once at entry.
struct Credential {
  std::string key;
  bool valid = false;
  bool presented = false;
};

// The request's credential as the scheme reads it.
Credential extractCredential(const Headers& headers, const AuthSpec& auth);

// The first non-empty "X-Tamsel-Actor", else the model's actor header, else
// "member".
std::string actorFromHeaders(const Headers& headers, std::string_view actorKeyHeader);

}  // namespace tamsel
