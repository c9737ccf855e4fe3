// The control plane under /_tamsel/: route listing, version report, reset,
// and the endpoints that steer the world. Served with the world lock held.
#include <array>

#include "runtime/build_info.hpp"
#include "runtime/control_status.hpp"
#include "runtime/query.hpp"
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

// The first value of a query parameter, or nothing when it is absent.
std::optional<std::string> QueryParam(const QueryValues& q, std::string_view name) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// The body of a steering endpoint: a JSON object, or nothing.
std::optional<json::object> BodyObject(const Request& req) {
  auto parsed = ParseJSON(req.body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->as_object());
}

// A JSON integer that fits a signed 64-bit value.
std::optional<int64_t> IntMember(const json::object& body, std::string_view name) {
  auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  if (it->value().is_int64()) return it->value().as_int64();
  return std::nullopt;
}

void BadBody(ResponseWriter& w, std::string_view endpoint, std::string_view form) {
  writeJSON(w, 400, MessageBody(std::string(endpoint) + ": expected " + std::string(form)));
}

// A refusal: the error's message under the status of its kind.
void Refuse(ResponseWriter& w, const Error& err) {
  writeJSON(w, HttpStatusFor(err.kind()), MessageBody(err.message()));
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
    // The baseline applied when the twin booted; failing to apply it again
    // is the twin's own failure, whatever the error's kind.
    if (Status st = resetBaselineLocked(); !st.ok()) {
      Refuse(w, Internal("reset: " + st.message()));
      return;
    }
    w.WriteHeader(204);
    return;
  }
  if (ep != nullptr) {
    controlPlaneExtraLocked(req, w);
    return;
  }
  writeJSON(w, 404, MessageBody("unknown control endpoint " + req.path));
}

void Server::controlPlaneExtraLocked(const Request& req, ResponseWriter& w) {
  using Endpoint = void (Server::*)(const Request&, ResponseWriter&);
  static const std::map<std::string_view, Endpoint> endpoints = {
      {"/_tamsel/inspect", &Server::inspectLocked},
      {"/_tamsel/registers", &Server::registersLocked},
      {"/_tamsel/egress", &Server::egressLocked},
      {"/_tamsel/egress-retain", &Server::egressRetainLocked},
      {"/_tamsel/scenarios", &Server::scenariosLocked},
      {"/_tamsel/scenario", &Server::scenarioLocked},
      {"/_tamsel/seed", &Server::seedLocked},
      {"/_tamsel/clock", &Server::clockLocked},
      {"/_tamsel/seed-rng", &Server::seedRngLocked},
      {"/_tamsel/ws", &Server::wsListLocked},
      {"/_tamsel/ws-drop", &Server::wsDropLocked},
      {"/_tamsel/network", &Server::networkLocked},
  };
  auto it = endpoints.find(req.path);
  if (it != endpoints.end()) (this->*(it->second))(req, w);
}

// GET /_tamsel/inspect[?register=R[&key=K]]: the records of every register,
// or of one, or one record. Owner-scoped registers show their owners' spaces.
void Server::inspectLocked(const Request& req, ResponseWriter& w) {
  const QueryValues q = ParseQuery(req.rawQuery);
  const auto reg = QueryParam(q, "register");
  const auto key = QueryParam(q, "key");
  if (key && !reg) {
    writeJSON(w, 400, MessageBody("inspect: key needs a register: ?register=R&key=K"));
    return;
  }
  const std::vector<std::string> ids = reg ? std::vector<std::string>{*reg} : store_.RegisterIDs();
  json::object registers;
  bool found = false;
  for (const auto& id : ids) {
    const bool scoped = store_.ownerField(id) != nullptr;
    json::object shown;
    store_.ForEach(id, [&](const std::string& owner, const std::string& k, const Record& record) {
      if (key && k != *key) return;
      found = true;
      json::value value = record ? json::value(*record) : json::value(nullptr);
      if (!scoped) {
        shown[k] = std::move(value);
        return;
      }
      json::value& space = shown[owner];
      if (!space.is_object()) space = json::object();
      space.as_object()[k] = std::move(value);
    });
    registers[id] = std::move(shown);
  }
  if (key && !found) {
    writeJSON(w, 404, MessageBody("no record " + *reg + "/" + *key));
    return;
  }
  writeJSON(w, 200, json::object{{"actor", store_.Actor()}, {"registers", std::move(registers)}});
}

