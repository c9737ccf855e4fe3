// Request dispatch: the ingress gate, the choice between the control plane,
// the mounts and the imitated API, and the direct serving of API requests
// under the world lock.
#include <openssl/evp.h>

#include <chrono>

#include "runtime/alias_args.hpp"
#include "runtime/cross_site.hpp"
#include "runtime/json_writer.hpp"
#include "runtime/log.hpp"
#include "runtime/query.hpp"
#include "runtime/reply.hpp"
#include "runtime/server.hpp"
#include "runtime/text.hpp"
#include "runtime/world_step.hpp"

namespace tamsel {

namespace {

// The trailing slash is part of the match, so a path such as "/_tamselx" is left to the mounts and
// the imitated API.
constexpr std::string_view kControlPrefix = "/_tamsel/";
constexpr std::string_view kGatewayTokenHeader = "X-Tamsel-Gateway-Token";
constexpr std::string_view kReplayPrefix = "/_replay/";

// Remembers the status a reply was given while passing every write on.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}

  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    status_ = code;
    w_.WriteHeader(code);
  }
  void Write(std::string_view bytes) override {
    // A body written before any WriteHeader implies 200. Zero stays reserved for "nothing written
    // yet", which serveDirect also turns into 200.
    if (status_ == 0) status_ = 200;
    w_.Write(bytes);
  }
  void WriteOwned(std::string bytes) override {
    if (status_ == 0) status_ = 200;
    w_.WriteOwned(std::move(bytes));
  }
  int status() const { return status_; }

 private:
  ResponseWriter& w_;
  int status_ = 0;
};

// The platform's plain error reply.
void WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

std::string NoRouteMessage(const Request& req) {
  return "No route in twin for " + req.method + " " + req.path;
}

}  // namespace

void Server::ServeHTTP(const ExchangePtr& ex) {
  // admit has already written the refusal, so only finishing remains. A refused request reaches no
  // counter and no activity event.
  if (!admit(ex->request, ex->response)) {
    ex->Finish();
    return;
  }
  serveHTTP(ex);
}

bool Server::admit(Request& req, ResponseWriter& w) const {
  if (!ingress_.enabled) return true;
  const auto* values = req.headers.Values(kGatewayTokenHeader);
  // Exactly one token value is accepted; a repeated header is refused even if one of its values
  // would match.
  if (values == nullptr || values->size() != 1) {
    WritePlainError(w, 403, "Forbidden");
    return false;
  }
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  const std::string& token = values->front();
  // Hashing first gives both sides the same 32 bytes whatever the token's length, so the
  // comparison loop has a fixed size.
  EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // Constant time: every byte pair is looked at, whatever differs first.
  unsigned char diff = 0;
  for (size_t i = 0; i < digest.size(); ++i) diff |= digest[i] ^ ingress_.digest[i];
  if (diff != 0) {
    WritePlainError(w, 403, "Forbidden");
    return false;
  }
  // The request is the server's own copy; later steps, the model's handler
  // included, never see the token.
  req.headers.Del(kGatewayTokenHeader);
  return true;
}

void Server::serveHTTP(const ExchangePtr& ex) {
  const Request& req = ex->request;
  const std::string& path = req.path;
  // Tested before the mounts, so no mount can take over a path under the control prefix.
  if (StartsWith(path, kControlPrefix)) {
    serveControl(ex);
    return;
  }
  // The first mount whose prefix matches wins, in the order attachMounts added them: a longer
  // prefix placed after a shorter one that covers it is never reached. The handler receives the
  // whole exchange, so finishing it is the handler's task.
  for (const auto& mount : mounts_) {
    if (StartsWith(path, mount.prefix)) {
      mount.handler(ex);
      return;
    }
  }
  // Read without the world lock; a request handed to shaped serving is
  // served shaped to its end, even when shaping is switched off meanwhile.
  if (net_.enabled()) {
    serveShaped(ex);
    return;
  }
  serveDirect(ex);
}

