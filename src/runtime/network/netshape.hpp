// Network shaping state: the network profile record (per-endpoint delays and
// rejects), its checks, its JSON encoding and digest, its decoding from a
// network body {"enabled"?, "profile"?}, and the shaper that holds the
// installed profile, the switch that turns shaping on, where the profile came
// from, and draws delays and rejects for a request. Plain C++: the waiting
// itself is the delayer's (delayer.hpp), the serving shaped_serve.cpp's.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"
#include "runtime/json/json.hpp"

namespace tamsel {

class Random;
class ResponseWriter;

// The longest single delay a draw gives, whatever the profile says: a
// profile value too large to mean anything (or one that is not a number)
// must not hold a request for hours.
inline constexpr std::chrono::nanoseconds kMaxShapedDelay = std::chrono::minutes(10);

// A delay in milliseconds: base and jitter, or a latency distribution given
// by quantiles ("p50", "p90", "p99"), either optionally correlated with the
// previous draw.
struct DelaySpec {
  double BaseMs = 0;
  double JitterMs = 0;
  double Correlation = 0;
  std::map<std::string, double> QuantilesMs;

  bool operator==(const DelaySpec&) const = default;
};

// Refuses a request with a status and a body.
struct RejectSpec {
  double Rate = 0;
  int64_t Status = 0;
  std::string Body;  // JSON text; empty when absent
  std::string BodyText;
  std::string ContentType;

  // Writes the refusal: "Content-Type" (ContentType, else application/json
  // for a Body, else text/plain for a BodyText, else none), the status, then
  // the body. A status no status line can carry is written as 500.
  void writeTo(ResponseWriter& w) const;

  bool operator==(const RejectSpec&) const = default;
};

// An absent part means no delay, or no reject, for that part.
struct EndpointShape {
  std::optional<DelaySpec> In;
  std::optional<DelaySpec> Out;
  std::optional<RejectSpec> Reject;

  bool operator==(const EndpointShape&) const = default;
};

struct NetworkProfile {
  std::string ID;
  bool EnabledByDefault = false;
  std::optional<EndpointShape> Default;
  // Keyed by route key ("GET /addresses/{adr_id}"); absent, not empty, when
  // the profile names no endpoint.
  std::optional<std::map<std::string, EndpointShape, std::less<>>> Endpoints;
  std::map<std::string, DelaySpec> Effects;

  // Checks the profile's values; the first fault found, as one line that
  // names where it is ("default.in: correlation must be in [0,1)",
  // "GET /a.reject: rate must be in [0,1]", "effects.mail: ...").
  Status validate() const;
  // validate() for a twin whose requests can have the given endpoint keys
  // besides the single space of a request that matches no route: an entry
  // under any other key would never be used, so it is refused first of all
  // (after an empty key), naming the key and the twin's routes.
  Status validateFor(const std::vector<std::string>& routeKeys) const;

  bool operator==(const NetworkProfile&) const = default;
};

// The profile's JSON encoding, the text the digest covers: compact, members
// in field order, zero and empty members left out (but "endpoints" always
// written, null when absent; "rate" and "status" always), map entries in key
// order, numbers in their shortest round-trip form, Body compacted as it is
// spelt, and <, > and & escaped in texts. A number that JSON cannot carry
// (only a profile built in code can hold one) is written as null.
std::string EncodeProfileJSON(const NetworkProfile& profile);

// The latency in milliseconds at probability u of the distribution given by
// the quantiles "p50", "p90" and "p99": piecewise linear through them, from
// p0 = 2*p50 - p90 (not below 0) at u = 0, and p99 from u = 0.99 on. A
// missing p90 is p50; a missing p99 is p90.
double icdfMs(const std::map<std::string, double>& quantiles, double u);

// What a network body asks for: a switch, a profile, both or neither.
struct NetworkBody {
  std::optional<bool> enabled;
  std::shared_ptr<const NetworkProfile> profile;  // null: none given
};

// Decodes a network body. A JSON null is the body that asks for nothing.
// Member names match without regard to case, an exact match preferred; in
// the profile a member its table does not have is an error naming it and
// where it stands (effect names and quantile names are the profile's own),
// while the body's own unknown members are ignored; a value of the wrong
// type is an error.
Result<NetworkBody> DecodeNetworkBody(std::string_view body);

// The shaper's profile, switch and source as they were at one moment, so
// that they can be put back.
struct SavedNet {
  std::shared_ptr<const NetworkProfile> profile;
  bool enabled = false;
  std::string source;
};

// The server's shaper. `enabled` and `profile` are read without the world
// lock (request dispatch asks on every request); every writer, and every
// reader of the source and digest, holds the world lock.
class NetShaper {
 public:
  bool enabled() const { return enabled_.load(); }
  std::shared_ptr<const NetworkProfile> profile() const { return profile_.load(); }

  // REQUIRES: world lock held, for the operations below.
  // Installs the profile (null for none) and its source; the switch is left
  // as it is.
  void install(std::shared_ptr<const NetworkProfile> profile, std::string source);
  void setEnabled(bool on) { enabled_.store(on); }
  void setSource(std::string source) { source_ = std::move(source); }
  const std::string& source() const { return source_; }
  // "sha256:" and 64 hex digits of the installed profile's encoding; empty
  // when no profile is installed.
  const std::string& digest() const { return digest_; }
  SavedNet save() const { return SavedNet{profile(), enabled(), source_}; }

  // The route keys of the twin, which a profile's endpoints may name; added
  // by assembly as the model registers its routes, before anything is
  // served, and kept in the order of the route listing (by template, then
  // method).
  void addRouteKey(std::string_view method, std::string_view templ);
  const std::vector<std::string>& routeKeys() const { return routeKeys_; }

  // The draws for one request, keyed by its endpoint key (method, one space,
  // template; a single space when no route matched). The endpoint's own
  // shape is used whole, else the profile's default; none, no delay. Each
  // draw takes from `rng` only when its spec asks for one.
  struct Delays {
    std::chrono::nanoseconds in{0};
    std::chrono::nanoseconds out{0};
  };
  Delays draw(std::string_view key, Random& rng);
  // The refusal drawn for the request, or null. It shares ownership of the
  // profile it came from, which a later install may replace.
  std::shared_ptr<const RejectSpec> drawReject(std::string_view key, Random& rng) const;
  // One delay drawn for the DelaySpec (null: none, no draw), between 0 and
  // kMaxShapedDelay; `stateKey` names its correlation state.
  std::chrono::nanoseconds sample(const DelaySpec* spec, std::string_view stateKey, Random& rng);

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<std::shared_ptr<const NetworkProfile>> profile_;
  // The correlation state of the draws: last value per endpoint key and
  // direction. Emptied by every install.
  std::map<std::string, double, std::less<>> ar_;
  std::string digest_;
  std::string source_ = "none";
  std::vector<std::string> routeKeys_;
};

// Decodes a network body {"enabled"?, "profile"?} and applies it to the
// shaper; `source` names where the profile came from. Any source but
// "scenario" makes the change the user's own: `preScenario`, the network a
// reset would put back, is forgotten, so the change survives resets.
// The caller holds the world lock.
Status ApplyNetworkBody(NetShaper& net, std::optional<SavedNet>& preScenario, std::string_view body,
                        std::string_view source);

}  // namespace tamsel