// GET /_tamsel/registers: the clock, the steps, the seed and the sequences.
// Reading advances nothing.
void Server::registersLocked(const Request&, ResponseWriter& w) {
  json::object seqs;
  for (const auto& [name, n] : regs_.Seqs()) seqs[name] = n;
  writeJSON(w, 200,
            json::object{{"clock", FormatRFC3339Nano(regs_.Clock())},
                         {"initial_clock", FormatRFC3339Nano(regs_.InitialClock())},
                         {"now", FormatRFC3339Nano(regs_.Now())},
                         {"steps", regs_.Steps()},
                         {"seed", regs_.SeedValue()},
                         {"sequences", std::move(seqs)}});
}

// GET /_tamsel/egress[?since=N]: the retained egress events, or those from
// the cursor N on.
void Server::egressLocked(const Request& req, ResponseWriter& w) {
  const QueryValues q = ParseQuery(req.rawQuery);
  EgressBatch batch;
  if (const auto since = QueryParam(q, "since")) {
    const auto cursor = ParseInt64(*since);
    if (!cursor) {
      writeJSON(w, 400, MessageBody("egress: since must be an integer cursor"));
      return;
    }
    batch = egress_.EventsSince(*cursor);
  } else {
    batch = egress_.EventsSince(0);
  }
  json::array events;
  for (const auto& ev : batch.events) events.push_back(EgressEventJSON(ev));
  writeJSON(w, 200,
            json::object{{"events", std::move(events)},
                         {"next", batch.cursor},
                         {"dropped", egress_.Dropped()},
                         {"retain", egress_.Retain()}});
}

// POST /_tamsel/egress-retain {"retain": n}: how many egress events to keep.
void Server::egressRetainLocked(const Request& req, ResponseWriter& w) {
  const auto body = BodyObject(req);
  const auto retain = body ? IntMember(*body, "retain") : std::nullopt;
  if (!retain) return BadBody(w, "egress-retain", R"({"retain": integer})");
  egress_.SetRetain(*retain);
  control("egress_retain", *body);
  writeJSON(w, 200, json::object{{"retain", egress_.Retain()}});
}

// GET /_tamsel/scenarios: the loaded scenarios and the one applied now.
void Server::scenariosLocked(const Request&, ResponseWriter& w) {
  json::array list;
  for (const auto& name : scenarioNames_) {
    const Scenario& sc = scenarios_.find(name)->second;
    list.push_back(json::object{{"name", name},
                                {"summary", sc.Summary},
                                {"capability", sc.Capability},
                                {"frames", static_cast<int64_t>(sc.Tape.size())},
                                {"loop", sc.Loop}});
  }
  json::value active = nullptr;
  if (auto state = active_.load()) {
    json::value extra = nullptr;
    if (state->Extra) {
      json::object members;
      for (const auto& [k, raw] : *state->Extra) {
        auto parsed = ParseJSON(raw);
        members[k] = parsed.ok() ? std::move(*parsed) : json::value(raw);
      }
      extra = std::move(members);
    }
    active = json::object{{"name", state->Name}, {"gen", state->Gen}, {"extra", std::move(extra)}};
  }
  writeJSON(w, 200,
            json::object{{"baseline", baseline_}, {"scenarios", std::move(list)}, {"active", std::move(active)}});
}

// POST /_tamsel/scenario {"name": N}: resets the world and applies the
// scenario.
void Server::scenarioLocked(const Request& req, ResponseWriter& w) {
  const auto body = BodyObject(req);
  const json::value* name = body ? body->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) return BadBody(w, "scenario", R"({"name": text})");
  const std::string wanted(name->as_string());
  if (Status st = applyScenarioLocked(wanted); !st.ok()) {
    Refuse(w, st.error());
    return;
  }
  const auto state = active_.load();
  writeJSON(w, 200, json::object{{"name", wanted}, {"gen", state ? state->Gen : 0}});
}

// POST /_tamsel/seed: a seed document, merged into the world whole or not at
// all.
void Server::seedLocked(const Request& req, ResponseWriter& w) {
  SeedCounts counts;
  if (Status st = seedRaw("seed", req.body, &counts); !st.ok()) {
    Refuse(w, st.error());
    return;
  }
  json::object reply{{"registers", counts.registers}, {"records", counts.records}};
  control("seed", reply);
  writeJSON(w, 200, reply);
}

