// Server: the one assembled twin. New builds it from a model's TwinSpec; the
// model then registers its routes with Handle, and the program entry hands it
// to Run. Every request enters at ServeHTTP.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/activity_log.hpp"
#include "runtime/auth.hpp"
#include "runtime/body.hpp"
#include "runtime/ctx.hpp"
#include "runtime/delayer.hpp"
#include "runtime/egress_log.hpp"
#include "runtime/http_types.hpp"
#include "runtime/mutex.hpp"
#include "runtime/registers.hpp"
#include "runtime/result.hpp"
#include "runtime/netshape.hpp"
#include "runtime/process_env.hpp"
#include "runtime/router.hpp"
#include "runtime/scenario_apply.hpp"
#include "runtime/scenario_pack.hpp"
#include "runtime/seed.hpp"
#include "runtime/store.hpp"
#include "runtime/twin_spec.hpp"
#include "runtime/usage_report.hpp"
#include "runtime/ws/registry.hpp"

namespace tamsel {

struct IngressGate {
  bool enabled = false;
  std::array<unsigned char, 32> digest{};  // SHA-256 of the gateway token
};

struct Mount {
  std::string prefix;
  HttpHandler handler;
};

class Server;

// Builds a server, or the one refusal of a malformed TwinSpec
// ("invalid clock epoch: x", "invalid alias GET /x: empty target").
Result<std::shared_ptr<Server>> Assemble(TwinSpec spec, const EnvLookup& env = ProcessEnv);

// Assemble, ending the process with a log line and status 1 on a refusal.
std::shared_ptr<Server> New(TwinSpec spec, const EnvLookup& env = ProcessEnv);

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops every tape and waits for its task to end.
  ~Server();

  // Registers a route. Called by the model after New, before Run.
  void Handle(std::string_view method, std::string_view templ, Handler handler);

  // The one handler the listener serves. The exchange is finished when its
  // reply is complete (for unshaped requests, before this returns).
  void ServeHTTP(const ExchangePtr& ex) EXCLUDES(mu_);

  // Runs model code as one world step under the world lock, outside any
  // request, and records it as the control operation `name`.
  void RunStep(std::string_view name, const std::function<void(Ctx&)>& step) EXCLUDES(mu_);

  // The process after assembly: command line, one-shot answers or boot and
  // serve. `args` are the arguments after the program name.
  Status Run(const std::string& addr, const std::vector<std::string>& args) EXCLUDES(mu_);

  // The actor a request acts for.
  std::string ActorFor(const Headers& headers) const;

  // Records a control operation in the activity log.
  void control(std::string_view op, json::value detail) REQUIRES(mu_);

  // Counts a control request under "control:" + its control key.
  void countControl(std::string_view method, std::string_view path);

  // The body settings of the resolved route: its own request encoding, else
  // the twin's accepted list and no form style.
  RouteBody routeBody(std::string_view method, std::string_view templ) const;

  // Inspection, for the control plane and tests.
  const Router& router() const { return router_; }
  ActivityLog& activity() { return activity_; }
  EgressLog& egress() { return egress_; }
  // The open WebSocket connections; thread-safe.
  WsRegistry& ws() { return ws_; }
  RequestCounters& counters() { return counters_; }
  const std::vector<EnvVar>& env() const { return env_; }
  const std::string& modelHash() const { return modelHash_; }
  bool preserveURLs() const { return preserveURLs_; }
  bool ingressEnabled() const { return ingress_.enabled; }
  // The world held for a caller outside any request (tests and tools): the
  // world lock is taken by LockWorld and given back when the returned object
  // goes out of scope; through it the caller reaches the records, registers
  // and the operations that expect the lock held.
  class LockedWorld;
  LockedWorld LockWorld() EXCLUDES(mu_);
  // The same view for code already inside a world step (a model's reset
  // hook): it takes and gives back nothing.
  LockedWorld HeldWorld() REQUIRES(mu_);
  // Fixed by assembly; no lock needed.
  const std::vector<std::string>& scenarioNames() const { return scenarioNames_; }
  const Status& scenarioErr() const { return scenarioErr_; }

  // Seeding (seed.cpp).
  // Checks a raw seed document against the manifest and applies it whole or
  // not at all; `label` names the source in messages. `counts`, when given,
  // receives the size of a document that was applied.
  Status seedRaw(std::string_view label, std::string_view body, SeedCounts* counts = nullptr) REQUIRES(mu_);
  // Forgets the gaps already warned about (a world reset does this), so that
  // they are warned about again.
  void clearWarnedGapsLocked() REQUIRES(mu_);
  // While set, seeds do not reach the model's hook and bump the reseed
  // generation instead (the boot world).
  void setQuietSeedLocked(bool quiet) REQUIRES(mu_);
  // Grows by one for each seed applied without a hook call and each reset.
  // Read without the world lock.
  uint64_t reseedGen() const { return reseedGen_.load(); }
  // Fixed by assembly; no lock needed.
  SeedGateMode seedGate() const { return seedGate_; }

