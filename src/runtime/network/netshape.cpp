#include "runtime/network/netshape.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "runtime/base/random.hpp"
#include "runtime/base/text.hpp"
#include "runtime/json/json_writer.hpp"

namespace tamsel {

namespace {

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
  if (const json::value* v = o.if_contains(name)) return v;
  for (const auto& kv : o) {
    if (ToLowerASCII(kv.key()) == name) return &kv.value();
  }
  return nullptr;
}

// The members a profile's table has, in the order its messages list them.
using MemberNames = std::span<const std::string_view>;
constexpr std::string_view kProfileMembers[] = {"id", "enabled_by_default", "default", "endpoints", "effects"};
constexpr std::string_view kShapeMembers[] = {"in", "out", "reject"};
constexpr std::string_view kDelayMembers[] = {"base_ms", "jitter_ms", "correlation", "quantiles_ms"};
constexpr std::string_view kRejectMembers[] = {"rate", "status", "body", "body_text", "content_type"};

// A member that is none of the table's (names matched as Member matches
// them) is a typo that would otherwise be decoded as nothing: refused, named
// with where it stands.
Status KnownMembers(const json::object& o, const std::string& where, MemberNames names) {
  for (const auto& kv : o) {
    const std::string lower = ToLowerASCII(kv.key());
    if (std::find(names.begin(), names.end(), lower) != names.end()) continue;
    std::string want;
    for (std::string_view name : names) {
      if (!want.empty()) want += ", ";
      want += name;
    }
    return Error(where + ": unknown member " + Quote(kv.key()) + " (want " + want + ")");
  }
  return Status::Ok();
}

// Each decoder below leaves its output as it is for an absent or null
// member; one its table does not have is refused before any is decoded.

Status DecodeDouble(const json::object& o, std::string_view name, const std::string& where, double& out) {
  const json::value* v = Member(o, name);
  if (v == nullptr || v->is_null()) return Status::Ok();
  std::optional<double> d = NumberAsDouble(*v);
  if (!d) return WrongType(where + "." + std::string(name), *v, "a number");
  out = *d;
  return Status::Ok();
}

Status DecodeText(const json::object& o, std::string_view name, const std::string& where, std::string& out) {
  const json::value* v = Member(o, name);
  if (v == nullptr || v->is_null()) return Status::Ok();
  if (!v->is_string()) return WrongType(where + "." + std::string(name), *v, "a string");
  out = std::string(v->get_string());
  return Status::Ok();
}

Status DecodeDelay(const json::value& v, const std::string& where, std::optional<DelaySpec>& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return WrongType(where, v, "an object");
  const json::object& o = v.get_object();
  if (auto err = KnownMembers(o, where, kDelayMembers); !err.ok()) return err;
  DelaySpec d;
  if (auto err = DecodeDouble(o, "base_ms", where, d.BaseMs); !err.ok()) return err;
  if (auto err = DecodeDouble(o, "jitter_ms", where, d.JitterMs); !err.ok()) return err;
  if (auto err = DecodeDouble(o, "correlation", where, d.Correlation); !err.ok()) return err;
  if (const json::value* q = Member(o, "quantiles_ms"); q != nullptr && !q->is_null()) {
    if (!q->is_object()) return WrongType(where + ".quantiles_ms", *q, "an object");
    for (const auto& kv : q->get_object()) {
      std::optional<double> ms = NumberAsDouble(kv.value());
      if (!ms) return WrongType(where + ".quantiles_ms." + std::string(kv.key()), kv.value(), "a number");
      d.QuantilesMs[std::string(kv.key())] = *ms;
    }
  }
  out = std::move(d);
  return Status::Ok();
}

Status DecodeReject(const json::value& v, const std::string& where, std::optional<RejectSpec>& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return WrongType(where, v, "an object");
  const json::object& o = v.get_object();
  if (auto err = KnownMembers(o, where, kRejectMembers); !err.ok()) return err;
  RejectSpec r;
  if (auto err = DecodeDouble(o, "rate", where, r.Rate); !err.ok()) return err;
  if (const json::value* s = Member(o, "status"); s != nullptr && !s->is_null()) {
    if (!s->is_int64()) return WrongType(where + ".status", *s, "an integer");
    r.Status = s->get_int64();
  }
  if (const json::value* b = Member(o, "body")) {
    // Kept as JSON text; a null body is the text null, as written.
    JSONWriteOptions opts;
    opts.sortKeys = false;
    if (auto err = AppendJSON(r.Body, *b, opts); !err.ok()) return err.error().Wrap(where + ".body");
  }
  if (auto err = DecodeText(o, "body_text", where, r.BodyText); !err.ok()) return err;
  if (auto err = DecodeText(o, "content_type", where, r.ContentType); !err.ok()) return err;
  out = std::move(r);
  return Status::Ok();
}

Status DecodeShape(const json::value& v, const std::string& where, std::optional<EndpointShape>& out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return WrongType(where, v, "an object");
  const json::object& o = v.get_object();
  if (auto err = KnownMembers(o, where, kShapeMembers); !err.ok()) return err;
  EndpointShape shape;
  if (const json::value* m = Member(o, "in")) {
    if (auto err = DecodeDelay(*m, where + ".in", shape.In); !err.ok()) return err;
  }
  if (const json::value* m = Member(o, "out")) {
    if (auto err = DecodeDelay(*m, where + ".out", shape.Out); !err.ok()) return err;
  }
  if (const json::value* m = Member(o, "reject")) {
    if (auto err = DecodeReject(*m, where + ".reject", shape.Reject); !err.ok()) return err;
  }
  out = std::move(shape);
  return Status::Ok();
}

Result<NetworkProfile> DecodeProfile(const json::object& o) {
  const std::string where = "profile";
  if (auto err = KnownMembers(o, where, kProfileMembers); !err.ok()) return err.error();
  NetworkProfile p;
  if (auto err = DecodeText(o, "id", where, p.ID); !err.ok()) return err.error();
  if (const json::value* m = Member(o, "enabled_by_default"); m != nullptr && !m->is_null()) {
    if (!m->is_bool()) return WrongType(where + ".enabled_by_default", *m, "a boolean");
    p.EnabledByDefault = m->get_bool();
  }
  if (const json::value* m = Member(o, "default")) {
    if (auto err = DecodeShape(*m, where + ".default", p.Default); !err.ok()) return err.error();
  }
  if (const json::value* m = Member(o, "endpoints"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return WrongType(where + ".endpoints", *m, "an object");
    std::map<std::string, EndpointShape, std::less<>> endpoints;
    for (const auto& kv : m->get_object()) {
      const std::string key(kv.key());
      std::optional<EndpointShape> shape;
      if (auto err = DecodeShape(kv.value(), where + ".endpoints[" + Quote(key) + "]", shape); !err.ok()) {
        return err.error();
      }
      // A null entry stands for an endpoint with no delay and no reject.
      endpoints[key] = shape.value_or(EndpointShape{});
    }
    p.Endpoints = std::move(endpoints);
  }
  if (const json::value* m = Member(o, "effects"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return WrongType(where + ".effects", *m, "an object");
    for (const auto& kv : m->get_object()) {
      const std::string name(kv.key());
      std::optional<DelaySpec> delay;
      if (auto err = DecodeDelay(kv.value(), where + ".effects." + name, delay); !err.ok()) return err.error();
      p.Effects[name] = delay.value_or(DelaySpec{});
    }
  }
  return p;
}

}  // namespace

namespace {

// Comparisons are written so that a value that is not a number fails none
// of them: such a value passes the checks, as it does not lie outside any
// range, and the draws treat it as no delay and no refusal.
Status CheckDelay(const std::optional<DelaySpec>& spec, const std::string& name) {
  if (!spec) return Status::Ok();
  if (spec->BaseMs < 0 || spec->JitterMs < 0) return Error(name + ": base_ms/jitter_ms must be >= 0");
  if (spec->Correlation < 0 || spec->Correlation >= 1) return Error(name + ": correlation must be in [0,1)");
  if (!spec->QuantilesMs.empty() && !spec->QuantilesMs.contains("p50")) {
    return Error(name + ": quantiles_ms requires p50");
  }
  for (const auto& [q, ms] : spec->QuantilesMs) {
    if (q != "p50" && q != "p90" && q != "p99") {
      return Error(name + ": unknown quantile " + Quote(q) + " (want p50/p90/p99)");
    }
    if (ms < 0) return Error(name + ": quantile " + q + " must be >= 0");
  }
  return Status::Ok();
}

Status CheckReject(const std::optional<RejectSpec>& spec, const std::string& name) {
  if (!spec) return Status::Ok();
  if (spec->Rate < 0 || spec->Rate > 1) return Error(name + ": rate must be in [0,1]");
  if (spec->Status < 100 || spec->Status > 599) return Error(name + ": status must be a valid HTTP status");
  if (!spec->Body.empty() && !ParseJSON(spec->Body).ok()) return Error(name + ": body must be valid JSON");
  if (!spec->Body.empty() && !spec->BodyText.empty()) return Error(name + ": body and body_text are exclusive");
  // The content type is written into the reply's head, where a CR or LF
  // would end the field and start fields, or a reply, of the profile's own.
  const bool control = std::any_of(spec->ContentType.begin(), spec->ContentType.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  if (control) return Error(name + ": content_type must hold no control characters");
  return Status::Ok();
}

Status CheckShape(const std::optional<EndpointShape>& shape, const std::string& name) {
  if (!shape) return Status::Ok();
  if (auto err = CheckDelay(shape->In, name + ".in"); !err.ok()) return err;
  if (auto err = CheckDelay(shape->Out, name + ".out"); !err.ok()) return err;
  return CheckReject(shape->Reject, name + ".reject");
}

}  // namespace

Status NetworkProfile::validate() const {
  if (Endpoints && Endpoints->contains("")) return Error("endpoints: empty key");
  if (auto err = CheckShape(Default, "default"); !err.ok()) return err;
  if (Endpoints) {
    for (const auto& [key, shape] : *Endpoints) {
      if (auto err = CheckShape(shape, key); !err.ok()) return err;
    }
  }
  for (const auto& [name, delay] : Effects) {
    if (auto err = CheckDelay(delay, "effects." + name); !err.ok()) return err;
  }
  return Status::Ok();
}

Status NetworkProfile::validateFor(const std::vector<std::string>& routeKeys) const {
  if (Endpoints && !Endpoints->contains("")) {
    for (const auto& [key, shape] : *Endpoints) {
      if (key == " " || std::find(routeKeys.begin(), routeKeys.end(), key) != routeKeys.end()) continue;
      return Error("endpoints: unknown endpoint key " + Quote(key) +
                   " (routes: " + (routeKeys.empty() ? std::string("none") : Join(routeKeys, ", ")) + ")");
    }
  }
  return validate();
}

namespace {

// The profile encoding's writers. Texts escape <, > and & so that the
// encoding (and with it the digest) does not depend on where it is shown.

void Text(std::string& out, std::string_view s) { AppendJSONString(out, s, true); }

void Number(std::string& out, double d) {
  if (!AppendJSONDouble(out, d).ok()) out += "null";
}

// Writes one JSON object member by member; member() writes the separator
// and the key and returns the text to append the value to.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  std::string& member(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    Text(out_, name);
    out_ += ':';
    return out_;
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// JSON text with the white space between tokens removed and, inside
// strings, <, >, &, U+2028 and U+2029 escaped; everything else, numbers
// included, stays as it is spelt.
void CompactJSON(std::string& out, std::string_view text) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') inString = true;
      out += c;
      continue;
    }
    switch (c) {
      case '"':
        inString = false;
        out += c;
        break;
      case '\\':
        out += c;
        if (i + 1 < text.size()) out += text[++i];
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

void EncodeDelay(std::string& out, const DelaySpec& d) {
  ObjectWriter w(out);
  if (d.BaseMs != 0) Number(w.member("base_ms"), d.BaseMs);
  if (d.JitterMs != 0) Number(w.member("jitter_ms"), d.JitterMs);
  if (d.Correlation != 0) Number(w.member("correlation"), d.Correlation);
  if (!d.QuantilesMs.empty()) {
    ObjectWriter q(w.member("quantiles_ms"));
    for (const auto& [name, ms] : d.QuantilesMs) Number(q.member(name), ms);
    q.close();
  }
  w.close();
}

void EncodeReject(std::string& out, const RejectSpec& r) {
  ObjectWriter w(out);
  Number(w.member("rate"), r.Rate);
  w.member("status") += std::to_string(r.Status);
  if (!r.Body.empty()) CompactJSON(w.member("body"), r.Body);
  if (!r.BodyText.empty()) Text(w.member("body_text"), r.BodyText);
  if (!r.ContentType.empty()) Text(w.member("content_type"), r.ContentType);
  w.close();
}

void EncodeShape(std::string& out, const EndpointShape& shape) {
  ObjectWriter w(out);
  if (shape.In) EncodeDelay(w.member("in"), *shape.In);
  if (shape.Out) EncodeDelay(w.member("out"), *shape.Out);
  if (shape.Reject) EncodeReject(w.member("reject"), *shape.Reject);
  w.close();
}

std::string Digest(std::string_view text) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), sum, &len, EVP_sha256(), nullptr);
  return "sha256:" + HexLower(std::string_view(reinterpret_cast<const char*>(sum), len));
}

}  // namespace

