// The twin's settings: what assembly reads from the model's TwinSpec and the
// environment, fixed before anything is served and read without a lock.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/json/json.hpp"
#include "runtime/request/auth.hpp"
#include "runtime/twin_spec.hpp"

namespace tamsel {

// The gateway token's check: with it on, every request must carry the token.
struct IngressGate {
  bool enabled = false;
  std::array<unsigned char, 32> digest{};  // SHA-256 of the gateway token
};

struct TwinSettings {
  std::string product;  // "twin" when the model gave none
  std::string version;  // "dev" when the model gave none
  std::string modelHash;
  std::string helpAbout;                          // see TwinSpec::HelpAbout
  std::map<std::string, std::string> helpRows;    // see TwinSpec::HelpRows
  std::vector<std::string> apiBasePaths;
  std::vector<std::string> serviceHosts;
  bool preserveURLs = false;  // TAMSEL_PRESERVE_SERVICE_URLS=1: links are not rewritten

  // Credentials and actors.
  AuthSpec auth;
  bool compatAuth = false;
  std::string actorKeyHeader;
  std::string identityFamily;
  std::string identityField;
  std::shared_ptr<const MissingCredential> missingCred;
  std::set<std::string, std::less<>> credRequired;  // route keys: method, one space, template

  // Request bodies.
  std::string bodyPolicy;
  std::vector<std::string> bodyAccepted;
  bool bodyCTSelects = false;
  bool compatBodyEnc = false;
  std::map<std::string, RequestEncoding, std::less<>> routeEnc;  // by route key, method upper case

  // The model's answer for a request that matches no route; absent: the
  // runtime's own.
  std::function<std::pair<int, json::value>(const std::string&, const std::string&)> noRoute;

  IngressGate ingress;
  // Host names, besides address literals and localhost, by which the control
  // plane may be reached (TAMSEL_ALLOWED_HOSTS), lower case.
  std::vector<std::string> allowedHosts;
  // The model's variables and the twin's own that were set, for the version
  // report.
  std::vector<EnvVar> env;
  // The environment's boot choices (TAMSEL_SCENARIO, TAMSEL_SEED,
  // TAMSEL_NETWORK), read once by assembly; the command line's win.
  std::string envScenario;
  std::string envSeed;
  std::string envNetwork;
};

}  // namespace tamsel