  // Scenarios, reset and tapes (scenario_apply.cpp).
  // Resets the world and applies the named scenario: clock, random seed and
  // records, then network, then its tape. Takes the world lock.
  Status ApplyScenario(std::string_view name) EXCLUDES(mu_);
  // Resets the world to empty, with no scenario. Takes the world lock.
  void Reset() EXCLUDES(mu_);
  // The scenario now applied, or null after a reset. Read without the lock.
  std::shared_ptr<const ActiveScenarioState> ActiveScenario() const { return active_.load(); }
  // The clock tapes wait by; the real one unless a test puts in its own.
  // Tapes started earlier keep the clock they started with.
  void SetTapeClock(std::shared_ptr<TapeClock> clock);
  // Boots the world as Run does before it listens: reads the scenario, seed
  // and network choices of `args` and the environment, then applies them
  // with the seed hook quiet. For tests and embedders.
  Status Boot(const std::vector<std::string>& args) EXCLUDES(mu_);
  // The scenario the twin boots and a control-plane reset returns to.
  const std::string& baselineWorld() const { return baseline_; }

  // Network shaping (netshape.cpp). The shaper's switch and profile may be
  // read without the lock.
  const NetShaper& shaper() const { return net_; }
  // Decodes a network body {"enabled"?, "profile"?} and applies it to the
  // shaper; `source` names where the profile came from. Any source but
  // "scenario" makes the change survive resets.
  Status setNetworkJSON(std::string_view body, std::string_view source) REQUIRES(mu_);
  // How shaped serving waits: Run puts in the HTTP front's timers, a test
  // its own. With none, delays pass at once. Set before serving.
  void SetDelayer(std::shared_ptr<Delayer> delayer) { delay_.store(std::move(delayer)); }

 private:
  friend Result<std::shared_ptr<Server>> Assemble(TwinSpec spec, const EnvLookup& env);
  Server();

  // Dispatch (dispatch.cpp).
  bool admit(Request& req, ResponseWriter& w) const;
  void serveHTTP(const ExchangePtr& ex) EXCLUDES(mu_);
  void serveDirect(const ExchangePtr& ex) EXCLUDES(mu_);
  // Shaped serving (shaped_serve.cpp): a request in three parts, split by
  // its in and out delays, carried from one part to the next by a ShapedCall.
  struct ShapedCall;
  void serveShaped(const ExchangePtr& ex) EXCLUDES(mu_);
  void shapedStep(const std::shared_ptr<ShapedCall>& call) EXCLUDES(mu_);
  void shapedFinish(const std::shared_ptr<ShapedCall>& call);
  // Everything under /_tamsel/: the cross-site and unknown-host refusals,
  // the activity stream, the browser view and the control plane.
  void serveControl(const ExchangePtr& ex) EXCLUDES(mu_);
  // The context of a step outside any request: the world and the server's
  // settings, no request parts, no reply writer.
  Ctx stepCtxLocked(StepState& state) REQUIRES(mu_);
  void writeNoRoute(ResponseWriter& w, const Request& req) const;
  // The last step of every API request, direct or shaped: its event in the
  // activity log (stamped `at`, world time) and its count under its route.
  // Touches no world state, so runs with or without the world lock.
  void recordRequest(const Request& req, const Resolution& res, int status,
                     std::chrono::steady_clock::time_point start, std::string at);
  // The handler step of an API request on a resolved route, direct or
  // shaped: the context built from the request (whose parts move into it),
  // the missing-credential answer or the handler, then the step's hooks.
  // False when the handler or a hook threw: the fault is logged and the
  // caller answers 500 in place of whatever was written.
  bool runRouteLocked(Request& req, Resolution& res, ResponseWriter& w) REQUIRES(mu_);
  void attachMounts(const std::vector<MountSpec>& specs);
  void serveEvents(const ExchangePtr& ex) EXCLUDES(mu_);
  // Feeds the activity stream into a streamed reply, from the events after
  // `since` when given, then live ones.
  void startEventStream(const std::shared_ptr<StreamSink>& sink, std::optional<int64_t> since);
  void serveUI(const ExchangePtr& ex);

