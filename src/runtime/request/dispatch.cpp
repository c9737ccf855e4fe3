/*
 * Takes an HTTP exchange from the ingress gate to its reply. ServeHTTP picks one path: control
 * plane, mount, shaped or direct serving. Direct serving resolves the route and runs the handler
 * inside one WorldStep, while the reply collects in the exchange's buffered response, so a failed
 * handler or an unwritable head can still be swapped for an empty 500 before Finish. The request
 * is recorded after that swap, so the logged status is the final one. attachMounts fills the list
 * ServeHTTP searches, and RunStep runs model code in a step with no exchange at all.
 */
#include "runtime/request/dispatch.hpp"

#include <openssl/evp.h>

#include <chrono>

#include "runtime/base/log.hpp"
#include "runtime/base/request_counters.hpp"
#include "runtime/base/text.hpp"
#include "runtime/control/control_plane.hpp"
#include "runtime/http/reply_head.hpp"
#include "runtime/json/json_writer.hpp"
#include "runtime/network/netshape.hpp"
#include "runtime/request/alias_args.hpp"
#include "runtime/request/body.hpp"
#include "runtime/request/query.hpp"
#include "runtime/request/reply.hpp"
#include "runtime/twin_settings.hpp"
#include "runtime/world/activity_log.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kControlPrefix = "/_tamsel/";
constexpr std::string_view kGatewayTokenHeader = "X-Tamsel-Gateway-Token";
constexpr std::string_view kReplayPrefix = "/_replay/";

// Remembers the status a reply was given while passing every write on.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& w) : w_(w) {}

  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // A later code replaces an earlier one; serveDirect relies on this when it answers 500 after a
    // handler that had already set a status.
    status_ = code;
    w_.WriteHeader(code);
  }
  void Write(std::string_view bytes) override {
    // A body written before any WriteHeader counts as 200; a status already recorded stays.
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

std::string NoRouteMessage(const Request& req) {
  return "No route in twin for " + req.method + " " + req.path;
}

}  // namespace

void Dispatcher::ServeHTTP(const ExchangePtr& ex) {
  Request& req = ex->request;
  // The gate comes first, so the control plane and the mounts sit behind it too. When admit
  // returns false it has already written the 403, and only Finish is left to do.
  if (!admit(req, ex->response)) {
    ex->Finish();
    return;
  }
  const std::string& path = req.path;
  if (StartsWith(path, kControlPrefix)) {
    p_.control.serve(ex);
    return;
  }
  // The first matching prefix wins, in the order attachMounts pushed them, and that handler takes
  // over the whole exchange, Finish included.
  for (const auto& mount : mounts_) {
    if (StartsWith(path, mount.prefix)) {
      mount.handler(ex);
      return;
    }
  }
  // Read without the world lock; a request handed to shaped serving is
  // served shaped to its end, even when shaping is switched off meanwhile.
  if (p_.net.enabled()) {
    serveShaped(ex);
    return;
  }
  serveDirect(ex);
}

bool Dispatcher::admit(Request& req, ResponseWriter& w) const {
  const IngressGate& ingress = p_.settings.ingress;
  if (!ingress.enabled) return true;
  const auto* values = req.headers.Values(kGatewayTokenHeader);
  // Exactly one token header is accepted: a missing one, or two with the same value, gets the same
  // 403 as a wrong token.
  if (values == nullptr || values->size() != 1) {
    WritePlainError(w, 403, "Forbidden");
    return false;
  }
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  const std::string& token = values->front();
  EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr);
  // Constant time: every byte pair is looked at, whatever differs first.
  unsigned char diff = 0;
  // Differences gather by OR: 0x0f against 0x0d leaves 0x02 in diff, and no later equal pair can
  // clear it, so diff is zero only when all 32 bytes match.
  for (size_t i = 0; i < digest.size(); ++i) diff |= digest[i] ^ ingress.digest[i];
  if (diff != 0) {
    WritePlainError(w, 403, "Forbidden");
    return false;
  }
  // The request is the server's own copy; later steps, the model's handler
  // included, never see the token.
  req.headers.Del(kGatewayTokenHeader);
  return true;
}

void Dispatcher::serveDirect(const ExchangePtr& ex) {
  const auto start = std::chrono::steady_clock::now();
  Request& req = ex->request;
  {
    // This block bounds the world step: routing, the handler and the record happen inside it, and
    // Finish runs after it has closed.
    World& w = p_.world;
    WorldStep step(w, actorFromHeaders(req.headers, p_.settings.actorKeyHeader));
    StatusRecorder rec(ex->response);

    Resolution res = p_.router.Resolve(req.method, req.path);
    if (!res.found) {
      writeNoRoute(rec, req);
    } else if (!runRoute(w, req, res, rec)) {
      // Whatever the failed handler wrote is dropped for an empty 500.
      ex->response = BufferedResponse();
      // rec refers to the ex->response object itself, so it stays valid across the assignment
      // above, and writing through it sets the recorded status as well.
      rec.WriteHeader(500);
    }

    int status = rec.status() == 0 ? 200 : rec.status();
    // The replacement head is written straight to the response, past rec, so the status to record
    // is corrected here by hand.
    if (!keepWritableHead(req, res, ex->response)) status = 500;
    recordRequest(req, res, status, start, FormatRFC3339Nano(w.regs.Now()));
  }
  ex->Finish();
}

bool Dispatcher::keepWritableHead(const Request& req, const Resolution& res, BufferedResponse& out) {
  const Status bad = CheckReplyFields(out);
  if (bad.ok()) return true;
  const std::string where = res.found ? res.method + " " + res.templ : req.method + " " + Quote(req.path);
  Log("tamsel: " + where + ": " + bad.message() + "; answered 500");
  out = BufferedResponse();
  out.WriteHeader(500);
  return false;
}

