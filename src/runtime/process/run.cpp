#include "runtime/process/run.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "runtime/base/build_info.hpp"
#include "runtime/base/log.hpp"
#include "runtime/base/text.hpp"
#include "runtime/control/printer.hpp"
#include "runtime/http/client.hpp"
#include "runtime/http/server.hpp"
#include "runtime/process/bootargs.hpp"
#include "runtime/process/help_text.hpp"
#include "runtime/process/serve.hpp"
#include "runtime/process/usage_report.hpp"
#include "runtime/server.hpp"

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

// The boot's network body (TAMSEL_NETWORK) and where it came from.
struct BootNetwork {
  std::string body;
  std::string from;
};

// Settles the boot scenario and seed from the options and the environment
// (a scenario file is added to the table here) and reads the environment's
// network body.
Result<BootNetwork> ResolveBootChoices(Server& server, const BootArgs& args) {
  Scenarios& scenarios = server.scenarios();
  const TwinSettings& settings = server.settings();
  if (!scenarios.loadError().ok()) return scenarios.loadError().error();

  const Chosen scenario = Choose("--scenario", args.scenario, "TAMSEL_SCENARIO", settings.envScenario);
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
      scenarios.addScenario(std::move(loaded).value());
    } else if (scenarios.find(name) == nullptr) {
      return refuse(
          NotFound("unknown scenario " + Quote(name) + " (have: " + Join(scenarios.names(), ", ") + ")"));
    }
    scenarios.chooseBaseline(name, scenario.from);
  }

  const Chosen seed = Choose("--seed", args.seed, "TAMSEL_SEED", settings.envSeed);
  if (!seed.value.empty()) {
    Result<std::string> doc = InlineOrFile(seed.value);
    if (!doc.ok()) return Error("tamsel: " + seed.from + ": " + doc.error().message());
    scenarios.chooseBaselineSeed(std::move(doc).value(), seed.from);
  }

  BootNetwork network;
  const Chosen chosen = Choose("", "", "TAMSEL_NETWORK", settings.envNetwork);
  if (!chosen.value.empty()) {
    Result<std::string> body = InlineOrFile(chosen.value);
    if (!body.ok()) return Error("tamsel: " + chosen.from + ": " + body.error().message());
    network = BootNetwork{std::move(body).value(), chosen.from};
  }
  return network;
}

// Boots the baseline world with the seed hook quiet: the network body of the
// environment first, so that a scenario's own network change is undone back
// to it by resets; then the baseline scenario; then the boot's seed document.
Status BootWorld(Server& server, const BootNetwork& network) {
  const Scenarios& scenarios = server.scenarios();
  if (!scenarios.loadError().ok()) return scenarios.loadError();
  const std::string& baseline = scenarios.baseline();
  std::string summary;
  {
    auto world = server.LockWorld();
    world.setQuietSeed(true);
    Status booted = [&]() -> Status {
      if (!network.body.empty()) {
        if (auto err = world.setNetworkJSON(network.body, "env"); !err.ok()) {
          return Error("tamsel: " + network.from + ": " + err.message());
        }
      }
      if (auto err = world.applyScenario(baseline); !err.ok()) {
        return scenarios.baselineFrom().empty() ? err.error()
                                                : Error("tamsel: " + scenarios.baselineFrom() + ": " + err.message());
      }
      if (!scenarios.baselineSeed().empty()) {
        if (auto err = world.seedRaw("seed", scenarios.baselineSeed()); !err.ok()) {
          return Error("tamsel: " + scenarios.baselineSeedFrom() + ": " + err.message());
        }
      }
      world.rememberBoot();
      return Status::Ok();
    }();
    world.setQuietSeed(false);
    if (!booted.ok()) return booted;
    summary = scenarios.find(baseline)->summary();
  }
  Log("tamsel: world " + Quote(baseline) + " loaded — " + summary);
  return Status::Ok();
}

}  // namespace

