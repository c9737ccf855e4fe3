// Server assembly: New turns a TwinSpec and a few environment variables into
// the one Server that owns all run-time state.
#include "runtime/server.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>

#include "runtime/build_info.hpp"
#include "runtime/cross_site.hpp"
#include "runtime/log.hpp"
#include "runtime/text.hpp"

namespace tamsel {

namespace {

constexpr int64_t kDefaultEgressRetain = 100000;

std::array<unsigned char, 32> Sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A decimal integer of zero or more, or the default.
int64_t ParseRetain(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n < 0) {
    return kDefaultEgressRetain;
  }
  return n;
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Server::Server() = default;

Result<std::shared_ptr<Server>> Assemble(TwinSpec spec, const EnvLookup& env) {
  std::shared_ptr<Server> s(new Server());

  s->apiBasePaths_ = spec.APIBasePaths;
  s->serviceHosts_ = spec.ServiceHosts;
  s->preserveURLs_ = env("TAMSEL_PRESERVE_SERVICE_URLS") == "1";

  // Nothing else can see the server yet; the world lock is taken for its
  // first settings all the same, as everywhere else, but not around the
  // model's mounts and Init hooks below, which may take it themselves.
  {
    MutexLock world(s->mu_);
    s->regs_.Reset();
  }

  const std::string token = env("TAMSEL_GATEWAY_TOKEN");
  s->ingress_.enabled = !token.empty();
  // Only a twin behind a gateway hashes anything at boot: the first digest
  // loads the crypto library's providers, which idle memory need not hold.
  if (s->ingress_.enabled) s->ingress_.digest = Sha256(token);
  s->allowedHosts_ = ParseAllowedHosts(env("TAMSEL_ALLOWED_HOSTS"));

  for (auto& enc : spec.RequestEncodings) {
    std::string key = ToUpperASCII(enc.Method) + " " + enc.Template;
    s->routeEnc_.insert_or_assign(std::move(key), std::move(enc));
  }

  s->missingCred_ = spec.MissingCredential;
  s->actorKeyHeader_ = spec.ActorKeyHeader;
  s->identityFamily_ = spec.IdentityFamily;
  s->identityField_ = spec.IdentityField;
  s->auth_ = spec.Auth;
  s->compatAuth_ = spec.CompatAuth;
  s->modelHash_ = spec.ModelHash;
  s->product_ = productOrDefault(spec.ProductName);
  s->version_ = versionOrDev(spec.Version);
  s->bodyPolicy_ = spec.BodyPolicy;
  s->bodyAccepted_ = spec.BodyAccepted;
  s->bodyCTSelects_ = spec.BodyCTSelects;
  s->compatBodyEnc_ = spec.CompatBodyEncoding;
  s->seedManifest_ = spec.SeedManifest;
  s->seedApplied_ = spec.SeedApplied;
  s->afterReset_ = spec.AfterReset;
  s->noRoute_ = spec.NoRoute;

  if (spec.ClockEpoch == "startup") {
    MutexLock world(s->mu_);
    s->regs_.SetInitialClock(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now()));
    s->regs_.Reset();
  } else if (!spec.ClockEpoch.empty() && spec.ClockEpoch != "fixed") {
    return Error("invalid clock epoch: " + spec.ClockEpoch);
  }

  s->seedGate_ = parseSeedGateMode(env("TAMSEL_SEED_GATE"));

  // Scenario packs are loaded here, once; the world starts empty. A load
  // error never stops assembly: it is kept and reported when the world boots.
  s->scenarioPacks_ = spec.ScenarioPacks;
  ScenarioTable loaded = loadScenarioPacks(spec.ScenarioPacks);
  s->scenarios_ = std::move(loaded.scenarios);
  s->scenarioNames_ = std::move(loaded.names);
  s->scenarioErr_ = std::move(loaded.err);
  s->network_ = spec.Network;
  if (!spec.OwnerScoped.empty()) {
    MutexLock world(s->mu_);
    s->store_.SetOwnerScoped(spec.OwnerScoped);
  }

  // The model's profile, if any; shaping starts on only when it says so.
  s->net_.install(spec.Network, "none");
  if (spec.Network) {
    s->net_.setSource("model");
    s->net_.setEnabled(spec.Network->EnabledByDefault);
  }

  // The world the twin boots and resets to, until the boot's options name
  // another; and the environment's boot choices, read once, here.
  s->baseline_ = spec.CanonicalWorld;
  s->envScenario_ = env("TAMSEL_SCENARIO");
  s->envSeed_ = env("TAMSEL_SEED");
  s->envNetwork_ = env("TAMSEL_NETWORK");

  s->egress_.SetRetain(ParseRetain(env("TAMSEL_EGRESS_RETAIN")));
  // Every side effect is also an activity event, stamped with the world time.
  // Effects are emitted by steps, which hold the world lock the clock needs.
  s->egress_.SetOnEmit([srv = s.get()](const EgressEvent& ev) NO_THREAD_SAFETY_ANALYSIS {
    srv->activity_.Append("effect", FormatRFC3339Nano(srv->regs_.Now()), EffectEventData(ev));
  });

  s->env_ = spec.Env;
  for (const char* name : {"TAMSEL_NETWORK", "TAMSEL_EGRESS_RETAIN", "TAMSEL_SEED", "TAMSEL_EVENTS",
                           "TAMSEL_SEED_GATE"}) {
    std::string value = env(name);
    if (!value.empty()) s->env_.push_back(EnvVar{name, std::move(value)});
  }

  for (const auto& alias : spec.Aliases) {
    // An alias without a target would stand as a route without a handler.
    if (alias.Target.empty()) {
      return Error("invalid alias " + alias.Method + " " + alias.Template + ": empty target");
    }
    s->router_.addAlias(alias.Method, alias.Template, alias.Target, alias.TargetMethod);
  }

  for (auto& key : spec.CredentialRequired) s->credRequired_.insert(std::move(key));

  s->attachMounts(spec.Mounts);

  for (const auto& init : spec.Init) init(*s);
  return s;
}

std::shared_ptr<Server> New(TwinSpec spec, const EnvLookup& env) {
  auto server = Assemble(std::move(spec), env);
  if (!server.ok()) {
    Log(server.error().message());
    std::exit(1);
  }
  return std::move(server).value();
}

void Server::Handle(std::string_view method, std::string_view templ, Handler handler) {
  router_.Add(method, templ, std::move(handler));
}

std::string Server::ActorFor(const Headers& headers) const {
  return actorFromHeaders(headers, actorKeyHeader_);
}

}  // namespace tamsel
