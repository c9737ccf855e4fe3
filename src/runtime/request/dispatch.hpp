// Request dispatch: the ingress gate, then the choice between the control
// plane, the mounts and the imitated API; an API request is served directly
// under the world lock or, with shaping on, shaped (delayed or refused by the
// network profile, holding no thread while it waits). Both end in one
// request-record step.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/http/http_types.hpp"
#include "runtime/network/delayer.hpp"
#include "runtime/request/ctx.hpp"
#include "runtime/request/router.hpp"
#include "runtime/world/world.hpp"

namespace tamsel {

class ActivityLog;
class ControlPlane;
class EgressLog;
class NetShaper;
class RequestCounters;
class Server;
struct MountSpec;
struct TwinSettings;

// A handler attached under a path prefix.
struct Mount {
  std::string prefix;
  HttpHandler handler;
};

class Dispatcher {
 public:
  // What dispatch reaches; all outlive it.
  struct Parts {
    World& world;
    const TwinSettings& settings;
    const Router& router;
    NetShaper& net;
    EgressLog& egress;
    ActivityLog& activity;
    RequestCounters& counters;
    ControlPlane& control;
  };

  explicit Dispatcher(Parts parts) : p_(parts) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The one handler the listener serves. The exchange is finished when its
  // reply is complete (for unshaped requests, before this returns).
  void ServeHTTP(const ExchangePtr& ex) EXCLUDES(p_.world.mu);

  // Runs model code as one world step under the world lock, outside any
  // request, and records it as the control operation `name` (`aside`: as
  // RecordControl says).
  void RunStep(std::string_view name, const std::function<void(Ctx&)>& step, bool aside = false)
      EXCLUDES(p_.world.mu);

  // Builds the model's mounts (a Build is handed the server) and, unless the
  // model claims it, the replay prefix's refusal. Set by assembly.
  void attachMounts(const std::vector<MountSpec>& specs, Server& server);
  const std::vector<Mount>& mounts() const { return mounts_; }

  // How shaped serving waits: the process puts in the HTTP front's timers, a
  // test its own. With none, delays pass at once. Set before serving.
  void SetDelayer(std::shared_ptr<Delayer> delayer) { delay_.store(std::move(delayer)); }

 private:
  bool admit(Request& req, ResponseWriter& w) const;
  void serveDirect(const ExchangePtr& ex) EXCLUDES(p_.world.mu);
  // Shaped serving (shaped_serve.cpp): a request in three parts, split by
  // its in and out delays, carried from one part to the next by a ShapedCall.
  struct ShapedCall;
  void serveShaped(const ExchangePtr& ex) EXCLUDES(p_.world.mu);
  void shapedStep(const std::shared_ptr<ShapedCall>& call) EXCLUDES(p_.world.mu);
  void shapedFinish(const std::shared_ptr<ShapedCall>& call);

  // The handler step of an API request on a resolved route, direct or
  // shaped: the context built from the request (whose parts move into it),
  // the missing-credential answer or the handler, then the step's hooks.
  // False when the handler or a hook threw: the fault is logged and the
  // caller answers 500 in place of whatever was written.
  bool runRoute(World& w, Request& req, Resolution& res, ResponseWriter& rw) REQUIRES(w.mu);
  // Answers the model's missing-credential reply for a credential-required
  // route when nothing credential-like was presented; true when it answered,
  // and the handler is then not run.
  bool answersMissingCredential(ResponseWriter& rw, std::string_view routeKey, const Credential& cred) const;
  void writeNoRoute(ResponseWriter& rw, const Request& req) const;
  // A reply whose head cannot be written as it was set (a header holding CR,
  // LF or NUL, from the model or from a profile built in code) is logged and
  // replaced by the empty 500 the client is sent instead, so that the
  // request is recorded with that status. False when it was replaced.
  static bool keepWritableHead(const Request& req, const Resolution& res, BufferedResponse& out);
  // The last step of every API request, direct or shaped: its event in the
  // activity log (stamped `at`, world time) and its count under its route.
  // Touches no world state, so runs with or without the world lock.
  void recordRequest(const Request& req, const Resolution& res, int status,
                     std::chrono::steady_clock::time_point start, std::string at);

  Parts p_;
  std::vector<Mount> mounts_;
  std::atomic<std::shared_ptr<Delayer>> delay_;
};

}  // namespace tamsel
