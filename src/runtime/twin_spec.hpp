// TwinSpec: the record by which a model describes itself to the runtime.
// Every field may be left empty; New (server.hpp) says what each one means.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/http/http_types.hpp"
#include "runtime/json/json.hpp"
#include "runtime/request/auth.hpp"
#include "runtime/request/routes_check.hpp"
#include "runtime/world/ordered_index.hpp"

namespace tamsel {

class Server;
struct Ctx;
class EmbeddedFS;
struct SeedManifest;
struct NetworkProfile;
struct SeedChange;

struct MissingCredential {
  int Status = 0;
  json::value Body;
};

struct MountSpec {
  std::string Prefix;
  std::function<HttpHandler(Server&)> Build;
  bool Control = false;
};

struct RequestEncoding {
  std::string Method;
  std::string Template;
  std::vector<std::string> Accepted;
  std::string FormStyle;
};

// A file tree carried inside the program and the directory in it that holds
// scenario files.
struct ScenarioPack {
  const EmbeddedFS* FS = nullptr;
  std::string Dir;
};

struct EnvVar {
  std::string Name;
  std::string Value;
};

struct TwinSpec {
  // Who the twin says it is (--version, the boot banner, the version report,
  // usage reports): "twin" and "dev" stand in for a name or version left
  // empty.
  std::string ProductName;
  std::string Version;
  // The scenario the twin boots and a reset returns to, unless the boot
  // names another; empty for a twin with no world of its own.
  std::string CanonicalWorld;
  std::string ClockEpoch;  // "", "fixed" or "startup"
  std::vector<httproutes::Alias> Aliases;
  std::vector<std::string> APIBasePaths;
  std::shared_ptr<const tamsel::MissingCredential> MissingCredential;
  std::vector<std::string> CredentialRequired;  // route keys
  std::vector<std::string> ServiceHosts;
  std::vector<MountSpec> Mounts;
  std::vector<std::function<void(Server&)>> Init;
  std::map<std::string, std::string> OwnerScoped;
  // Register id -> the orders the model lists its records in, kept by the
  // store on every write (ordered_index.hpp).
  std::map<std::string, std::vector<tamsel::IndexSpec>> Indexes;
  std::string IdentityFamily;
  std::string IdentityField;
  std::string ActorKeyHeader;
  AuthSpec Auth;
  bool CompatAuth = false;
  std::string ModelHash;
  std::string BodyPolicy;
  std::vector<std::string> BodyAccepted;
  bool BodyCTSelects = false;
  bool CompatBodyEncoding = false;
  std::vector<RequestEncoding> RequestEncodings;
  std::vector<tamsel::ScenarioPack> ScenarioPacks;
  std::shared_ptr<const tamsel::SeedManifest> SeedManifest;
  std::shared_ptr<const NetworkProfile> Network;
  // The model's own answer for a request that matches no route.
  std::function<std::pair<int, json::value>(const std::string& method, const std::string& path)> NoRoute;
  std::vector<EnvVar> Env;
  std::function<void(Ctx&, const std::vector<SeedChange>&)> SeedApplied;
  // Run in order after every world reset (boot, scenario application,
  // control-plane reset), under the world lock, once the world is empty and
  // before anything is applied to it: for state a model keeps outside the
  // world that must not outlive it.
  std::vector<std::function<void()>> AfterReset;
  // What --help says of this twin besides the runtime's options and
  // variables: a paragraph after the usage line, and the meanings, by the
  // names the help lists them under, that differ for this twin.
  std::string HelpAbout;
  std::map<std::string, std::string> HelpRows;

  void AddScenarioPack(const EmbeddedFS* fs, std::string dir) {
    ScenarioPacks.push_back(tamsel::ScenarioPack{fs, std::move(dir)});
  }
};

}  // namespace tamsel