  // Credentials (auth.cpp). Answers the model's missing-credential reply for
  // a credential-required route (route key: method, one space, template)
  // when nothing credential-like was presented; true when it answered, and
  // the handler is then not run.
  bool answersMissingCredential(ResponseWriter& w, std::string_view routeKey, const Credential& cred) const;

  // Control plane (control.cpp).
  void controlPlaneLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  json::value versionReportLocked() const REQUIRES(mu_);
  json::value routesReportLocked() const REQUIRES(mu_);
  Status resetBaselineLocked() REQUIRES(mu_);
  // The endpoints after routes, version and reset; one per path.
  void controlPlaneExtraLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void inspectLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void registersLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void egressLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void egressRetainLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void scenariosLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void scenarioLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void seedLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void clockLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void seedRngLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void wsListLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void wsDropLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);
  void networkLocked(const Request& req, ResponseWriter& w) REQUIRES(mu_);

  // Boot (run.cpp).
  Status bootWorld(const struct BootArgs& args) EXCLUDES(mu_);
  // Settles the boot scenario, seed and network from the options and the
  // environment (a scenario file is loaded into the table here).
  Status resolveBootChoices(const struct BootArgs& args) EXCLUDES(mu_);

  // Scenarios, reset and tapes (scenario_apply.cpp).
  Status applyScenarioLocked(std::string_view name) REQUIRES(mu_);
  // The refusal the scenario's clock, seed or network would meet once the
  // world is reset, or none; changes nothing.
  Status checkScenarioLocked(std::string_view label, const Scenario& scenario) const REQUIRES(mu_);
  void resetLocked() REQUIRES(mu_);
  Status applyScenarioDoc(std::string_view label, std::string_view seed, std::string_view clock,
                          std::optional<int64_t> rngSeed) REQUIRES(mu_);
  Status applyScenarioNetwork(std::string_view raw) REQUIRES(mu_);
  void startTape(const Scenario& scenario) REQUIRES(mu_) EXCLUDES(tapeMu_);
  void stopTape() EXCLUDES(tapeMu_);
  // Applies one frame when the tape's generation is still live; returns
  // whether it was, and the frame's error.
  std::pair<bool, Status> applyTapeFrame(uint64_t gen, const ScenarioFrame& frame) EXCLUDES(mu_, tapeMu_);
  void controlIfLive(uint64_t gen, std::string_view op, json::value detail) EXCLUDES(mu_, tapeMu_);
  void runTape(const Scenario& scenario, uint64_t gen, std::stop_token stop, std::shared_ptr<TapeClock> clock)
      EXCLUDES(mu_, tapeMu_);

  // Seeding (seed.cpp).
  // The document's errors (one per gap, under the reject gate), or none
  // once every record is merged and the hook has run.
  std::vector<SeedError> applySeed(const SeedDocument& doc) REQUIRES(mu_);
  // One change per record of the document, in register and key order, with
  // Before filled from the store and After empty.
  std::vector<SeedChange> seedBefore(const SeedDocument& doc) const REQUIRES(mu_);
  // Logs a warning for each gap not warned about since the last reset.
  void warnGaps(const std::vector<SeedGap>& gaps) REQUIRES(mu_);
  // The refusal seedRaw would give the body in an emptied world, or none;
  // logs nothing and changes nothing.
  Status checkSeedOnEmptyWorldLocked(std::string_view label, std::string_view body) const REQUIRES(mu_);

  std::vector<std::string> apiBasePaths_;
  std::vector<std::string> serviceHosts_;
  bool preserveURLs_ = false;
  std::shared_ptr<const MissingCredential> missingCred_;
  std::set<std::string, std::less<>> credRequired_;
  Router router_;
  Store store_ GUARDED_BY(mu_);
  Registers regs_ GUARDED_BY(mu_);
  EgressLog egress_;
  ActivityLog activity_{1000};
  WsRegistry ws_;
  std::string actorKeyHeader_;
  std::string identityFamily_;
  std::string identityField_;
  AuthSpec auth_;
  bool compatAuth_ = false;
  IngressGate ingress_;
  // Host names, besides address literals and localhost, by which the control
  // plane may be reached (TAMSEL_ALLOWED_HOSTS), lower case.
  std::vector<std::string> allowedHosts_;
  std::string modelHash_;
  std::string product_;  // "twin" when the model gave none
  std::string version_;  // "dev" when the model gave none
  std::string bodyPolicy_;
  std::vector<std::string> bodyAccepted_;
  bool bodyCTSelects_ = false;
  std::map<std::string, RequestEncoding, std::less<>> routeEnc_;
  bool compatBodyEnc_ = false;
  std::shared_ptr<const SeedManifest> seedManifest_;
  std::function<void(Ctx&, const std::vector<SeedChange>&)> seedApplied_;
  std::vector<std::function<void()>> afterReset_;  // the model's reset hooks
  bool quietSeed_ GUARDED_BY(mu_) = false;
  SeedGateMode seedGate_ = SeedGateMode::Warn;
  std::set<std::string, std::less<>> warnedGaps_ GUARDED_BY(mu_);  // gap identities warned about
  std::function<std::pair<int, json::value>(const std::string&, const std::string&)> noRoute_;
  std::vector<Mount> mounts_;
  std::vector<EnvVar> env_;
  std::vector<ScenarioPack> scenarioPacks_;
  // The loaded scenarios, their sorted names and the load error; written
  // once by assembly (and by the boot's --scenario file, before serving),
  // read-only afterwards.
  std::map<std::string, Scenario, std::less<>> scenarios_;
  std::vector<std::string> scenarioNames_;
  Status scenarioErr_;
  std::shared_ptr<const NetworkProfile> network_;
  std::atomic<uint64_t> reseedGen_{0};
  // The world lock: held for one world step (a request's handler, a control
  // operation, a tape frame), never while waiting on the network.
  Mutex mu_;
  RequestCounters counters_;

  // Scenario state. Lock order: mu_, then tapeMu_.
  std::atomic<std::shared_ptr<const ActiveScenarioState>> active_;
  uint64_t scenarioGen_ GUARDED_BY(mu_) = 0;  // counts applications, never reset
  NetShaper net_;
  std::atomic<std::shared_ptr<Delayer>> delay_;
  std::optional<SavedNet> preScenarioNet_ GUARDED_BY(mu_);
  Mutex tapeMu_;  // never held while taking mu_
  uint64_t tapeGen_ GUARDED_BY(tapeMu_) = 0;  // a tape task is live while its generation equals this
  std::stop_source tapeStop_ GUARDED_BY(tapeMu_);  // wakes the live tape's wait when it is superseded
  std::vector<TapeTask> tapes_ GUARDED_BY(tapeMu_);  // started and not yet joined
  std::shared_ptr<TapeClock> tapeClock_ GUARDED_BY(tapeMu_) = RealTapeClock();
  // Boot choices (run.cpp): the baseline scenario, the seed document applied
  // after it at boot and at every control-plane reset, the network body
  // installed at boot, and the environment's values for them. `from` names
  // the option or variable and its value, for messages.
  struct BootChoice {
    std::string value;
    std::string from;
  };
  std::string baseline_;
  std::string baselineFrom_;  // empty for the canonical world
  BootChoice baselineSeed_;
  BootChoice bootNetwork_;
  std::string envScenario_;
  std::string envSeed_;
  std::string envNetwork_;
};