// POST /_tamsel/clock {"set": instant} or {"advance_ms": n}.
void Server::clockLocked(const Request& req, ResponseWriter& w) {
  constexpr std::string_view kForm = R"({"set": RFC 3339 instant} or {"advance_ms": integer >= 0})";
  const auto body = BodyObject(req);
  if (!body) return BadBody(w, "clock", kForm);
  const json::value* set = body->if_contains("set");
  const json::value* advance = body->if_contains("advance_ms");
  if ((set == nullptr) == (advance == nullptr)) return BadBody(w, "clock", kForm);
  if (set != nullptr) {
    if (!set->is_string()) return BadBody(w, "clock", kForm);
    auto t = ParseRFC3339(set->as_string());
    if (!t.ok()) {
      // An instant that does not read is the body's form, answered as the
      // other malformed bodies are.
      writeJSON(w, 400, MessageBody("clock: set: " + t.error().message()));
      return;
    }
    if (Status st = regs_.SetClock(*t); !st.ok()) {
      Refuse(w, st.error().Wrap("clock"));
      return;
    }
  } else {
    const auto ms = IntMember(*body, "advance_ms");
    if (!ms) return BadBody(w, "clock", kForm);
    constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
    Status st = *ms > kMaxMs ? Error("world time out of range")
                             : regs_.AdvanceClock(std::chrono::milliseconds(*ms));
    if (!st.ok()) {
      Refuse(w, st.error().Wrap("clock"));
      return;
    }
  }
  control("clock", *body);
  writeJSON(w, 200,
            json::object{{"now", FormatRFC3339Nano(regs_.Now())},
                         {"clock", FormatRFC3339Nano(regs_.Clock())},
                         {"steps", regs_.Steps()}});
}

// POST /_tamsel/seed-rng {"seed": n}: restarts both random streams.
void Server::seedRngLocked(const Request& req, ResponseWriter& w) {
  const auto body = BodyObject(req);
  const auto seed = body ? IntMember(*body, "seed") : std::nullopt;
  if (!seed) return BadBody(w, "seed-rng", R"({"seed": signed 64-bit integer})");
  regs_.Seed(*seed);
  control("seed_rng", *body);
  writeJSON(w, 200, json::object{{"seed", regs_.SeedValue()}});
}

// GET /_tamsel/ws: the open WebSocket connections.
void Server::wsListLocked(const Request&, ResponseWriter& w) {
  json::array conns;
  for (const auto& c : ws_.list()) {
    conns.push_back(json::object{
        {"id", c.id},
        {"remote", c.remote},
        {"actor", c.actor},
        {"opened_at", FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(c.openedAt))},
        {"subscriptions", static_cast<int64_t>(c.subscriptions)}});
  }
  writeJSON(w, 200, json::object{{"connections", std::move(conns)}});
}

// POST /_tamsel/ws-drop {"id": n} or {}: shuts connections down.
void Server::wsDropLocked(const Request& req, ResponseWriter& w) {
  constexpr std::string_view kForm = R"({"id": integer} or {} for every connection)";
  const auto body = BodyObject(req);
  if (!body) return BadBody(w, "ws-drop", kForm);
  std::optional<int64_t> id;
  if (body->contains("id")) {
    id = IntMember(*body, "id");
    if (!id) return BadBody(w, "ws-drop", kForm);
  }
  const int64_t dropped = ws_.drop(id);
  control("ws_drop", *body);
  writeJSON(w, 200, json::object{{"dropped", dropped}});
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
  v["product"] = product_;
  v["service_hosts"] = StringListOrNull(serviceHosts_);
  v["version"] = version_;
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
    return Status::Ok();
  }
  if (Status st = applyScenarioLocked(baseline_); !st.ok()) return st;
  if (!baselineSeed_.value.empty()) return seedRaw("seed", baselineSeed_.value);
  return Status::Ok();
}

}  // namespace tamsel

namespace tamsel {

// GET /_tamsel/network: the shaper's state. POST: a network body
// {"enabled"?, "profile"?}, judged and applied by setNetworkJSON.
void Server::networkLocked(const Request& req, ResponseWriter& w) {
  if (req.method == "POST") {
    if (Status st = setNetworkJSON(req.body, "control"); !st.ok()) {
      Refuse(w, st.error());
      return;
    }
    auto parsed = ParseJSON(req.body);
    control("network", parsed.ok() ? std::move(*parsed) : json::value(nullptr));
  }
  const auto profile = net_.profile();
  json::value shown = nullptr;
  if (profile) {
    auto parsed = ParseJSON(EncodeProfileJSON(*profile));
    if (parsed.ok()) shown = std::move(*parsed);
  }
  writeJSON(w, 200,
            json::object{{"enabled", net_.enabled()},
                         {"source", net_.source()},
                         {"profile_digest", net_.digest()},
                         {"profile", std::move(shown)}});
}

}  // namespace tamsel
