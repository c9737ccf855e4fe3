// Server assembly: Assemble turns a TwinSpec and a few environment variables
// into the one Server that owns all run-time state.
#include "runtime/server.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>

#include "runtime/base/build_info.hpp"
#include "runtime/base/log.hpp"
#include "runtime/base/text.hpp"
#include "runtime/control/cross_site.hpp"

namespace tamsel {

namespace {

constexpr int64_t kDefaultEgressRetain = 100000;

std::array<unsigned char, 32> Sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A decimal integer of zero or more, or the default: silently when the
// variable is empty, with one log line for any other value that is no such
// number (the twin boots all the same).
int64_t ParseRetain(const std::string& text) {
  if (text.empty()) return kDefaultEgressRetain;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n < 0) {
    Log("tamsel: TAMSEL_EGRESS_RETAIN " + Quote(text) + " is not a whole number >= 0; keeping " +
        std::to_string(kDefaultEgressRetain));
    return kDefaultEgressRetain;
  }
  return n;
}

}  // namespace

std::string ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Server::Server()
    : seeder_(settings_, egress_),
      scenarios_(world_, seeder_, net_, egress_, activity_),
      control_(ControlPlane::Parts{world_, settings_, router_, scenarios_, seeder_, net_, egress_, activity_, ws_,
                                   counters_}),
      dispatch_(Dispatcher::Parts{world_, settings_, router_, net_, egress_, activity_, counters_, control_}) {
  for (const auto& method : ControlPlane::Methods()) counters_.addRouteMethod(method);
}

Result<std::shared_ptr<Server>> Assemble(TwinSpec spec, const EnvLookup& env) {
  std::shared_ptr<Server> s(new Server());
  TwinSettings& set = s->settings_;
  World& world = s->world_;

  set.apiBasePaths = spec.APIBasePaths;
  set.serviceHosts = spec.ServiceHosts;
  set.preserveURLs = env("TAMSEL_PRESERVE_SERVICE_URLS") == "1";

  // Nothing else can see the server yet; the world lock is taken for its
  // first settings all the same, as everywhere else, but not around the
  // model's mounts and Init hooks below, which may take it themselves.
  {
    MutexLock lock(world.mu);
    world.regs.Reset();
  }

  const std::string token = env("TAMSEL_GATEWAY_TOKEN");
  set.ingress.enabled = !token.empty();
  // Only a twin behind a gateway hashes anything at boot: the first digest
  // loads the crypto library's providers, which idle memory need not hold.
  if (set.ingress.enabled) set.ingress.digest = Sha256(token);
  set.allowedHosts = ParseAllowedHosts(env("TAMSEL_ALLOWED_HOSTS"));

  for (auto& enc : spec.RequestEncodings) {
    std::string key = ToUpperASCII(enc.Method) + " " + enc.Template;
    set.routeEnc.insert_or_assign(std::move(key), std::move(enc));
  }

  set.missingCred = spec.MissingCredential;
  set.actorKeyHeader = spec.ActorKeyHeader;
  set.identityFamily = spec.IdentityFamily;
  set.identityField = spec.IdentityField;
  set.auth = spec.Auth;
  set.compatAuth = spec.CompatAuth;
  set.modelHash = spec.ModelHash;
  set.helpAbout = spec.HelpAbout;
  set.helpRows = spec.HelpRows;
  set.product = productOrDefault(spec.ProductName);
  set.version = versionOrDev(spec.Version);
  set.bodyPolicy = spec.BodyPolicy;
  set.bodyAccepted = spec.BodyAccepted;
  set.bodyCTSelects = spec.BodyCTSelects;
  set.compatBodyEnc = spec.CompatBodyEncoding;
  set.noRoute = spec.NoRoute;
  s->seeder_.configure(
      Seeder::Config{spec.SeedManifest, spec.SeedApplied, parseSeedGateMode(env("TAMSEL_SEED_GATE"))});
  s->scenarios_.setAfterReset(spec.AfterReset);

  if (spec.ClockEpoch == "startup") {
    MutexLock lock(world.mu);
    world.regs.SetInitialClock(std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now()));
    world.regs.Reset();
  } else if (!spec.ClockEpoch.empty() && spec.ClockEpoch != "fixed") {
    return Error("invalid clock epoch: " + spec.ClockEpoch);
  }

  // Scenario packs are loaded here, once; the world starts empty. A load
  // error never stops assembly: it is kept and reported when the world boots.
  s->scenarios_.load(spec.ScenarioPacks);
  if (!spec.OwnerScoped.empty() || !spec.Indexes.empty()) {
    MutexLock lock(world.mu);
    world.store.SetOwnerScoped(spec.OwnerScoped);
    world.store.SetIndexes(spec.Indexes);
  }

  // The model's profile, if any; shaping starts on only when it says so.
  s->net_.install(spec.Network, "none");
  if (spec.Network) {
    s->net_.setSource("model");
    s->net_.setEnabled(spec.Network->EnabledByDefault);
  }

  // The world the twin boots and resets to, until the boot's options name
  // another; and the environment's boot choices, read once, here.
  s->scenarios_.setBaseline(spec.CanonicalWorld);
  set.envScenario = env("TAMSEL_SCENARIO");
  set.envSeed = env("TAMSEL_SEED");
  set.envNetwork = env("TAMSEL_NETWORK");

  s->egress_.SetRetain(ParseRetain(env("TAMSEL_EGRESS_RETAIN")));
  // Every side effect is also an activity event, stamped with the world time.
  // Effects are emitted by steps, which hold the world lock the clock needs.
  s->egress_.SetOnEmit([srv = s.get()](const EgressEvent& ev) NO_THREAD_SAFETY_ANALYSIS {
    srv->activity_.Append("effect", FormatRFC3339Nano(srv->world_.regs.Now()), EffectEventData(ev));
  });

  set.env = spec.Env;
  for (const char* name : {"TAMSEL_NETWORK", "TAMSEL_EGRESS_RETAIN", "TAMSEL_SEED", "TAMSEL_EVENTS",
                           "TAMSEL_SEED_GATE"}) {
    std::string value = env(name);
    if (!value.empty()) set.env.push_back(EnvVar{name, std::move(value)});
  }

  for (const auto& alias : spec.Aliases) {
    // An alias without a target would stand as a route without a handler.
    if (alias.Target.empty()) {
      return Error("invalid alias " + alias.Method + " " + alias.Template + ": empty target");
    }
    s->router_.addAlias(alias.Method, alias.Template, alias.Target, alias.TargetMethod);
    s->counters_.addRouteMethod(alias.Method);
  }

  for (auto& key : spec.CredentialRequired) set.credRequired.insert(std::move(key));

  s->dispatch_.attachMounts(spec.Mounts, *s);

  for (const auto& init : spec.Init) init(*s);
  // What a boot reset puts back in a twin that is never booted; the boot
  // records its own.
  {
    MutexLock lock(world.mu);
    s->scenarios_.rememberBoot(world);
  }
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
  net_.addRouteKey(method, templ);
  counters_.addRouteMethod(method);
}

}  // namespace tamsel