// The thread-safety analysis cannot follow a lock held by an object
// returned from a function, so the forwarding below is not analysed: a
// LockedWorld exists only while it holds the world lock.
class Server::LockedWorld {
 public:
  ~LockedWorld() NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) server_.mu_.Unlock();
  }
  LockedWorld(const LockedWorld&) = delete;
  LockedWorld& operator=(const LockedWorld&) = delete;

  Store& store() NO_THREAD_SAFETY_ANALYSIS { return server_.store_; }
  Registers& regs() NO_THREAD_SAFETY_ANALYSIS { return server_.regs_; }
  Status seedRaw(std::string_view label, std::string_view body, SeedCounts* counts = nullptr)
      NO_THREAD_SAFETY_ANALYSIS {
    return server_.seedRaw(label, body, counts);
  }
  Status setNetworkJSON(std::string_view body, std::string_view source) NO_THREAD_SAFETY_ANALYSIS {
    return server_.setNetworkJSON(body, source);
  }
  void clearWarnedGaps() NO_THREAD_SAFETY_ANALYSIS { server_.clearWarnedGapsLocked(); }
  void setQuietSeed(bool quiet) NO_THREAD_SAFETY_ANALYSIS { server_.setQuietSeedLocked(quiet); }

 private:
  friend class Server;
  LockedWorld(Server& server, bool take) NO_THREAD_SAFETY_ANALYSIS : server_(server), owns_(take) {
    if (owns_) server_.mu_.Lock();
  }
  Server& server_;
  bool owns_;
};

inline Server::LockedWorld Server::LockWorld() { return LockedWorld(*this, true); }
inline Server::LockedWorld Server::HeldWorld() { return LockedWorld(*this, false); }

}  // namespace tamsel
