// The control plane under /_tamsel/: route listing, version report, reset,
// and the endpoints that steer the world. Served with the world lock held.
#include <array>

#include "runtime/build_info.hpp"
#include "runtime/reply.hpp"
#include "runtime/server.hpp"
#include "runtime/text.hpp"

namespace tamsel {

namespace {

struct ControlEndpoint {
  std::string_view path;
  std::vector<std::string> methods;  // empty: every method
};

const std::array<ControlEndpoint, 15>& ControlEndpoints() {
  static const std::array<ControlEndpoint, 15> table = {{
      {"/_tamsel/routes", {}},
      {"/_tamsel/version", {}},
      {"/_tamsel/reset", {"POST"}},
      {"/_tamsel/inspect", {}},
      {"/_tamsel/registers", {}},
      {"/_tamsel/egress", {}},
      {"/_tamsel/ws", {}},
      {"/_tamsel/scenarios", {}},
      {"/_tamsel/egress-retain", {"POST"}},
      {"/_tamsel/scenario", {"POST"}},
      {"/_tamsel/seed", {"POST"}},
      {"/_tamsel/clock", {"POST"}},
      {"/_tamsel/seed-rng", {"POST"}},
      {"/_tamsel/ws-drop", {"POST"}},
      {"/_tamsel/network", {"GET", "POST"}},
  }};
  return table;
}

const ControlEndpoint* FindEndpoint(std::string_view path) {
  for (const auto& ep : ControlEndpoints()) {
    if (ep.path == path) return &ep;
  }
  return nullptr;
}

// Refuses a method outside the endpoint's list; true when it has answered.
bool guardMethod(ResponseWriter& w, const Request& req, const std::vector<std::string>& allowed) {
  for (const auto& m : allowed) {
    if (m == req.method) return false;
  }
  const std::string list = Join(allowed, ", ");
  w.Header().Set("Allow", list);
  writeJSON(w, 405,
            MessageBody(req.method + " " + req.path + " is not allowed — this endpoint takes " + list));
  return true;
}

json::value StringListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

}  // namespace

void Server::countControl(std::string_view method, std::string_view path) {
  std::string key;
  if (StartsWith(path, "/_tamsel/ui")) {
    key = "/_tamsel/ui";
  } else if (path == "/_tamsel/events" || FindEndpoint(path) != nullptr) {
    key = path;
  } else {
    key = "(unknown)";
  }
  counters_.countRoute(method, "control:" + key);
}

void Server::control(std::string_view op, json::value detail) {
  json::object data;
  data["op"] = op;
  data["detail"] = std::move(detail);
  activity_.Append("control", FormatRFC3339Nano(regs_.Now()), std::move(data));
}

void Server::controlPlaneLocked(const Request& req, ResponseWriter& w) {
  countControl(req.method, req.path);
  const ControlEndpoint* ep = FindEndpoint(req.path);
  if (ep != nullptr && !ep->methods.empty() && guardMethod(w, req, ep->methods)) return;

  if (req.path == "/_tamsel/routes") {
    writeJSON(w, 200, routesReportLocked());
    return;
  }
  if (req.path == "/_tamsel/version") {
    writeJSON(w, 200, versionReportLocked());
    return;
  }
  if (req.path == "/_tamsel/reset") {
    if (auto err = resetBaselineLocked()) {
      writeJSON(w, 500, MessageBody("reset: " + err->message()));
      return;
    }
    w.WriteHeader(204);
    return;
  }
  if (ep != nullptr) {
    // Known endpoints whose operations are not built yet.
    writeJSON(w, 501, MessageBody("not implemented yet"));
    return;
  }
  writeJSON(w, 404, MessageBody("unknown control endpoint " + req.path));
}

json::value Server::routesReportLocked() const {
  json::array routes;
  for (const auto& info : router_.Routes()) {
    json::object r;
    r["method"] = info.Method;
    r["template"] = info.Template;
    if (!info.Target.empty()) r["target"] = info.Target;
    if (!info.TargetMethod.empty()) r["target_method"] = info.TargetMethod;
    routes.push_back(std::move(r));
  }
  json::object out;
  out["routes"] = std::move(routes);
  return out;
}

json::value Server::versionReportLocked() const {
  json::object v;
  v["api_base_paths"] = StringListOrNull(apiBasePaths_);
  v["auth_scheme"] = auth_.Scheme;
  v["body_accepted"] = StringListOrNull(bodyAccepted_);
  v["body_ct_selects"] = bodyCTSelects_;
  v["commit"] = kBuildCommit;
  v["compat_auth"] = compatAuth_;
  v["compat_body_encoding"] = compatBodyEnc_;
  v["contract"] = kContractNumber;
  v["credential_required"] = static_cast<int64_t>(credRequired_.size());
  v["egress_retain"] = egress_.Retain();
  if (env_.empty()) {
    v["env"] = nullptr;
  } else {
    json::array env;
    for (const auto& e : env_) env.push_back(json::object{{"name", e.Name}, {"value", e.Value}});
    v["env"] = std::move(env);
  }
  v["initial_clock"] = FormatRFC3339Nano(regs_.InitialClock());
  v["model_hash"] = modelHash_;
  const auto profile = net_.profile();
  const size_t endpoints = profile && profile->Endpoints ? profile->Endpoints->size() : 0;
  v["network"] = json::object{
      {"enabled", net_.enabled()}, {"profile_digest", net_.digest()}, {"endpoints", static_cast<int64_t>(endpoints)}};
  v["preserve_service_urls"] = preserveURLs_;
  v["product"] = buildProduct();
  v["service_hosts"] = StringListOrNull(serviceHosts_);
  v["version"] = buildVersionOrDev();
  v["world"] = baseline_;
  return v;
}

// Returns the world to its baseline: the scenario the twin booted (the
// canonical world unless the boot named another), followed by the boot's
// seed document when there is one. A twin whose packs do not carry the
// canonical world cannot have booted (boot refuses it); one that runs
// without booting, as an embedded or test twin may, resets to the empty
// world.
Status Server::resetBaselineLocked() {
  if (baseline_.empty() || (baselineFrom_.empty() && scenarios_.find(baseline_) == scenarios_.end())) {
    resetLocked();
    return std::nullopt;
  }
  if (auto err = applyScenarioLocked(baseline_)) return err;
  if (!baselineSeed_.value.empty()) return seedRaw("seed", baselineSeed_.value);
  return std::nullopt;
}

}  // namespace tamsel
