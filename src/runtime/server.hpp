// Server: the one assembled twin. Assemble builds it from a model's TwinSpec;
// the model then registers its routes with Handle, and the program entry
// hands it to Run (run.hpp). Every request enters at ServeHTTP.
//
// The server owns the world and the parts that work on it, each a class of
// its own: the seeder, the scenarios, the control plane and dispatch, with
// the logs, the shaper and the route table they share. The operations below
// are the ones a model, a test or the process reaches; each forwards to the
// part that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/process_env.hpp"
#include "runtime/base/request_counters.hpp"
#include "runtime/base/result.hpp"
#include "runtime/control/control_plane.hpp"
#include "runtime/http/http_types.hpp"
#include "runtime/network/netshape.hpp"
#include "runtime/request/body.hpp"
#include "runtime/request/ctx.hpp"
#include "runtime/request/dispatch.hpp"
#include "runtime/request/router.hpp"
#include "runtime/scenarios/scenarios.hpp"
#include "runtime/scenarios/seeder.hpp"
#include "runtime/twin_settings.hpp"
#include "runtime/twin_spec.hpp"
#include "runtime/world/activity_log.hpp"
#include "runtime/world/egress_log.hpp"
#include "runtime/world/world.hpp"
#include "runtime/ws/registry.hpp"

namespace tamsel {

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

  // Registers a route. Called by the model after New, before Run.
  void Handle(std::string_view method, std::string_view templ, Handler handler);

  // The one handler the listener serves. The exchange is finished when its
  // reply is complete (for unshaped requests, before this returns).
  void ServeHTTP(const ExchangePtr& ex) EXCLUDES(world_.mu) { dispatch_.ServeHTTP(ex); }

  // Runs model code as one world step under the world lock, outside any
  // request, and records it as the control operation `name`.
  void RunStep(std::string_view name, const std::function<void(Ctx&)>& step) EXCLUDES(world_.mu) {
    dispatch_.RunStep(name, step);
  }
  // The same for steps that may come in floods (a gateway's snapshots): they
  // are recorded under a bound of their own, so that they never push other
  // events out of the activity log (ActivityLog::AppendAside).
  void RunStepAside(std::string_view name, const std::function<void(Ctx&)>& step) EXCLUDES(world_.mu) {
    dispatch_.RunStep(name, step, true);
  }

  // The actor a request acts for.
  std::string ActorFor(const Headers& headers) const {
    return actorFromHeaders(headers, settings_.actorKeyHeader);
  }

  // The world held for a caller outside any request (tests and tools): the
  // world lock is taken by LockWorld and given back when the returned object
  // goes out of scope; through it the caller reaches the records, registers
  // and the operations that expect the lock held.
  class LockedWorld;
  LockedWorld LockWorld() EXCLUDES(world_.mu);
  // The same view for code already inside a world step (a model's reset
  // hook): it takes and gives back nothing.
  LockedWorld HeldWorld() REQUIRES(world_.mu);

  // The parts.
  const TwinSettings& settings() const { return settings_; }
  Seeder& seeder() { return seeder_; }
  Scenarios& scenarios() { return scenarios_; }
  const Scenarios& scenarios() const { return scenarios_; }
  ControlPlane& controlPlane() { return control_; }
  Dispatcher& dispatch() { return dispatch_; }
  const Router& router() const { return router_; }
  ActivityLog& activity() { return activity_; }
  EgressLog& egress() { return egress_; }
  // The open WebSocket connections; thread-safe.
  WsRegistry& ws() { return ws_; }
  RequestCounters& counters() { return counters_; }
  // The shaper's switch and profile may be read without the lock.
  const NetShaper& shaper() const { return net_; }

  // The scenario operations a model and its tests name.
  // Resets the world and applies the named scenario. Takes the world lock.
  Status ApplyScenario(std::string_view name) EXCLUDES(world_.mu) { return scenarios_.ApplyScenario(name); }
  // Resets the world to empty, with no scenario. Takes the world lock.
  void Reset() EXCLUDES(world_.mu) { scenarios_.Reset(); }
  // The scenario now applied, or null after a reset. Read without the lock.
  std::shared_ptr<const ActiveScenarioState> ActiveScenario() const { return scenarios_.active(); }
  void SetTapeClock(std::shared_ptr<TapeClock> clock) { scenarios_.SetTapeClock(std::move(clock)); }
  // The scenario the twin boots and a control-plane reset returns to.
  const std::string& baselineWorld() const { return scenarios_.baseline(); }
  // Fixed by assembly; no lock needed.
  const std::vector<std::string>& scenarioNames() const { return scenarios_.names(); }
  const Status& scenarioErr() const { return scenarios_.loadError(); }

