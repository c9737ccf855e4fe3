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

#include "runtime/auth.hpp"
#include "runtime/http_types.hpp"
#include "runtime/json.hpp"
#include "runtime/router.hpp"
#include "runtime/timefmt.hpp"

namespace tamsel {

class Store;
class Registers;
class EgressLog;
struct Ctx;

// Decoded query: name -> values in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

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

  // Writes the reply as JSON (see writeJSON) and marks the context written.
  void JSON(int status, const json::value& value);
};

}  // namespace tamsel
