// Run: everything the process does after assembly. It checks the aliases,
// reads the command line, and either answers a one-shot question (--version,
// --health, --list-scenarios) or boots the world, listens and serves.
#include <cstdio>

#include "runtime/bootargs.hpp"
#include "runtime/build_info.hpp"
#include "runtime/http/client.hpp"
#include "runtime/http/server.hpp"
#include "runtime/log.hpp"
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
  return std::nullopt;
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

}  // namespace

Status Server::Run(const std::string& addr, const std::vector<std::string>& args) {
  std::vector<std::string> prefixes;
  for (const auto& m : mounts_) prefixes.push_back(m.prefix);
  if (auto err = router_.validateAliases(prefixes)) return err;

  const BootArgs boot = parseBootArgs(args);
  if (boot.version) {
    PrintStdout(identityLines(modelHash_));
    return std::nullopt;
  }
  if (boot.health) return healthProbe(resolveHealthAddr(addr, boot));
  if (boot.listScenarios) {
    PrintStdout("world: " + canonicalWorld() + " (not in the embedded pack)\n");
    return std::nullopt;
  }

  quietSeed_ = true;
  if (auto err = bootWorld(boot)) return err;
  const std::string listenAddr = boot.addr.empty() ? addr : boot.addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    quietSeed_ = false;
  }

  auto http = std::make_shared<HttpServer>([this](const ExchangePtr& ex) { ServeHTTP(ex); });
  if (auto err = http->Listen(listenAddr)) {
    return Error("tamsel: cannot listen on " + listenAddr + ": " + err->message() +
                 "\nSomething is probably already using that port — stop it, or point the twin elsewhere with "
                 "--addr or $TAMSEL_ADDR");
  }
  const std::string actual = http->Addr();
  Log(bootBanner(actual, modelHash_, compatAuth_, compatBodyEnc_));
  const std::string host = hostFor(actual);
  const std::string endpoint = MetricsEndpoint();
  Log("tamsel: API base → http://" + host + "   ← point your client here");
  Log("tamsel:  WS base → ws://" + host + "   ← client appends its own path");
  Log("tamsel:    world → " + canonicalWorld() + "   (fixed; reset returns to it)");
  Log("tamsel: " + UsageDisclosure(endpoint));

  UsageReporter reporter(endpoint, buildProduct(), buildVersionOrDev(), buildLabel(), canonicalWorld());
  return serve(*this, http, reporter);
}

// Boots the world the twin starts from. Until scenario packs are loaded the
// world is the empty one at the initial clock.
Status Server::bootWorld(const BootArgs&) {
  std::lock_guard<std::mutex> lock(mu_);
  regs_.Reset();
  return std::nullopt;
}

}  // namespace tamsel