std::string EncodeProfileJSON(const NetworkProfile& p) {
  std::string out;
  ObjectWriter w(out);
  Text(w.member("id"), p.ID);
  if (p.EnabledByDefault) w.member("enabled_by_default") += "true";
  if (p.Default) EncodeShape(w.member("default"), *p.Default);
  std::string& endpoints = w.member("endpoints");
  if (!p.Endpoints) {
    endpoints += "null";
  } else {
    ObjectWriter e(endpoints);
    for (const auto& [key, shape] : *p.Endpoints) EncodeShape(e.member(key), shape);
    e.close();
  }
  if (!p.Effects.empty()) {
    ObjectWriter e(w.member("effects"));
    for (const auto& [name, delay] : p.Effects) EncodeDelay(e.member(name), delay);
    e.close();
  }
  w.close();
  return out;
}

double icdfMs(const std::map<std::string, double>& q, double u) {
  auto at = [&q](const char* name) -> std::optional<double> {
    auto it = q.find(name);
    return it == q.end() ? std::nullopt : std::optional<double>(it->second);
  };
  const double p50 = at("p50").value_or(0);
  const double p90 = at("p90").value_or(p50);
  const double p99 = at("p99").value_or(p90);
  double p0 = 2 * p50 - p90;
  // 2 * p50 overflows for a p50 past half the largest double: the same
  // point, reached without doubling. Past the largest double itself (a p90
  // far below such a p50) it stays infinite, the whole segment with it.
  if (std::isinf(p0)) p0 = p50 - (p90 - p50);
  if (p0 < 0) p0 = 0;
  if (u <= 0.5) return std::isinf(p0) ? p0 : p0 + 2 * u * (p50 - p0);
  if (u <= 0.9) return p50 + (u - 0.5) / 0.4 * (p90 - p50);
  if (u >= 0.99) return p99;
  return p90 + (u - 0.9) / 0.09 * (p99 - p90);
}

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
    out.profile = std::make_shared<const NetworkProfile>(std::move(profile).value());
  }
  return out;
}