Status Run(Server& server, const std::string& addr, const std::vector<std::string>& args) {
  const TwinSettings& settings = server.settings();
  std::vector<std::string> prefixes;
  for (const auto& m : server.dispatch().mounts()) prefixes.push_back(m.prefix);
  if (auto err = server.router().validateAliases(prefixes); !err.ok()) return err;

  const BootArgs boot = parseBootArgs(args);
  // Ignored, as callers may rely on, but named: a mistyped option would
  // otherwise go unnoticed.
  for (const auto& arg : boot.ignored) Log("tamsel: ignoring unknown argument " + Quote(arg));
  if (boot.help) {
    PrintStdout(HelpText(settings.product, settings.helpAbout, settings.helpRows));
    return Status::Ok();
  }
  if (boot.version) {
    PrintStdout(identityLines(settings.product, settings.version, settings.modelHash));
    return Status::Ok();
  }
  if (boot.health) return healthProbe(resolveHealthAddr(addr, boot));
  Result<BootNetwork> network = ResolveBootChoices(server, boot);
  if (!network.ok()) return network.error();
  const Scenarios& scenarios = server.scenarios();
  const std::string& baseline = scenarios.baseline();
  if (boot.listScenarios) {
    const Scenario* world = scenarios.find(baseline);
    std::string listing = world == nullptr ? "world: " + baseline + " (not in the embedded pack)\n"
                                           : "world: " + baseline + " — " + world->summary() + "\n";
    for (const auto& name : scenarios.names()) {
      if (name != baseline) listing += "scenario: " + name + " — " + scenarios.find(name)->summary() + "\n";
    }
    PrintStdout(listing);
    return Status::Ok();
  }

  // The serving settings are checked before the world boots, so that a bad
  // one ends the run with its own line and nothing else.
  const std::string listenAddr = boot.addr.empty() ? addr : boot.addr;
  const std::string addrFrom = !boot.addr.empty()                   ? "--addr"
                               : ProcessEnv("TAMSEL_ADDR") == addr ? "TAMSEL_ADDR"
                                                                    : "listen address";
  if (auto err = CheckListenAddr(addrFrom, listenAddr); !err.ok()) return err;
  const Result<unsigned> threads = ParseFrontThreads(ProcessEnv("TAMSEL_THREADS"));
  if (!threads.ok()) return threads.error();
  const std::string eventsText = boot.eventsSet ? boot.events : ProcessEnv("TAMSEL_EVENTS");
  auto scope = ParsePrintScope(eventsText);
  if (!scope.ok()) return scope.error().Wrap(boot.eventsSet ? "tamsel: --events" : "tamsel: TAMSEL_EVENTS");

  if (auto err = BootWorld(server, *network); !err.ok()) return err;

  // The console printer subscribes only now, so the boot world's own events
  // are not printed. Its stop operation is dropped: it prints until the
  // process ends.
  if (!scope->Empty()) {
    startEventPrinter(server.activity(), std::cout, *scope);
    Log("tamsel: printing events to stdout (scope " + scope->String() + "; --events=off to silence)");
  }

  auto signals = SubscribeSignals();
  auto http = std::make_shared<HttpServer>([&server](const ExchangePtr& ex) { server.ServeHTTP(ex); }, *threads);
  // Shaped requests wait on the front's timers, holding no thread.
  server.SetDelayer(http->MakeDelayer());
  if (auto err = http->Listen(listenAddr); !err.ok()) {
    // The hint fits only an address in use; permission denied, or an address
    // that is not this machine's, says enough on its own.
    const bool inUse = err.kind() == ErrorKind::FailedPrecondition;
    return Error("tamsel: cannot listen on " + listenAddr + ": " + err.message() +
                 (inUse ? ". Something is probably already using that port — stop it, or point the twin elsewhere "
                          "with --addr or $TAMSEL_ADDR"
                        : ""));
  }
  const std::string actual = http->Addr();
  Log(bootBanner(settings.product, settings.version, actual, settings.modelHash, settings.compatAuth,
                 settings.compatBodyEnc));
  const std::string host = hostFor(actual);
  const UsageChoice usage = ChooseUsageReports(ProcessEnv, buildMetricsURL());
  Log("tamsel: API base → http://" + host + "   ← point your client here");
  Log("tamsel:  WS base → ws://" + host + "   ← client appends its own path");
  Log("tamsel:    world → " + baseline + "   (fixed; reset returns to it)");
  Log("tamsel: " + UsageDisclosure(usage));

  UsageReporter reporter(usage.endpoint, settings.product, settings.version, buildLabel(), baseline);
  return serve(server, std::move(http), reporter, std::move(signals));
}

Status Boot(Server& server, const std::vector<std::string>& args) {
  Result<BootNetwork> network = ResolveBootChoices(server, parseBootArgs(args));
  if (!network.ok()) return network.error();
  return BootWorld(server, *network);
}

}  // namespace tamsel
