#include "runtime/control/control_plane.hpp"

#include <algorithm>
#include <limits>

#include "runtime/base/build_info.hpp"
#include "runtime/base/request_counters.hpp"
#include "runtime/base/text.hpp"
#include "runtime/control/control_status.hpp"
#include "runtime/control/cross_site.hpp"
#include "runtime/control/events_stream.hpp"
#include "runtime/json/json_writer.hpp"
#include "runtime/network/netshape.hpp"
#include "runtime/request/query.hpp"
#include "runtime/request/reply.hpp"
#include "runtime/request/router.hpp"
#include "runtime/scenarios/scenarios.hpp"
#include "runtime/scenarios/seeder.hpp"
#include "runtime/twin_settings.hpp"
#include "runtime/ui/view_page.hpp"
#include "runtime/world/activity_log.hpp"
#include "runtime/world/egress_log.hpp"
#include "runtime/ws/registry.hpp"

namespace tamsel {

namespace {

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

struct ControlPlane::Endpoint {
  std::string_view path;
  std::vector<std::string> methods;  // empty: every method
  void (ControlPlane::*serve)(World&, const Request&, ResponseWriter&);
};

const std::vector<ControlPlane::Endpoint>& ControlPlane::endpoints() {
  static const std::vector<Endpoint> table = {
      {"/_tamsel/routes", {}, &ControlPlane::routes},
      {"/_tamsel/version", {}, &ControlPlane::version},
      {"/_tamsel/reset", {"POST"}, &ControlPlane::reset},
      // Served by serveInspect, outside the step's lock.
      {"/_tamsel/inspect", {}, nullptr},
      {"/_tamsel/registers", {}, &ControlPlane::registers},
      {"/_tamsel/egress", {}, &ControlPlane::egress},
      {"/_tamsel/ws", {}, &ControlPlane::wsList},
      {"/_tamsel/scenarios", {}, &ControlPlane::scenarioList},
      {"/_tamsel/egress-retain", {"POST"}, &ControlPlane::egressRetain},
      {"/_tamsel/scenario", {"POST"}, &ControlPlane::scenario},
      {"/_tamsel/seed", {"POST"}, &ControlPlane::seed},
      {"/_tamsel/clock", {"POST"}, &ControlPlane::clock},
      {"/_tamsel/seed-rng", {"POST"}, &ControlPlane::seedRng},
      {"/_tamsel/ws-drop", {"POST"}, &ControlPlane::wsDrop},
      {"/_tamsel/network", {"GET", "POST"}, &ControlPlane::network},
  };
  return table;
}

std::vector<std::string> ControlPlane::Methods() {
  // The browser view's, then the table's.
  std::vector<std::string> out = {"GET", "HEAD"};
  for (const auto& ep : endpoints()) {
    for (const auto& m : ep.methods) {
      if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
    }
  }
  return out;
}

const ControlPlane::Endpoint* ControlPlane::findEndpoint(std::string_view path) {
  for (const auto& ep : endpoints()) {
    if (ep.path == path) return &ep;
  }
  return nullptr;
}

void ControlPlane::serve(const ExchangePtr& ex) {
  const Request& req = ex->request;
  const std::string& path = req.path;
  if (IsCrossSiteRequest(req) && !IsViewNavigation(req)) {
    countControl(req.method, path);
    writeJSON(ex->response, 403, MessageBody("cross-site request to the control plane refused"));
    ex->Finish();
    return;
  }
  if (!IsAllowedControlHost(req.host, p_.settings.allowedHosts)) {
    countControl(req.method, path);
    writeJSON(ex->response, 403,
              MessageBody("host " + Quote(HostWithoutPort(req.host)) +
                          " is not allowed to reach the control plane; add it to TAMSEL_ALLOWED_HOSTS"));
    ex->Finish();
    return;
  }
  if (path == "/_tamsel/events") {
    countControl(req.method, path);
    ServeEvents(p_.activity, ex);
    return;
  }
  if (StartsWith(path, "/_tamsel/ui")) {
    countControl(req.method, path);
    serveUI(ex);
    return;
  }
  if (path == "/_tamsel/inspect") {
    serveInspect(ex);
    return;
  }
  {
    WorldStep step(p_.world, req.headers.Get("X-Tamsel-Actor"));
    serveLocked(p_.world, req, ex->response);
  }
  ex->Finish();
}

// Everything under /_tamsel/ui is the one page of the browser view; a path
// that only begins like it ("/_tamsel/uix") is no endpoint.
void ControlPlane::serveUI(const ExchangePtr& ex) {
  static const std::vector<std::string> kMethods = {"GET", "HEAD"};
  const Request& req = ex->request;
  if (!IsViewPath(req.path)) {
    writeJSON(ex->response, 404, MessageBody("unknown control endpoint " + req.path));
  } else if (!guardMethod(ex->response, req, kMethods)) {
    ServeViewPage(ex);
    return;
  }
  ex->Finish();
}

void ControlPlane::countControl(std::string_view method, std::string_view path) {
  std::string key;
  if (StartsWith(path, "/_tamsel/ui")) {
    key = "/_tamsel/ui";
  } else if (path == "/_tamsel/events" || findEndpoint(path) != nullptr) {
    key = path;
  } else {
    key = "(unknown)";
  }
  p_.counters.countRoute(method, "control:" + key);
}

void ControlPlane::serveLocked(World& w, const Request& req, ResponseWriter& rw) {
  countControl(req.method, req.path);
  const Endpoint* ep = findEndpoint(req.path);
  if (ep == nullptr) {
    writeJSON(rw, 404, MessageBody("unknown control endpoint " + req.path));
    return;
  }
  if (!ep->methods.empty() && guardMethod(rw, req, ep->methods)) return;
  // A call through the table is not analysed; every handler REQUIRES the
  // world lock, which the step above holds.
  (this->*(ep->serve))(w, req, rw);
}

void ControlPlane::routes(World&, const Request&, ResponseWriter& rw) {
  json::array list;
  for (const auto& info : p_.router.Routes()) {
    json::object r;
    r["method"] = info.Method;
    r["template"] = info.Template;
    if (!info.Target.empty()) r["target"] = info.Target;
    if (!info.TargetMethod.empty()) r["target_method"] = info.TargetMethod;
    list.push_back(std::move(r));
  }
  json::object out;
  out["routes"] = std::move(list);
  writeJSON(rw, 200, out);
}

void ControlPlane::version(World& w, const Request&, ResponseWriter& rw) {
  const TwinSettings& s = p_.settings;
  json::object v;
  v["api_base_paths"] = StringListOrNull(s.apiBasePaths);
  v["auth_scheme"] = s.auth.Scheme;
  v["body_accepted"] = StringListOrNull(s.bodyAccepted);
  v["body_ct_selects"] = s.bodyCTSelects;
  v["commit"] = kBuildCommit;
  v["compat_auth"] = s.compatAuth;
  v["compat_body_encoding"] = s.compatBodyEnc;
  v["contract"] = kContractNumber;
  v["credential_required"] = static_cast<int64_t>(s.credRequired.size());
  v["egress_retain"] = p_.egress.Retain();
  if (s.env.empty()) {
    v["env"] = nullptr;
  } else {
    json::array env;
    for (const auto& e : s.env) env.push_back(json::object{{"name", e.Name}, {"value", e.Value}});
    v["env"] = std::move(env);
  }
  v["initial_clock"] = FormatRFC3339Nano(w.regs.InitialClock());
  v["model_hash"] = s.modelHash;
  const auto profile = p_.net.profile();
  const size_t endpointCount = profile && profile->Endpoints ? profile->Endpoints->size() : 0;
  v["network"] = json::object{{"enabled", p_.net.enabled()},
                              {"profile_digest", p_.net.digest()},
                              {"endpoints", static_cast<int64_t>(endpointCount)}};
  v["preserve_service_urls"] = s.preserveURLs;
  v["product"] = s.product;
  v["service_hosts"] = StringListOrNull(s.serviceHosts);
  v["version"] = s.version;
  v["world"] = p_.scenarios.baseline();
  writeJSON(rw, 200, v);
}

// POST /_tamsel/reset, with no body or {"boot": boolean}: back to the
// baseline; with {"boot": true} the network shaper, the random seed and the
// egress retention also go back to how the twin booted them. Failing to
// apply the baseline again is the twin's own failure, whatever the error's
// kind.
void ControlPlane::reset(World& w, const Request& req, ResponseWriter& rw) {
  bool boot = false;
  if (!TrimASCIISpace(req.body).empty()) {
    const auto body = BodyObject(req);
    const json::value* flag = body ? body->if_contains("boot") : nullptr;
    if (flag == nullptr || !flag->is_bool() || body->size() != 1) {
      return BadBody(rw, "reset", R"(no body or {"boot": boolean})");
    }
    boot = flag->as_bool();
  }
  const Status st = boot ? p_.scenarios.resetBootLocked(w) : p_.scenarios.resetBaselineLocked(w);
  if (!st.ok()) {
    Refuse(rw, Internal("reset: " + st.message()));
    return;
  }
  rw.WriteHeader(204);
}

namespace {

// The most records one page of an inspect holds.
constexpr int64_t kInspectPageMax = 1000;

// What an inspect shows, taken under the world lock: the records themselves,
// shared and never changed once stored, so that the reply is encoded after
// the step, without the lock.
struct InspectEntry {
  std::string owner;  // empty for a global register
  std::string key;
  Record record;
};
struct InspectRegister {
  std::string id;
  bool scoped = false;
  std::vector<InspectEntry> entries;  // owner by owner ascending, keys ascending
};
struct InspectView {
  int status = 200;
  std::string message;  // the refusal, for a status other than 200
  std::string actor;
  std::vector<InspectRegister> registers;
  bool paged = false;
  std::optional<std::string> next;  // for a page: the key to go on after
  std::shared_ptr<void> hold;       // keeps seeding from changing the records
};

// The query of an inspect, checked before the step.
struct InspectQuery {
  std::optional<std::string> reg;
  std::optional<std::string> key;
  std::optional<int64_t> limit;
  std::string after;
  std::optional<std::string> owner;
};

InspectView CollectInspect(World& w, const InspectQuery& q) REQUIRES(w.mu) {
  InspectView view;
  view.hold = w.store.HoldForReading();
  view.actor = w.store.Actor();
  if (q.limit) {
    view.paged = true;
    InspectRegister shown{*q.reg, w.store.ownerField(*q.reg) != nullptr, {}};
    const std::string owner = shown.scoped ? q.owner.value_or(w.store.Actor()) : std::string();
    // One more than the page, to tell whether there are more.
    auto page = w.store.Page(*q.reg, owner, q.after, static_cast<size_t>(*q.limit) + 1);
    const bool more = page.size() > static_cast<size_t>(*q.limit);
    if (more) page.pop_back();
    for (auto& [k, record] : page) shown.entries.push_back(InspectEntry{owner, std::move(k), std::move(record)});
    if (more) view.next = shown.entries.back().key;
    view.registers.push_back(std::move(shown));
    return view;
  }
  const std::vector<std::string> ids = q.reg ? std::vector<std::string>{*q.reg} : w.store.RegisterIDs();
  bool found = false;
  for (const auto& id : ids) {
    InspectRegister shown{id, w.store.ownerField(id) != nullptr, {}};
    w.store.ForEach(id, [&](const std::string& owner, const std::string& k, const Record& record) {
      if (q.key && k != *q.key) return;
      found = true;
      shown.entries.push_back(InspectEntry{owner, k, record});
    });
    view.registers.push_back(std::move(shown));
  }
  if (q.key && !found) {
    view.status = 404;
    view.message = "no record " + *q.reg + "/" + *q.key;
  }
  return view;
}

// The reply's JSON, as the writer would encode the whole object: members in
// ascending byte order ("actor", "next", "registers"), registers, owners and
// keys ascending.
Status EncodeInspect(const InspectView& view, std::string& out) {
  out = "{\"actor\":";
  AppendJSONString(out, view.actor);
  if (view.paged) {
    out += ",\"next\":";
    if (view.next) {
      AppendJSONString(out, *view.next);
    } else {
      out += "null";
    }
  }
  out += ",\"registers\":{";
  for (size_t r = 0; r < view.registers.size(); ++r) {
    const InspectRegister& reg = view.registers[r];
    if (r > 0) out += ',';
    AppendJSONString(out, reg.id);
    out += ":{";
    for (size_t i = 0; i < reg.entries.size(); ++i) {
      const InspectEntry& e = reg.entries[i];
      const bool newOwner = reg.scoped && (i == 0 || reg.entries[i - 1].owner != e.owner);
      if (reg.scoped && i > 0 && newOwner) out += "},";
      if (!reg.scoped && i > 0) out += ',';
      if (newOwner) {
        AppendJSONString(out, e.owner);
        out += ":{";
      } else if (reg.scoped) {
        out += ',';
      }
      AppendJSONString(out, e.key);
      out += ':';
      if (e.record == nullptr) {
        out += "null";
      } else if (Status st = AppendJSON(out, *e.record); !st.ok()) {
        return st;
      }
    }
    if (reg.scoped && !reg.entries.empty()) out += '}';
    out += '}';
  }
  out += "}}\n";
  return {};
}

}  // namespace

// GET /_tamsel/inspect[?register=R[&key=K]]: the records of every register,
// or of one, or one record. Owner-scoped registers show their owners' spaces.
// With limit=N (and register=R), one page of R: the first N records whose
// keys sort after `after` (from the start without it), in the space of
// `owner` (the actor's without it) for an owner-scoped register. The records
// are taken in the step and encoded after it.
void ControlPlane::serveInspect(const ExchangePtr& ex) {
  const Request& req = ex->request;
  BufferedResponse& rw = ex->response;
  countControl(req.method, req.path);
  const QueryValues params = ParseQuery(req.rawQuery);
  InspectQuery q;
  q.reg = QueryParam(params, "register");
  q.key = QueryParam(params, "key");
  q.owner = QueryParam(params, "owner");
  q.after = QueryParam(params, "after").value_or("");
  const auto limit = QueryParam(params, "limit");
  if (q.key && !q.reg) {
    writeJSON(rw, 400, MessageBody("inspect: key needs a register: ?register=R&key=K"));
    return ex->Finish();
  }
  if (limit && !q.reg) {
    writeJSON(rw, 400, MessageBody("inspect: limit needs a register: ?register=R&limit=N"));
    return ex->Finish();
  }
  if (limit) {
    q.limit = ParseInt64(*limit);
    if (!q.limit || *q.limit < 1 || *q.limit > kInspectPageMax) {
      writeJSON(rw, 400, MessageBody("inspect: limit must be a whole number from 1 to 1000"));
      return ex->Finish();
    }
    if (q.key) {
      writeJSON(rw, 400, MessageBody("inspect: key and limit do not go together"));
      return ex->Finish();
    }
  }
  InspectView view;
  {
    WorldStep step(p_.world, req.headers.Get("X-Tamsel-Actor"));
    view = CollectInspect(p_.world, q);
  }
  if (view.status != 200) {
    writeJSON(rw, view.status, MessageBody(view.message));
    return ex->Finish();
  }
  std::string body;
  if (Status st = EncodeInspect(view, body); !st.ok()) {
    std::string fault = "{\"message\":";
    AppendJSONString(fault, "twin could not encode its response: " + st.message());
    fault += "}\n";
    rw.Header().Set("Content-Type", "application/json");
    rw.WriteHeader(500);
    rw.Write(fault);
    return ex->Finish();
  }
  view = InspectView();  // the records go before the reply is written
  rw.Header().Set("Content-Type", "application/json");
  rw.WriteHeader(200);
  rw.WriteOwned(std::move(body));
  ex->Finish();
}

// GET /_tamsel/registers: the clock, the steps, the seed and the sequences.
// Reading advances nothing.
void ControlPlane::registers(World& w, const Request&, ResponseWriter& rw) {
  json::object seqs;
  for (const auto& [name, n] : w.regs.Seqs()) seqs[name] = n;
  writeJSON(rw, 200,
            json::object{{"clock", FormatRFC3339Nano(w.regs.Clock())},
                         {"initial_clock", FormatRFC3339Nano(w.regs.InitialClock())},
                         {"now", FormatRFC3339Nano(w.regs.Now())},
                         {"steps", w.regs.Steps()},
                         {"seed", w.regs.SeedValue()},
                         {"sequences", std::move(seqs)}});
}

// GET /_tamsel/egress[?since=N]: the retained egress events, or those from
// the cursor N on.
void ControlPlane::egress(World& w, const Request& req, ResponseWriter& rw) {
  const QueryValues q = ParseQuery(req.rawQuery);
  EgressBatch batch;
  if (const auto since = QueryParam(q, "since")) {
    const auto cursor = ParseInt64(*since);
    if (!cursor) {
      writeJSON(rw, 400, MessageBody("egress: since must be an integer cursor"));
      return;
    }
    batch = p_.egress.EventsSince(*cursor);
  } else {
    batch = p_.egress.EventsSince(0);
  }
  json::array events;
  for (const auto& ev : batch.events) events.push_back(EgressEventJSON(ev));
  writeJSON(rw, 200,
            json::object{{"events", std::move(events)},
                         {"next", batch.cursor},
                         {"dropped", p_.egress.Dropped()},
                         {"retain", p_.egress.Retain()}});
}

// POST /_tamsel/egress-retain {"retain": n}: how many egress events to keep.
void ControlPlane::egressRetain(World& w, const Request& req, ResponseWriter& rw) {
  const auto body = BodyObject(req);
  const auto retain = body ? IntMember(*body, "retain") : std::nullopt;
  if (!retain) return BadBody(rw, "egress-retain", R"({"retain": integer})");
  p_.egress.SetRetain(*retain);
  RecordControl(w, p_.activity, "egress_retain", *body);
  writeJSON(rw, 200, json::object{{"retain", p_.egress.Retain()}});
}

// GET /_tamsel/scenarios: the loaded scenarios and the one applied now.
void ControlPlane::scenarioList(World& w, const Request&, ResponseWriter& rw) {
  json::array list;
  for (const auto& name : p_.scenarios.names()) {
    const Scenario& sc = *p_.scenarios.find(name);
    list.push_back(json::object{{"name", name},
                                {"summary", sc.Summary},
                                {"capability", sc.Capability},
                                {"frames", static_cast<int64_t>(sc.Tape.size())},
                                {"loop", sc.Loop}});
  }
  json::value active = nullptr;
  if (auto state = p_.scenarios.active()) {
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
  writeJSON(rw, 200,
            json::object{{"baseline", p_.scenarios.baseline()},
                         {"scenarios", std::move(list)},
                         {"active", std::move(active)}});
}

// POST /_tamsel/scenario {"name": N}: resets the world and applies the
// scenario.
void ControlPlane::scenario(World& w, const Request& req, ResponseWriter& rw) {
  const auto body = BodyObject(req);
  const json::value* name = body ? body->if_contains("name") : nullptr;
  if (name == nullptr || !name->is_string()) return BadBody(rw, "scenario", R"({"name": text})");
  const std::string wanted(name->as_string());
  if (Status st = p_.scenarios.applyLocked(w, wanted); !st.ok()) {
    Refuse(rw, st.error());
    return;
  }
  const auto state = p_.scenarios.active();
  writeJSON(rw, 200, json::object{{"name", wanted}, {"gen", state ? state->Gen : 0}});
}

// POST /_tamsel/seed: a seed document, merged into the world whole or not at
// all.
void ControlPlane::seed(World& w, const Request& req, ResponseWriter& rw) {
  SeedCounts counts;
  if (Status st = p_.seeder.seedRaw(w, "seed", req.body, &counts); !st.ok()) {
    Refuse(rw, st.error());
    return;
  }
  json::object reply{{"registers", counts.registers}, {"records", counts.records}};
  RecordControl(w, p_.activity, "seed", reply);
  writeJSON(rw, 200, reply);
}

// POST /_tamsel/clock {"set": instant} or {"advance_ms": n}.
void ControlPlane::clock(World& w, const Request& req, ResponseWriter& rw) {
  constexpr std::string_view kForm = R"({"set": RFC 3339 instant} or {"advance_ms": integer >= 0})";
  const auto body = BodyObject(req);
  if (!body) return BadBody(rw, "clock", kForm);
  const json::value* set = body->if_contains("set");
  const json::value* advance = body->if_contains("advance_ms");
  if ((set == nullptr) == (advance == nullptr)) return BadBody(rw, "clock", kForm);
  if (set != nullptr) {
    if (!set->is_string()) return BadBody(rw, "clock", kForm);
    auto stamp = ReadRFC3339(set->as_string());
    if (!stamp.ok()) {
      // An instant that does not read is the body's form, answered as the
      // other malformed bodies are; one that reads, at any year, is judged
      // against the world's bounds.
      writeJSON(rw, 400, MessageBody("clock: set: " + stamp.error().message()));
      return;
    }
    auto t = WorldTimeOf(*stamp);
    if (Status st = t.ok() ? w.regs.SetClock(*t) : Status(t.error()); !st.ok()) {
      Refuse(rw, st.error().Wrap("clock"));
      return;
    }
  } else {
    const auto ms = IntMember(*body, "advance_ms");
    if (!ms) return BadBody(rw, "clock", kForm);
    if (Status st = w.regs.AdvanceClockMs(*ms); !st.ok()) {
      Refuse(rw, st.error().Wrap("clock"));
      return;
    }
  }
  RecordControl(w, p_.activity, "clock", *body);
  writeJSON(rw, 200,
            json::object{{"now", FormatRFC3339Nano(w.regs.Now())},
                         {"clock", FormatRFC3339Nano(w.regs.Clock())},
                         {"steps", w.regs.Steps()}});
}

// POST /_tamsel/seed-rng {"seed": n}: restarts both random streams.
void ControlPlane::seedRng(World& w, const Request& req, ResponseWriter& rw) {
  const auto body = BodyObject(req);
  const auto seed = body ? IntMember(*body, "seed") : std::nullopt;
  if (!seed) return BadBody(rw, "seed-rng", R"({"seed": signed 64-bit integer})");
  w.regs.Seed(*seed);
  RecordControl(w, p_.activity, "seed_rng", *body);
  writeJSON(rw, 200, json::object{{"seed", w.regs.SeedValue()}});
}

// GET /_tamsel/ws: the open WebSocket connections.
void ControlPlane::wsList(World& w, const Request&, ResponseWriter& rw) {
  json::array conns;
  for (const auto& c : p_.ws.list()) {
    conns.push_back(json::object{
        {"id", c.id},
        {"remote", c.remote},
        {"actor", c.actor},
        {"opened_at", FormatRFC3339Nano(std::chrono::time_point_cast<std::chrono::nanoseconds>(c.openedAt))},
        {"subscriptions", static_cast<int64_t>(c.subscriptions)}});
  }
  writeJSON(rw, 200, json::object{{"connections", std::move(conns)}});
}

// POST /_tamsel/ws-drop {"id": n} or {}: shuts connections down.
void ControlPlane::wsDrop(World& w, const Request& req, ResponseWriter& rw) {
  constexpr std::string_view kForm = R"({"id": integer} or {} for every connection)";
  const auto body = BodyObject(req);
  if (!body) return BadBody(rw, "ws-drop", kForm);
  // A member of any other name is a mistake, not a request to drop them all.
  std::optional<int64_t> id;
  if (!body->empty()) {
    id = IntMember(*body, "id");
    if (!id || body->size() != 1) return BadBody(rw, "ws-drop", kForm);
  }
  const int64_t dropped = p_.ws.drop(id);
  RecordControl(w, p_.activity, "ws_drop", *body);
  writeJSON(rw, 200, json::object{{"dropped", dropped}});
}

// GET /_tamsel/network: the shaper's state. POST: a network body
// {"enabled"?, "profile"?}, judged and applied by setNetworkJSON.
void ControlPlane::network(World& w, const Request& req, ResponseWriter& rw) {
  if (req.method == "POST") {
    if (Status st = ApplyNetworkBody(p_.net, w.preScenarioNet, req.body, "control"); !st.ok()) {
      Refuse(rw, st.error());
      return;
    }
    auto parsed = ParseJSON(req.body);
    RecordControl(w, p_.activity, "network", parsed.ok() ? std::move(*parsed) : json::value(nullptr));
  }
  const auto profile = p_.net.profile();
  json::value shown = nullptr;
  if (profile) {
    auto parsed = ParseJSON(EncodeProfileJSON(*profile));
    if (parsed.ok()) shown = std::move(*parsed);
  }
  writeJSON(rw, 200,
            json::object{{"enabled", p_.net.enabled()},
                         {"source", p_.net.source()},
                         {"profile_digest", p_.net.digest()},
                         {"profile", std::move(shown)}});
}

}  // namespace tamsel
