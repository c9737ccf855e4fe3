/*
 * Decodes a JSON request body into an optional on/off switch and an optional network profile, then
 * applies them to the server's shaper. Decoding descends from body to profile to shape to delay or
 * reject, and each level extends a path text so that an error names the exact member. A Status
 * without a value means success, so "if (auto err = ...)" enters its block on failure. The whole
 * body is decoded before anything is installed, so a malformed one leaves the server's settings as
 * they were.
 */
#include "runtime/netshape.hpp"

#include "runtime/json_writer.hpp"
#include "runtime/server.hpp"
#include "runtime/text.hpp"

namespace tamsel {

namespace {

// The three stored number kinds share one name, so messages speak of JSON types and not of how the
// reader kept the number.
std::string KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

Error WrongType(const std::string& where, const json::value& v, std::string_view want) {
  return Error(where + " must be " + std::string(want) + ", not " + KindName(v));
}

// The member of that name: an exact match, else the first whose name matches
// without regard to case.
const json::value* Member(const json::object& o, std::string_view name) {
  // The exact match goes first, so {"Rate": 1, "rate": 2} gives 2 for "rate" whatever the order.
  if (const json::value* v = o.if_contains(name)) return v;
  for (const auto& kv : o) {
    // Just the document's name is lowered, so the name passed in must be lower case already or
    // this loop cannot match it.
    if (ToLowerASCII(kv.key()) == name) return &kv.value();
  }
  return nullptr;
}

// Each decoder below leaves its output as it is for an absent or null
// member, as it does for a member it does not know.

Status DecodeDouble(const json::object& o, std::string_view name, const std::string& where, double& out) {
  const json::value* v = Member(o, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::optional<double> d = NumberAsDouble(*v);
  if (!d) return WrongType(where + "." + std::string(name), *v, "a number");
  out = *d;
  return std::nullopt;
}

Status DecodeText(const json::object& o, std::string_view name, const std::string& where, std::string& out) {
  const json::value* v = Member(o, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return WrongType(where + "." + std::string(name), *v, "a string");
  out = std::string(v->get_string());
  return std::nullopt;
}

Status DecodeDelay(const json::value& v, const std::string& where, std::optional<DelaySpec>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return WrongType(where, v, "an object");
  const json::object& o = v.get_object();
  // Filled locally and moved out at the end, so an error leaves out untouched. An empty object
  // still sets out, to a DelaySpec with its defaults, whereas null leaves it unset.
  DelaySpec d;
  if (auto err = DecodeDouble(o, "base_ms", where, d.BaseMs)) return err;
  if (auto err = DecodeDouble(o, "jitter_ms", where, d.JitterMs)) return err;
  if (auto err = DecodeDouble(o, "correlation", where, d.Correlation)) return err;
  if (const json::value* q = Member(o, "quantiles_ms"); q != nullptr && !q->is_null()) {
    if (!q->is_object()) return WrongType(where + ".quantiles_ms", *q, "an object");
    for (const auto& kv : q->get_object()) {
      // Quantile names are kept as written. Unlike base_ms and its neighbours, a null here is an
      // error, because NumberAsDouble has no value for it.
      std::optional<double> ms = NumberAsDouble(kv.value());
      if (!ms) return WrongType(where + ".quantiles_ms." + std::string(kv.key()), kv.value(), "a number");
      d.QuantilesMs[std::string(kv.key())] = *ms;
    }
  }
  out = std::move(d);
  return std::nullopt;
}

Status DecodeReject(const json::value& v, const std::string& where, std::optional<RejectSpec>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return WrongType(where, v, "an object");
  const json::object& o = v.get_object();
  RejectSpec r;
  if (auto err = DecodeDouble(o, "rate", where, r.Rate)) return err;
  if (const json::value* s = Member(o, "status"); s != nullptr && !s->is_null()) {
    // The test is on the stored kind: 503 passes, while 503.0 arrives as a double and is refused,
    // with no rounding.
    if (!s->is_int64()) return WrongType(where + ".status", *s, "an integer");
    r.Status = s->get_int64();
  }
  if (const json::value* b = Member(o, "body")) {
    // Kept as JSON text; a null body is the text null, as written.
    JSONWriteOptions opts;
    // Stored order keeps the body's members as the document has them. The text is still written
    // anew from the decoded value, so white space goes and 1.50 becomes 1.5.
    opts.sortKeys = false;
    if (auto err = AppendJSON(r.Body, *b, opts)) return err->Wrap(where + ".body");
  }
  if (auto err = DecodeText(o, "body_text", where, r.BodyText)) return err;
  if (auto err = DecodeText(o, "content_type", where, r.ContentType)) return err;
  out = std::move(r);
  return std::nullopt;
}

Status DecodeShape(const json::value& v, const std::string& where, std::optional<EndpointShape>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return WrongType(where, v, "an object");
  const json::object& o = v.get_object();
  EndpointShape shape;
  // No null test is needed for these three members: the decoders they call accept null and leave
  // the field unset.
  if (const json::value* m = Member(o, "in")) {
    if (auto err = DecodeDelay(*m, where + ".in", shape.In)) return err;
  }
  if (const json::value* m = Member(o, "out")) {
    if (auto err = DecodeDelay(*m, where + ".out", shape.Out)) return err;
  }
  if (const json::value* m = Member(o, "reject")) {
    if (auto err = DecodeReject(*m, where + ".reject", shape.Reject)) return err;
  }
  out = std::move(shape);
  return std::nullopt;
}

// The decoders report through an optional error, so each failure is unwrapped with *err to become
// the error side of the Result.
Result<NetworkProfile> DecodeProfile(const json::object& o) {
  const std::string where = "profile";
  NetworkProfile p;
  if (auto err = DecodeText(o, "id", where, p.ID)) return *err;
  if (const json::value* m = Member(o, "enabled_by_default"); m != nullptr && !m->is_null()) {
    if (!m->is_bool()) return WrongType(where + ".enabled_by_default", *m, "a boolean");
    p.EnabledByDefault = m->get_bool();
  }
  if (const json::value* m = Member(o, "default")) {
    if (auto err = DecodeShape(*m, where + ".default", p.Default)) return *err;
  }
  if (const json::value* m = Member(o, "endpoints"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return WrongType(where + ".endpoints", *m, "an object");
    std::map<std::string, EndpointShape> endpoints;
    for (const auto& kv : m->get_object()) {
      const std::string key(kv.key());
      // Declared inside the loop, so that a null entry falls back to the empty shape and not to
      // the previous endpoint's.
      std::optional<EndpointShape> shape;
      if (auto err = DecodeShape(kv.value(), where + ".endpoints[" + Quote(key) + "]", shape)) return *err;
      // A null entry stands for an endpoint with no delay and no reject.
      endpoints[key] = shape.value_or(EndpointShape{});
    }
    p.Endpoints = std::move(endpoints);
  }
  if (const json::value* m = Member(o, "effects"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return WrongType(where + ".effects", *m, "an object");
    for (const auto& kv : m->get_object()) {
      const std::string name(kv.key());
      // Fresh for each effect for the same reason; a null effect is stored as a default DelaySpec
      // under its name, not left out.
      std::optional<DelaySpec> delay;
      if (auto err = DecodeDelay(kv.value(), where + ".effects." + name, delay)) return *err;
      p.Effects[name] = delay.value_or(DelaySpec{});
    }
  }
  return p;
}

}  // namespace

Status NetworkProfile::validate() const {
  // The checks of the profile's values (ranges, quantile names, reject
  // statuses and bodies) belong here; until they are built every profile
  // that decodes is accepted.
  return std::nullopt;
}

// A null document gives a body with neither field set, just as {} does, and so does {"enabled":
// null}. Unknown members are ignored. Whether an empty body is acceptable is left to the caller.
Result<NetworkBody> DecodeNetworkBody(std::string_view body) {
  Result<json::value> doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  NetworkBody out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return WrongType("the body", *doc, "an object");
  const json::object& o = doc->get_object();
  if (const json::value* m = Member(o, "enabled"); m != nullptr && !m->is_null()) {
    if (!m->is_bool()) return WrongType("enabled", *m, "a boolean");
    out.enabled = m->get_bool();
  }
  if (const json::value* m = Member(o, "profile"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return WrongType("profile", *m, "an object");
    Result<NetworkProfile> profile = DecodeProfile(m->get_object());
    if (!profile.ok()) return profile.error();
    // Shared as const, so holders of the pointer can read the profile while a later install puts
    // another in its place.
    out.profile = std::make_shared<const NetworkProfile>(std::move(profile).value());
  }
  return out;
}

// Replaces the profile and the name of its source together; whether shaping is enabled is not
// changed here, so installing alone does not switch it.
void NetShaper::install(std::shared_ptr<const NetworkProfile> profile, std::string source) {
  // The digest of the installed profile is not built yet; it stays empty.
  profile_.store(std::move(profile));
  ar_.clear();
  source_ = std::move(source);
  digest_.clear();
}

Status Server::setNetworkJSON(std::string_view body, std::string_view source) {
  Result<NetworkBody> decoded = DecodeNetworkBody(body);
  if (!decoded.ok()) return Error("body must be {enabled?: bool, profile?: {...}} — " + decoded.error().message());
  // Tests whether the switch is present, not its value: {"enabled": false} passes, while {} and
  // null are refused.
  if (!decoded->enabled && !decoded->profile) return Error("network body must set enabled and/or profile");
  if (decoded->profile) {
    if (auto err = decoded->profile->validate()) return err;
    // Installing comes before the switch is handled, so one body with "enabled": true and a
    // profile works on a server that had none. The source is copied, as a view may not outlive the
    // call.
    net_.install(decoded->profile, std::string(source));
  }
  if (decoded->enabled) {
    // A body that carries a profile has installed it above, so only a bare
    // switch can find none.
    if (*decoded->enabled && !net_.profile()) return Error("cannot enable shaping: no network profile installed");
    net_.setEnabled(*decoded->enabled);
  }
  // A change made by anyone but the scenario machinery is the user's own:
  // the next reset keeps it instead of restoring what preceded a scenario.
  if (source != "scenario") preScenarioNet_.reset();
  // Failures return earlier, so a refused body also leaves preScenarioNet_ as it was.
  return std::nullopt;
}

}  // namespace tamsel