void Server::serveControl(const ExchangePtr& ex) {
  const Request& req = ex->request;
  const std::string& path = req.path;
  // Both refusals come before any control operation runs, and each is counted first so that
  // refused attempts still show up.
  if (IsCrossSiteRequest(req)) {
    countControl(req.method, path);
    writeJSON(ex->response, 403, MessageBody("cross-site request to the control plane refused"));
    ex->Finish();
    return;
  }
  if (!IsAllowedControlHost(req.host, allowedHosts_)) {
    countControl(req.method, path);
    writeJSON(ex->response, 403,
              MessageBody("host " + Quote(HostWithoutPort(req.host)) +
                          " is not allowed to reach the control plane; add it to TAMSEL_ALLOWED_HOSTS"));
    ex->Finish();
    return;
  }
  // Handled before the WorldStep below, since a stream can stay open for long and must not hold
  // the world lock.
  if (path == "/_tamsel/events") {
    countControl(req.method, path);
    serveEvents(ex);
    return;
  }
  if (StartsWith(path, "/_tamsel/ui")) {
    countControl(req.method, path);
    serveUI(ex);
    return;
  }
  {
    // The inner block ends the world step before Finish, so completing the exchange does not keep
    // the lock.
    std::string actor = req.headers.Get("X-Tamsel-Actor");
    WorldStep step(mu_, &store_, std::move(actor));
    controlPlaneLocked(req, ex->response);
  }
  ex->Finish();
}

void Server::serveDirect(const ExchangePtr& ex) {
  // Taken before the WorldStep, so the recorded duration includes time spent waiting for the world
  // lock.
  const auto start = std::chrono::steady_clock::now();
  Request& req = ex->request;
  {
    WorldStep world(mu_, &store_, ActorFor(req.headers));
    StatusRecorder rec(ex->response);

    Resolution res = router_.Resolve(req.method, req.path);
    if (!res.found) {
      writeNoRoute(rec, req);
    } else if (!runRouteLocked(req, res, rec)) {
      // Whatever the failed handler wrote is dropped for an empty 500.
      ex->response = BufferedResponse();
      // rec refers to ex->response itself, so it now writes into the fresh buffer. This call also
      // replaces the status the handler had set: one that sent 200 and then failed is recorded as
      // 500.
      rec.WriteHeader(500);
    }

    // Still inside the step, so the event is appended before another step can begin.
    // runRouteLocked may have moved the headers and body away, but the method and path read here
    // are intact. A handler that wrote nothing is recorded as 200.
    recordRequest(req, res, rec.status() == 0 ? 200 : rec.status(), start, FormatRFC3339Nano(regs_.Now()));
  }
  ex->Finish();
}

void Server::recordRequest(const Request& req, const Resolution& res, int status,
                           std::chrono::steady_clock::time_point start, std::string at) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  json::object data;
  data["method"] = req.method;
  data["path"] = req.path;
  data["template"] = res.found ? res.templ : std::string();
  data["status"] = status;
  // The cast truncates, so 1.9 ms is recorded as 1 and anything under a millisecond as 0.
  data["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  activity_.Append("request", std::move(at), std::move(data));
  counters_.countRoute(req.method, res.found ? res.templ : std::string());
}