void NetShaper::addRouteKey(std::string_view method, std::string_view templ) {
  std::string key = ToUpperASCII(method) + " " + std::string(templ);
  // A key splits at its first space: the method holds none.
  auto order = [](std::string_view a, std::string_view b) {
    const size_t as = a.find(' ');
    const size_t bs = b.find(' ');
    if (a.substr(as + 1) != b.substr(bs + 1)) return a.substr(as + 1) < b.substr(bs + 1);
    return a.substr(0, as) < b.substr(0, bs);
  };
  auto at = std::lower_bound(routeKeys_.begin(), routeKeys_.end(), key, order);
  if (at != routeKeys_.end() && *at == key) return;
  routeKeys_.insert(at, std::move(key));
}

void NetShaper::install(std::shared_ptr<const NetworkProfile> profile, std::string source) {
  digest_ = profile ? Digest(EncodeProfileJSON(*profile)) : std::string();
  profile_.store(std::move(profile));
  // Every correlation restarts from 0 with the new profile.
  ar_.clear();
  source_ = std::move(source);
}

namespace {

// Milliseconds as a delay: none for a value that is not above 0 (a value
// that is not a number included), at most kMaxShapedDelay, truncated to
// whole nanoseconds.
std::chrono::nanoseconds DelayFromMs(double ms) {
  constexpr double kMaxMs = std::chrono::duration<double, std::milli>(kMaxShapedDelay).count();
  if (!(ms > 0)) return std::chrono::nanoseconds(0);
  if (ms > kMaxMs) ms = kMaxMs;
  return std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
}

}  // namespace

