// Server: the one assembled twin. New builds it from a model's TwinSpec; the
// model then registers its routes with Handle, and the program entry hands it
// to Run. Every request enters at ServeHTTP.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/activity_log.hpp"
#include "runtime/auth.hpp"
#include "runtime/ctx.hpp"
#include "runtime/egress_log.hpp"
#include "runtime/http_types.hpp"
#include "runtime/registers.hpp"
#include "runtime/result.hpp"
#include "runtime/router.hpp"
#include "runtime/store.hpp"
#include "runtime/twin_spec.hpp"
#include "runtime/usage_report.hpp"

namespace tamsel {

struct IngressGate {
  bool enabled = false;
  std::array<unsigned char, 32> digest{};  // SHA-256 of the gateway token
};

struct Mount {
  std::string prefix;
  HttpHandler handler;
};

// Where the process's settings come from; tests pass their own.
using EnvLookup = std::function<std::string(const char* name)>;
// Reads the process environment (an unset variable reads as empty).
std::string ProcessEnv(const char* name);

class Server;

// Builds a server, or the one refusal of a malformed specification
// ("invalid clock epoch: x", "invalid alias GET /x: empty target").
Result<std::shared_ptr<Server>> Assemble(TwinSpec spec, const EnvLookup& env = ProcessEnv);

// Assemble, ending the process with a log line and status 1 on a refusal.
std::shared_ptr<Server> New(TwinSpec spec, const EnvLookup& env = ProcessEnv);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a route. Called by the model after New, before Run.
  void Handle(std::string_view method, std::string_view templ, Handler handler);

  // The one handler the listener serves. The exchange is finished when its
  // reply is complete (for unshaped requests, before this returns).
  void ServeHTTP(const ExchangePtr& ex);

  // Runs model code as one world step under the world lock, outside any
  // request, and records it as the control operation `name`.
  void RunStep(std::string_view name, const std::function<void(Ctx&)>& step);

  // The process after assembly: command line, one-shot answers or boot and
  // serve. `args` are the arguments after the program name.
  Status Run(const std::string& addr, const std::vector<std::string>& args);

  // The actor a request acts for.
  std::string ActorFor(const Headers& headers) const;

  // Records a control operation in the activity log.
  // REQUIRES: world lock held.
  void control(std::string_view op, json::value detail);

  // Counts a control request under "control:" + its control key.
  void countControl(std::string_view method, std::string_view path);

  // Inspection, for the control plane and tests.
  const Router& router() const { return router_; }
  ActivityLog& activity() { return activity_; }
  EgressLog& egress() { return egress_; }
  RequestCounters& counters() { return counters_; }
  const std::vector<EnvVar>& env() const { return env_; }
  const std::string& modelHash() const { return modelHash_; }
  bool preserveURLs() const { return preserveURLs_; }
  bool ingressEnabled() const { return ingress_.enabled; }
  std::mutex& worldLock() { return mu_; }
  // REQUIRES: world lock held.
  Registers& regsLocked() { return regs_; }
  Store& storeLocked() { return store_; }

 private:
  friend Result<std::shared_ptr<Server>> Assemble(TwinSpec spec, const EnvLookup& env);
  Server();

  // Dispatch (dispatch.cpp).
  bool admit(Request& req, ResponseWriter& w) const;
  void serveHTTP(const ExchangePtr& ex);
  void serveDirect(const ExchangePtr& ex);
  void writeNoRoute(ResponseWriter& w, const Request& req) const;
  void attachMounts(const std::vector<MountSpec>& specs);
  void serveEvents(const ExchangePtr& ex);
  void serveUI(const ExchangePtr& ex);

  // Control plane (control.cpp). REQUIRES: world lock held.
  void controlPlaneLocked(const Request& req, ResponseWriter& w);
  json::value versionReportLocked() const;
  json::value routesReportLocked() const;
  Status resetBaselineLocked();

  // Boot (run.cpp).
  Status bootWorld(const struct BootArgs& args);

  std::vector<std::string> apiBasePaths_;
  std::vector<std::string> serviceHosts_;
  bool preserveURLs_ = false;
  std::shared_ptr<const MissingCredential> missingCred_;
  std::set<std::string, std::less<>> credRequired_;
  Router router_;
  Store store_;
  Registers regs_;
  EgressLog egress_;
  ActivityLog activity_{1000};
  std::string actorKeyHeader_;
  std::string identityFamily_;
  std::string identityField_;
  AuthSpec auth_;
  bool compatAuth_ = false;
  IngressGate ingress_;
  std::string modelHash_;
  std::string bodyPolicy_;
  std::vector<std::string> bodyAccepted_;
  bool bodyCTSelects_ = false;
  std::map<std::string, RequestEncoding, std::less<>> routeEnc_;
  bool compatBodyEnc_ = false;
  std::shared_ptr<const SeedManifest> seedManifest_;
  std::function<void(Ctx&, const std::vector<SeedChange>&)> seedApplied_;
  bool quietSeed_ = false;
  std::function<std::pair<int, json::value>(const std::string&, const std::string&)> noRoute_;
  std::vector<Mount> mounts_;
  std::vector<EnvVar> env_;
  std::vector<ScenarioPack> scenarioPacks_;
  std::shared_ptr<const NetworkProfile> network_;
  std::atomic<uint64_t> reseedGen_{0};
  std::mutex mu_;  // the world lock
  RequestCounters counters_;
};

}  // namespace tamsel
