// The control plane: everything under /_tamsel/. The cross-site and
// unknown-host refusals, the activity stream, the browser view, and the
// control endpoints, each served as one world step from one table of
// {path, methods, handler}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"
#include "runtime/http/http_types.hpp"
#include "runtime/json/json.hpp"
#include "runtime/world/world.hpp"

namespace tamsel {

class ActivityLog;
class EgressLog;
class NetShaper;
class RequestCounters;
class Router;
class Scenarios;
class Seeder;
class WsRegistry;
struct TwinSettings;

class ControlPlane {
 public:
  // What the endpoints reach; all outlive the control plane.
  struct Parts {
    World& world;
    const TwinSettings& settings;
    const Router& router;
    Scenarios& scenarios;
    Seeder& seeder;
    NetShaper& net;
    EgressLog& egress;
    ActivityLog& activity;
    WsRegistry& ws;
    RequestCounters& counters;
  };

  explicit ControlPlane(Parts parts) : p_(parts) {}
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Serves a request whose path starts with /_tamsel/.
  void serve(const ExchangePtr& ex) EXCLUDES(p_.world.mu);

  // Counts a control request under "control:" + its control key: the
  // endpoint's path, "/_tamsel/ui", or "(unknown)".
  void countControl(std::string_view method, std::string_view path);

  // The methods the control endpoints name (an endpoint that takes every
  // method names none).
  static std::vector<std::string> Methods();

 private:
  struct Endpoint;
  static const std::vector<Endpoint>& endpoints();
  static const Endpoint* findEndpoint(std::string_view path);

  // One control request, inside its world step.
  void serveLocked(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);

  // The endpoints, one per path.
  void routes(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void version(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void reset(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void registers(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void egress(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void egressRetain(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void scenarioList(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void scenario(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void seed(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void clock(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void seedRng(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void wsList(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void wsDrop(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);
  void network(World& w, const Request& req, ResponseWriter& rw) REQUIRES(w.mu);

  // GET /_tamsel/inspect: takes its records in a step of its own and
  // encodes the reply after it.
  void serveInspect(const ExchangePtr& ex) EXCLUDES(p_.world.mu);

  // The browser view is not part of this build.
  void serveUI(const ExchangePtr& ex);

  Parts p_;
};

}  // namespace tamsel