std::chrono::nanoseconds NetShaper::sample(const DelaySpec* spec, std::string_view stateKey, Random& rng) {
  if (spec == nullptr) return std::chrono::nanoseconds(0);
  // Smooths a draw with the previous one of the same state: the fraction c
  // of the previous value carries over, and the result is the next previous.
  auto correlate = [this, spec, stateKey](double v) {
    const double c = spec->Correlation;
    if (!(c > 0)) return v;
    auto it = ar_.find(stateKey);
    if (it == ar_.end()) it = ar_.emplace(std::string(stateKey), 0.0).first;
    v = v * (1 - c) + it->second * c;
    it->second = v;
    return v;
  };
  if (!spec->QuantilesMs.empty()) {
    const double u = correlate(rng.Float64());
    return DelayFromMs(icdfMs(spec->QuantilesMs, u));
  }
  if (spec->BaseMs == 0 && spec->JitterMs == 0) return std::chrono::nanoseconds(0);
  const double x = correlate(2 * rng.Float64() - 1);
  return DelayFromMs(x * spec->JitterMs + spec->BaseMs);
}

namespace {

// The shape a request's draws come from: the endpoint's own entry, used
// whole (a part it leaves out is not taken from the default), else the
// profile's default; null for none.
const EndpointShape* ShapeFor(const NetworkProfile& p, std::string_view key) {
  if (p.Endpoints) {
    auto it = p.Endpoints->find(key);
    if (it != p.Endpoints->end()) return &it->second;
  }
  return p.Default ? &*p.Default : nullptr;
}

}  // namespace