  // Seeding. The reseed generation is read without the world lock.
  uint64_t reseedGen() const { return seeder_.reseedGen(); }
  SeedGateMode seedGate() const { return seeder_.gate(); }

  // How shaped serving waits; see Dispatcher::SetDelayer.
  void SetDelayer(std::shared_ptr<Delayer> delayer) { dispatch_.SetDelayer(std::move(delayer)); }

  // Settings fixed by assembly.
  const std::vector<EnvVar>& env() const { return settings_.env; }
  const std::string& modelHash() const { return settings_.modelHash; }
  bool preserveURLs() const { return settings_.preserveURLs; }
  bool ingressEnabled() const { return settings_.ingress.enabled; }
  // The body settings of the resolved route: its own request encoding, else
  // the twin's accepted list and no form style.
  RouteBody routeBody(std::string_view method, std::string_view templ) const {
    return RouteBodyFor(settings_.routeEnc, settings_.bodyAccepted, method, templ);
  }

 private:
  friend Result<std::shared_ptr<Server>> Assemble(TwinSpec spec, const EnvLookup& env);
  Server();

  // Declared in the order they are built: each part after those it reaches,
  // so that it is destroyed first (the scenarios' tapes stop before the
  // world they act on goes).
  TwinSettings settings_;
  World world_;
  Router router_;
  EgressLog egress_;
  ActivityLog activity_{1000};
  WsRegistry ws_;
  RequestCounters counters_;
  NetShaper net_;
  Seeder seeder_;
  Scenarios scenarios_;
  ControlPlane control_;
  Dispatcher dispatch_;
};

// The thread-safety analysis cannot follow a lock held by an object
// returned from a function, so the forwarding below is not analysed: a
// LockedWorld exists only while it holds the world lock.
class Server::LockedWorld {
 public:
  ~LockedWorld() NO_THREAD_SAFETY_ANALYSIS {
    if (owns_) server_.world_.mu.Unlock();
  }
  LockedWorld(const LockedWorld&) = delete;
  LockedWorld& operator=(const LockedWorld&) = delete;

  Store& store() NO_THREAD_SAFETY_ANALYSIS { return server_.world_.store; }
  Registers& regs() NO_THREAD_SAFETY_ANALYSIS { return server_.world_.regs; }
  // Checks a raw seed document and applies it whole or not at all.
  Status seedRaw(std::string_view label, std::string_view body, SeedCounts* counts = nullptr)
      NO_THREAD_SAFETY_ANALYSIS {
    return server_.seeder_.seedRaw(server_.world_, label, body, counts);
  }
  // Decodes a network body and applies it; see ApplyNetworkBody.
  Status setNetworkJSON(std::string_view body, std::string_view source) NO_THREAD_SAFETY_ANALYSIS {
    return ApplyNetworkBody(server_.net_, server_.world_.preScenarioNet, body, source);
  }
  // Forgets the gaps already warned about (a world reset does this), so that
  // they are warned about again.
  void clearWarnedGaps() NO_THREAD_SAFETY_ANALYSIS { server_.world_.warnedGaps.clear(); }
  // While set, seeds do not reach the model's hook (the boot world).
  void setQuietSeed(bool quiet) NO_THREAD_SAFETY_ANALYSIS { server_.world_.quietSeed = quiet; }
  // Records a control operation in the activity log.
  void control(std::string_view op, json::value detail) NO_THREAD_SAFETY_ANALYSIS {
    RecordControl(server_.world_, server_.activity_, op, std::move(detail));
  }
  // Records the network, random seed and egress retention a boot reset
  // puts back: the boot's, once its baseline is applied.
  void rememberBoot() NO_THREAD_SAFETY_ANALYSIS { server_.scenarios_.rememberBoot(server_.world_); }
  // Applies the named scenario (after a reset) to the held world.
  Status applyScenario(std::string_view name) NO_THREAD_SAFETY_ANALYSIS {
    return server_.scenarios_.applyLocked(server_.world_, name);
  }

 private:
  friend class Server;
  LockedWorld(Server& server, bool take) NO_THREAD_SAFETY_ANALYSIS : server_(server), owns_(take) {
    if (owns_) server_.world_.mu.Lock();
  }
  Server& server_;
  bool owns_;
};

inline Server::LockedWorld Server::LockWorld() { return LockedWorld(*this, true); }
inline Server::LockedWorld Server::HeldWorld() { return LockedWorld(*this, false); }

}  // namespace tamsel