// Returns false when a fault was noted, leaving the caller to replace the reply. The step state
// and context are declared outside the try block because the hooks still need them after a handler
// has thrown.
bool Server::runRouteLocked(Request& req, Resolution& res, ResponseWriter& w) {
  StepState step;
  Ctx c = stepCtxLocked(step);
  bool ran = false;
  std::string fault;
  try {
    c.Method = req.method;
    c.PathParams = std::move(res.params);
    c.Query = ParseQuery(req.rawQuery);
    c.credential = extractCredential(req.headers, c.Query, req.body, auth_);
    c.origin = requestOrigin(req);
    RouteBody route = routeBody(res.method, res.templ);
    if (res.methodChanged) {
      // The credential above was read from the request as it arrived; the
      // handler sees its arguments where its own method carries them.
      AliasArgs moved = aliasArguments(req, req.body, route.accepted);
      // Done before the moves below, so the context receives the rearranged query, headers and
      // body rather than those that arrived.
      c.Query = std::move(moved.query);
      req.headers = std::move(moved.headers);
      req.body = std::move(moved.body);
    }
    // The request is not read again after the handler: its parts move.
    c.Headers = std::move(req.headers);
    c.rawBody = std::move(req.body);
    // The route's own accepted encodings stand in for the twin's defaults.
    c.bodyAccepted = std::move(route.accepted);
    c.formStyle = route.formStyle;
    // With preserveURLs_ set, the list stays empty in the context.
    if (!preserveURLs_) c.serviceHosts = serviceHosts_;
    c.w = &w;
    // When this returns true the reply is already written: the handler is skipped, ran stays false
    // so no hooks run, and the request still counts as handled.
    if (!answersMissingCredential(w, res.method + " " + res.templ, *c.credential)) {
      ran = true;
      (*res.handler)(c);
    }
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  // The step's hooks run however the handler ended.
  if (ran) {
    try {
      c.EndStep();
    } catch (const std::exception& e) {
      // The first fault is kept: if the handler and then a hook throw, the log names the
      // handler's.
      if (fault.empty()) fault = e.what();
    } catch (...) {
      if (fault.empty()) fault = "unknown fault";
    }
  }
  if (fault.empty()) return true;
  Log("tamsel: " + res.method + " " + res.templ + ": handler failed: " + Quote(fault));
  return false;
}

void Server::writeNoRoute(ResponseWriter& w, const Request& req) const {
  // A configured no-route reply takes precedence and chooses both status and body; the plain 404
  // is only the fallback.
  if (noRoute_) {
    auto [status, value] = noRoute_(req.method, req.path);
    writeJSON(w, status, value);
    return;
  }
  writeJSON(w, 404, MessageBody(NoRouteMessage(req)));
}

// Fills mounts_ in the order of the specs, which is also the order serveHTTP tries them. Control
// mounts are wrapped so that each request is counted under "control:" plus the prefix before the
// handler sees it; other mounts are stored as built.
void Server::attachMounts(const std::vector<MountSpec>& specs) {
  bool replayClaimed = false;
  for (const auto& spec : specs) {
    HttpHandler handler = spec.Build ? spec.Build(*this) : HttpHandler();
    if (!spec.Control) {
      mounts_.push_back(Mount{spec.Prefix, std::move(handler)});
      continue;
    }
    if (spec.Prefix == kReplayPrefix) replayClaimed = true;
    const std::string part = "control:" + spec.Prefix;
    mounts_.push_back(Mount{spec.Prefix, [this, part, handler](const ExchangePtr& ex) {
                              counters_.countRoute(ex->request.method, part);
                              if (handler) handler(ex);
                            }});
  }
  if (replayClaimed) return;
  // Added last, when no control mount claimed the replay prefix. Paths under it then get a JSON
  // 404 here instead of falling through to the imitated API's routes.
  mounts_.push_back(Mount{std::string(kReplayPrefix), [this](const ExchangePtr& ex) {
                            const Request& req = ex->request;
                            counters_.countRoute(req.method, "control:/_replay/");
                            std::string body;
                            JSONWriteOptions opts;
                            opts.escapeHTML = true;
                            // An object of one text always encodes.
                            (void)AppendJSON(body, MessageBody(NoRouteMessage(req)), opts);
                            body += '\n';
                            ex->response.Header().Set("Content-Type", "application/json");
                            ex->response.WriteHeader(404);
                            ex->response.Write(body);
                            ex->Finish();
                          }});
}

// Fills in only what comes from the server; the request's own fields stay empty for runRouteLocked
// to set. The context points at the server's stores and at the caller's state, so it must not
// outlive either, and is for use under the world lock.
Ctx Server::stepCtxLocked(StepState& state) {
  Ctx c;
  c.Store = &store_;
  c.Regs = &regs_;
  c.Egress = &egress_;
  c.bodyPolicy = bodyPolicy_;
  c.bodyAccepted = bodyAccepted_;
  c.bodyCTSelects = bodyCTSelects_;
  c.actorKeyHeader = actorKeyHeader_;
  c.identityFamily = identityFamily_;
  c.identityField = identityField_;
  c.auth = auth_;
  c.step = &state;
  return c;
}

// Runs a step that no request started: the context has no response writer and no credential. Hooks
// finish before the operation is reported under its name, all within one world step. An exception
// from the step or a hook goes to the caller and skips that report.
void Server::RunStep(std::string_view name, const std::function<void(Ctx&)>& step) {
  WorldStep world(mu_, &store_, kDefaultActor);
  StepState state;
  Ctx c = stepCtxLocked(state);
  step(c);
  c.EndStep();
  control(name, nullptr);
}

// The browser view is not part of this build.
void Server::serveUI(const ExchangePtr& ex) {
  writeJSON(ex->response, 404, MessageBody("no browser view in this build"));
  ex->Finish();
}

}  // namespace tamsel