NetShaper::Delays NetShaper::draw(std::string_view key, Random& rng) {
  const std::shared_ptr<const NetworkProfile> p = profile();
  const EndpointShape* shape = p ? ShapeFor(*p, key) : nullptr;
  if (shape == nullptr) return {};
  // A state key is built only for a spec that keeps correlation state.
  auto state = [key](const std::optional<DelaySpec>& spec, std::string_view dir) {
    return spec && spec->Correlation > 0 ? std::string(key) + std::string(dir) : std::string();
  };
  Delays d;
  d.in = sample(shape->In ? &*shape->In : nullptr, state(shape->In, "|in"), rng);
  d.out = sample(shape->Out ? &*shape->Out : nullptr, state(shape->Out, "|out"), rng);
  return d;
}

std::shared_ptr<const RejectSpec> NetShaper::drawReject(std::string_view key, Random& rng) const {
  std::shared_ptr<const NetworkProfile> p = profile();
  const EndpointShape* shape = p ? ShapeFor(*p, key) : nullptr;
  if (shape == nullptr || !shape->Reject) return nullptr;
  const RejectSpec* spec = &*shape->Reject;
  if (!(rng.Float64() < spec->Rate)) return nullptr;
  return std::shared_ptr<const RejectSpec>(std::move(p), spec);
}

Status ApplyNetworkBody(NetShaper& net, std::optional<SavedNet>& preScenario, std::string_view body,
                        std::string_view source) {
  Result<NetworkBody> decoded = DecodeNetworkBody(body);
  if (!decoded.ok()) return Error("body must be {enabled?: bool, profile?: {...}} — " + decoded.error().message());
  if (!decoded->enabled && !decoded->profile) return Error("network body must set enabled and/or profile");
  if (decoded->profile) {
    if (auto err = decoded->profile->validateFor(net.routeKeys()); !err.ok()) return err;
    net.install(decoded->profile, std::string(source));
  }
  if (decoded->enabled) {
    // A body that carries a profile has installed it above, so only a bare
    // switch can find none.
    if (*decoded->enabled && !net.profile()) {
      return FailedPrecondition("cannot enable shaping: no network profile installed");
    }
    net.setEnabled(*decoded->enabled);
  }
  // A change made by anyone but the scenario machinery is the user's own:
  // the next reset keeps it instead of restoring what preceded a scenario.
  if (source != "scenario") preScenario.reset();
  return Status::Ok();
}

}  // namespace tamsel
