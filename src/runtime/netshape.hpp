// Network shaping state: the network profile record (per-endpoint delays and
// rejects), its decoding from a network body {"enabled"?, "profile"?}, and the
// shaper that holds the installed profile, the switch that turns shaping on,
// and where the profile came from.
//
// The profile's checks, its digest and the delay and reject draws are not
// here yet; the places they go are marked.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace tamsel {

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
  std::optional<std::map<std::string, EndpointShape>> Endpoints;
  std::map<std::string, DelaySpec> Effects;

  // Checks the profile's values. Not built yet: every profile that decodes
  // is accepted.
  Status validate() const;

  bool operator==(const NetworkProfile&) const = default;
};

// What a network body asks for: a switch, a profile, both or neither.
struct NetworkBody {
  std::optional<bool> enabled;
  std::shared_ptr<const NetworkProfile> profile;  // null: none given
};

// Decodes a network body. A JSON null is the body that asks for nothing.
// Member names match without regard to case, an exact match preferred;
// unknown members are ignored; a value of the wrong type is an error.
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
  // "sha256:" and 64 hex digits of the installed profile; empty while the
  // digest is not built, and when no profile is installed.
  const std::string& digest() const { return digest_; }
  SavedNet save() const { return SavedNet{profile(), enabled(), source_}; }

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<std::shared_ptr<const NetworkProfile>> profile_;
  // The correlation state of the draws: last value per endpoint key and
  // direction. Emptied by every install.
  std::map<std::string, double, std::less<>> ar_;
  std::string digest_;
  std::string source_ = "none";
};

}  // namespace tamsel