void Dispatcher::recordRequest(const Request& req, const Resolution& res, int status,
                               std::chrono::steady_clock::time_point start, std::string at) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  json::object data;
  data["method"] = req.method;
  data["path"] = req.path;
  data["template"] = res.found ? res.templ : std::string();
  data["status"] = status;
  // The cast truncates: 1.9 ms is recorded as 1, and anything under a millisecond as 0.
  data["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  p_.activity.Append("request", std::move(at), std::move(data));
  // Counted under the method the client sent, which can differ from res.method, and under an empty
  // template when no route was found.
  p_.counters.countRoute(req.method, res.found ? res.templ : std::string());
}

bool Dispatcher::runRoute(World& w, Request& req, Resolution& res, ResponseWriter& rw) {
  const TwinSettings& settings = p_.settings;
  // Declared before the context and outside the try block, because the context works on this state
  // until EndStep has run below.
  StepState step;
  Ctx c = StepContext(w, settings, p_.egress, step);
  bool ran = false;
  std::string fault;
  try {
    c.Method = req.method;
    // Only the parameters leave res; its method, template and handler are still read below, and
    // the template again by recordRequest.
    c.PathParams = std::move(res.params);
    c.Query = ParseQuery(req.rawQuery);
    // Needs the parsed query, and the headers and body still in req, so it must stay ahead of the
    // moves below.
    c.credential = extractCredential(req.headers, c.Query, req.body, settings.auth);
    c.origin = requestOrigin(req);
    // Looked up before the alias step, which needs the accepted encodings to read the arguments;
    // they move into the context only afterwards.
    RouteBody route = RouteBodyFor(settings.routeEnc, settings.bodyAccepted, res.method, res.templ);
    if (res.methodChanged) {
      // The credential above was read from the request as it arrived; the
      // handler sees its arguments where its own method carries them.
      AliasArgs moved = aliasArguments(req, req.body, route.accepted);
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
    // With preserveURLs the host list stays empty, and ServiceRewriter::Make then returns nothing,
    // so links go out unchanged.
    if (!settings.preserveURLs) c.serviceHosts = settings.serviceHosts;
    c.w = &rw;
    // ran is set just before the handler starts, so EndStep is skipped when the missing-credential
    // reply was sent or building the context threw.
    if (!answersMissingCredential(rw, res.method + " " + res.templ, *c.credential)) {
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
      // The handler's fault is kept over one from a hook, so the log names what failed first.
      if (fault.empty()) fault = e.what();
    } catch (...) {
      if (fault.empty()) fault = "unknown fault";
    }
  }
  if (fault.empty()) return true;
  Log("tamsel: " + res.method + " " + res.templ + ": handler failed: " + Quote(fault));
  return false;
}

bool Dispatcher::answersMissingCredential(ResponseWriter& rw, std::string_view routeKey,
                                          const Credential& cred) const {
  const TwinSettings& settings = p_.settings;
  // The key is method, space and template, as runRoute joins them, for example "GET /items/{id}";
  // credRequired must hold the same form.
  if (!settings.missingCred || settings.credRequired.find(routeKey) == settings.credRequired.end()) return false;
  // Only absence is answered here. A presented credential, right or wrong, goes on to the handler.
  if (SchemeOf(settings.auth) == "none" || cred.presented) return false;
  writeJSON(rw, settings.missingCred->Status, settings.missingCred->Body);
  return true;
}

void Dispatcher::writeNoRoute(ResponseWriter& rw, const Request& req) const {
  if (p_.settings.noRoute) {
    auto [status, value] = p_.settings.noRoute(req.method, req.path);
    writeJSON(rw, status, value);
    return;
  }
  writeJSON(rw, 404, MessageBody(NoRouteMessage(req)));
}

void Dispatcher::attachMounts(const std::vector<MountSpec>& specs, Server& server) {
  bool replayClaimed = false;
  RequestCounters& counters = p_.counters;
  for (const auto& spec : specs) {
    // Build runs once, here at assembly, not per request.
    HttpHandler handler = spec.Build ? spec.Build(server) : HttpHandler();
    if (!spec.Control) {
      mounts_.push_back(Mount{spec.Prefix, std::move(handler)});
      continue;
    }
    if (spec.Prefix == kReplayPrefix) replayClaimed = true;
    const std::string part = "control:" + spec.Prefix;
    // The handler and the label are captured by copy because the specs need not outlive this call;
    // the counters are held by reference and outlive the dispatcher.
    mounts_.push_back(Mount{spec.Prefix, [&counters, part, handler](const ExchangePtr& ex) {
                              counters.countRoute(ex->request.method, part);
                              if (handler) handler(ex);
                            }});
  }
  if (replayClaimed) return;
  // Pushed last, so a model mount that matches the same path is found before this refusal.
  mounts_.push_back(Mount{std::string(kReplayPrefix), [&counters](const ExchangePtr& ex) {
                            const Request& req = ex->request;
                            counters.countRoute(req.method, "control:/_replay/");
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

void Dispatcher::RunStep(std::string_view name, const std::function<void(Ctx&)>& step, bool aside) {
  World& w = p_.world;
  // The step is held to the end of the function, so the hooks and the control record belong to it
  // too. Unlike runRoute, nothing is caught here: a throw from the step goes to the caller, and no
  // record is made.
  WorldStep held(w, kDefaultActor);
  StepState state;
  Ctx c = StepContext(w, p_.settings, p_.egress, state);
  step(c);
  c.EndStep();
  RecordControl(w, p_.activity, name, nullptr, aside);
}

}  // namespace tamsel
