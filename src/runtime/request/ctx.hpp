// The per-request context handed to every model handler, and the step state
// that lives for one world step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/timefmt.hpp"
#include "runtime/http/http_types.hpp"
#include "runtime/json/json.hpp"
#include "runtime/request/auth.hpp"
#include "runtime/request/body.hpp"
#include "runtime/request/query.hpp"
#include "runtime/request/reply.hpp"
#include "runtime/request/router.hpp"

namespace tamsel {

class Store;
class Registers;
class EgressLog;
struct Ctx;

struct BodyOutcome {
  const json::object* body = nullptr;  // none: no body object was made
  BodyDecode decode = BodyDecoded;
};

struct StepState {
  json::object scratch;
  std::vector<std::function<void(Ctx&)>> hooks;
  std::optional<Instant> now;  // unset until the step first reads the time
};

struct Ctx {
  std::string Method;
  tamsel::PathParams PathParams;
  QueryValues Query;
  tamsel::Headers Headers;
  tamsel::Store* Store = nullptr;
  Registers* Regs = nullptr;
  EgressLog* Egress = nullptr;
  std::string rawBody;
  std::optional<json::object> body;  // filled by the first BodyResult
  bool parsed = false;
  BodyDecode decode = BodyDecoded;
  std::string bodyPolicy;
  std::vector<std::string> bodyAccepted;
  bool bodyCTSelects = false;
  std::string formStyle;
  std::string origin;
  std::vector<std::string> serviceHosts;
  std::string actorKeyHeader;
  std::string identityFamily;
  std::string identityField;
  AuthSpec auth;
  std::optional<Credential> credential;  // none outside a request
  ResponseWriter* w = nullptr;           // none outside a request
  bool written = false;
  StepState* step = nullptr;

  // REQUIRES: world lock held, for the operations below.

  // The step's time: the first reading counts one step of world time, later
  // readings in the same step return the same instant.
  Instant Now();
  int64_t NextSeq(std::string_view name);
  // Runs the step's hooks, then drops hooks and scratch.
  void EndStep();
  // The path parameter's value, or the empty text.
  std::string Path(std::string_view name) const;

  // Credentials.
  // The authenticated API key: the valid credential's key, non-empty and
  // beginning with the scheme's KeyPrefix (under "none", any key); nullopt
  // when the request is not authenticated.
  std::optional<std::string> APIKey() const;
  // The request's credential; a context made outside the request path reads
  // it from its own headers, query and raw body.
  Credential rawCredential() const;
  // The primary transport's reading and whether it was presented.
  std::optional<std::string> primaryCredential() const;
  bool primaryCredentialPresented() const;

  // Replies. Each marks the context written. Links on the
  // service hosts in the body and in Link, Location and Content-Location
  // headers are rewritten to the twin's origin; header names go out in
  // canonical form ("ratelimit-limit" as Ratelimit-Limit), one value each.
  // JSON is JSONWithHeaders without headers.
  void JSON(int status, const json::value& value);
  void JSONWithHeaders(int status, const json::value& body, const ReplyHeaders& headers);
  // The same for an object, written without first copying it into a value.
  void JSON(int status, const json::object& value);
  void JSONWithHeaders(int status, const json::object& body, const ReplyHeaders& headers);
  // Status and headers alone, no body.
  void JSONWithHeaders(int status, std::nullopt_t, const ReplyHeaders& headers);

  // The decoded body and how it was decoded. The body is decoded on the
  // first call only; the object stays owned by the context.
  BodyOutcome BodyResult();
  void decodeBody();
};

}  // namespace tamsel
