// Run: everything the process does after assembly. It checks the aliases,
// reads the command line, and either answers a one-shot question (--version,
// --health, --list-scenarios) or boots the world, listens and serves.
#include <algorithm>
#include <cstdio>
#include <iostream>

#include "runtime/bootargs.hpp"
#include "runtime/build_info.hpp"
#include "runtime/http/client.hpp"
#include "runtime/http/server.hpp"
#include "runtime/log.hpp"
#include "runtime/printer.hpp"
#include "runtime/serve.hpp"
#include "runtime/server.hpp"
#include "runtime/text.hpp"
#include "runtime/usage_report.hpp"

namespace tamsel {

namespace {

void PrintStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Status healthProbe(const std::string& addr) {
  auto reply = HttpGet("http://" + addr + "/_tamsel/version", std::chrono::seconds(2));
  if (!reply.ok()) return Error("tamsel: not serving at " + addr + ": " + reply.error().message());
  if (reply->status != 200) {
    return Error("tamsel: " + addr + " answered " + std::to_string(reply->status) + " " + reply->reason +
                 " on /_tamsel/version");
  }
  return Status::Ok();
}

// The metrics endpoint: the build's, unless the environment names another;
// empty (reports off) when the user opted out.
std::string MetricsEndpoint() {
  if (ProcessEnv("DO_NOT_TRACK") == "1" || ProcessEnv("TAMSEL_USAGE_REPORT") == "off") return "";
  const std::string fromEnv = ProcessEnv("TAMSEL_METRICS_URL");
  return fromEnv.empty() ? buildMetricsURL() : fromEnv;
}

std::string UsageDisclosure(const std::string& endpoint) {
  if (endpoint.empty()) {
    return "   usage → reporting is off; set TAMSEL_METRICS_URL to report anonymous usage (product, version, "
           "os/arch, install id, per-route request counts) at start, hourly and at exit";
  }
  return "   usage → anonymous usage (product, version, os/arch, install id, per-route request counts) is "
         "reported to " +
         endpoint + " at start, hourly and at exit; DO_NOT_TRACK=1 or TAMSEL_USAGE_REPORT=off turns it off";
}

// A boot choice's value names a file when it has a slash in it or a scenario
// file's suffix; otherwise it is the name of a scenario in the table.
bool NamesScenarioFile(std::string_view value) {
  auto endsWith = [value](std::string_view suffix) {
    return value.size() >= suffix.size() && value.substr(value.size() - suffix.size()) == suffix;
  };
  return value.find('/') != std::string_view::npos || endsWith(".json") || endsWith(".json.gz");
}

// A document given inline (it starts with "{") or as the path of a file.
Result<std::string> InlineOrFile(const std::string& value) {
  if (StartsWith(value, "{")) return value;
  return ReadBootFile(value);
}

// The option's value when given, else the environment's; `from` names the
// one used and its value, for messages.
struct Chosen {
  std::string value;
  std::string from;
};
Chosen Choose(std::string_view option, const std::string& optionValue, std::string_view variable,
              const std::string& envValue) {
  if (!optionValue.empty()) return {optionValue, std::string(option) + " " + Quote(optionValue)};
  if (!envValue.empty()) return {envValue, std::string(variable) + " " + Quote(envValue)};
  return {};
}

}  // namespace

Status Server::Run(const std::string& addr, const std::vector<std::string>& args) {
  std::vector<std::string> prefixes;
  for (const auto& m : mounts_) prefixes.push_back(m.prefix);
  if (auto err = router_.validateAliases(prefixes); !err.ok()) return err;

  const BootArgs boot = parseBootArgs(args);
  if (boot.version) {
    PrintStdout(identityLines(product_, version_, modelHash_));
    return Status::Ok();
  }
  if (boot.health) return healthProbe(resolveHealthAddr(addr, boot));
  if (auto err = resolveBootChoices(boot); !err.ok()) return err;
  if (boot.listScenarios) {
    auto world = scenarios_.find(baseline_);
    std::string listing = world == scenarios_.end()
                              ? "world: " + baseline_ + " (not in the embedded pack)\n"
                              : "world: " + baseline_ + " — " + world->second.summary() + "\n";
    for (const auto& name : scenarioNames_) {
      if (name != baseline_) listing += "scenario: " + name + " — " + scenarios_.at(name).summary() + "\n";
    }
    PrintStdout(listing);
    return Status::Ok();
  }

  {
    MutexLock lock(mu_);
    quietSeed_ = true;
  }
  if (auto err = bootWorld(boot); !err.ok()) return err;
  const std::string listenAddr = boot.addr.empty() ? addr : boot.addr;
  {
    MutexLock lock(mu_);
    quietSeed_ = false;
  }

  // The console printer subscribes only now, so the boot world's own events
  // are not printed. Its stop operation is dropped: it prints until the
  // process ends.
  const std::string eventsText = boot.eventsSet ? boot.events : ProcessEnv("TAMSEL_EVENTS");
  auto scope = ParsePrintScope(eventsText);
  if (!scope.ok()) return scope.error();
  if (!scope->Empty()) {
    startEventPrinter(activity_, std::cout, *scope);
    Log("tamsel: printing events to stdout (scope " + scope->String() + "; --events=off to silence)");
  }

  auto signals = SubscribeSignals();
  auto http = std::make_shared<HttpServer>([this](const ExchangePtr& ex) { ServeHTTP(ex); });
  // Shaped requests wait on the front's timers, holding no thread.
  SetDelayer(http->MakeDelayer());
  if (auto err = http->Listen(listenAddr); !err.ok()) {
    return Error("tamsel: cannot listen on " + listenAddr + ": " + err.message() +
                 "\nSomething is probably already using that port — stop it, or point the twin elsewhere with "
                 "--addr or $TAMSEL_ADDR");
  }
  const std::string actual = http->Addr();
  Log(bootBanner(product_, version_, actual, modelHash_, compatAuth_, compatBodyEnc_));
  const std::string host = hostFor(actual);
  const std::string endpoint = MetricsEndpoint();
  Log("tamsel: API base → http://" + host + "   ← point your client here");
  Log("tamsel:  WS base → ws://" + host + "   ← client appends its own path");
  Log("tamsel:    world → " + baseline_ + "   (fixed; reset returns to it)");
  Log("tamsel: " + UsageDisclosure(endpoint));

  UsageReporter reporter(endpoint, product_, version_, buildLabel(), baseline_);
  return serve(*this, http, reporter, std::move(signals));
}

Status Server::resolveBootChoices(const BootArgs& args) {
  if (!scenarioErr_.ok()) return scenarioErr_;

  const Chosen scenario = Choose("--scenario", args.scenario, "TAMSEL_SCENARIO", envScenario_);
  if (!scenario.value.empty()) {
    auto refuse = [&](const Error& err) { return err.Wrap("tamsel: " + scenario.from); };
    std::string name = scenario.value;
    if (NamesScenarioFile(scenario.value)) {
      Result<std::string> bytes = ReadBootFile(scenario.value);
      if (!bytes.ok()) return refuse(bytes.error());
      const size_t slash = scenario.value.rfind('/');
      const std::string file = slash == std::string::npos ? scenario.value : scenario.value.substr(slash + 1);
      Result<Scenario> loaded = parseScenarioBytes(file, *bytes);
      if (!loaded.ok()) return refuse(loaded.error().Wrap("scenario " + file));
      name = loaded->Name;
      // The file's scenario takes the place of an embedded one of its name.
      if (scenarios_.insert_or_assign(name, std::move(loaded).value()).second) {
        scenarioNames_.insert(std::upper_bound(scenarioNames_.begin(), scenarioNames_.end(), name), name);
      }
    } else if (scenarios_.find(name) == scenarios_.end()) {
      return refuse(NotFound("unknown scenario " + Quote(name) + " (have: " + Join(scenarioNames_, ", ") + ")"));
    }
    baseline_ = name;
    baselineFrom_ = scenario.from;
  }

  const Chosen seed = Choose("--seed", args.seed, "TAMSEL_SEED", envSeed_);
  if (!seed.value.empty()) {
    Result<std::string> doc = InlineOrFile(seed.value);
    if (!doc.ok()) return Error("tamsel: " + seed.from + ": " + doc.error().message());
    baselineSeed_ = BootChoice{std::move(doc).value(), seed.from};
  }

  const Chosen network = Choose("", "", "TAMSEL_NETWORK", envNetwork_);
  if (!network.value.empty()) {
    Result<std::string> body = InlineOrFile(network.value);
    if (!body.ok()) return Error("tamsel: " + network.from + ": " + body.error().message());
    bootNetwork_ = BootChoice{std::move(body).value(), network.from};
  }
  return Status::Ok();
}

// Boots the baseline world: the network body of the environment first, so
// that a scenario's own network change is undone back to it by resets; then
// the baseline scenario; then the boot's seed document.
// REQUIRES: resolveBootChoices has run.
Status Server::bootWorld(const BootArgs&) {
  if (!scenarioErr_.ok()) return scenarioErr_;
  std::string summary;
  {
    MutexLock lock(mu_);
    if (!bootNetwork_.value.empty()) {
      if (auto err = setNetworkJSON(bootNetwork_.value, "env"); !err.ok()) {
        return Error("tamsel: " + bootNetwork_.from + ": " + err.message());
      }
    }
    if (auto err = applyScenarioLocked(baseline_); !err.ok()) {
      return baselineFrom_.empty() ? err.error() : Error("tamsel: " + baselineFrom_ + ": " + err.message());
    }
    if (!baselineSeed_.value.empty()) {
      if (auto err = seedRaw("seed", baselineSeed_.value); !err.ok()) {
        return Error("tamsel: " + baselineSeed_.from + ": " + err.message());
      }
    }
    summary = scenarios_.at(baseline_).summary();
  }
  Log("tamsel: world " + Quote(baseline_) + " loaded — " + summary);
  return Status::Ok();
}

Status Server::Boot(const std::vector<std::string>& args) {
  const BootArgs boot = parseBootArgs(args);
  if (auto err = resolveBootChoices(boot); !err.ok()) return err;
  {
    MutexLock lock(mu_);
    quietSeed_ = true;
  }
  Status err = bootWorld(boot);
  MutexLock lock(mu_);
  quietSeed_ = false;
  return err;
}

}  // namespace tamsel
