// The anonymous usage report: the install id that ties reports of one
// installation together across runs, and the small JSON record, with the
// request counters' route counts, posted to the metrics endpoint on start,
// every hour and on stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/process_env.hpp"
#include "runtime/base/request_counters.hpp"

namespace tamsel {

// One usage report, members in the order they are written.
struct FreeReport {
  std::string Product;
  std::string Version;
  std::string Edition;
  std::string World;
  std::string OS;
  std::string Arch;
  std::string InstallID;
  std::string Event;  // "start", "heartbeat" or "stop"
  int64_t UptimeS = 0;
  std::map<std::string, uint64_t> Routes;
};

// {"product":...,"version":...,"edition":...,"world":...,"os":...,"arch":...,
//  "install_id":...,"event":...,"uptime_s":N,"routes":{...}} with the routes
// in sorted key order; no trailing line feed.
std::string EncodeFreeReport(const FreeReport& report);

// The operating system and processor architecture this program was built
// for, in the short lower-case names the reports use ("linux", "amd64").
std::string BuildOS();
std::string BuildArch();

// Where the install id file ".tamsel-free-id" may live, in order of
// preference: next to the executable, then <config dir>/tamsel/<product>
// (product "twin" when empty), the config dir being $XDG_CONFIG_HOME or
// else $HOME/.config. The config directory is created here (0755); it is a
// candidate only when it exists afterwards.
std::vector<std::string> installIDPaths(std::string_view productName);

// The install id: the first candidate file whose trimmed content is 32
// characters long, else a fresh random id (32 lower-case hex digits) written
// to the first candidate that takes it. Only regular files are read or
// written; a FIFO or a device in a candidate's place is passed over at once. When none does, a warning is logged
// and the fresh id is returned all the same. The empty text when the random
// source fails.
std::string installID(const std::vector<std::string>& paths);

// Where reports go, or why none are sent. The user opts out with
// DO_NOT_TRACK set to anything but the empty text or "0", or with
// TAMSEL_USAGE_REPORT set to "off", "false", "0" or "no" in any case
// (DO_NOT_TRACK is looked at first). Otherwise reports go to
// TAMSEL_METRICS_URL when it is set, else to the build's endpoint; an empty
// endpoint turns them off too.
struct UsageChoice {
  std::string endpoint;  // empty: no reports
  std::string optedOutBy;  // the variable that turned them off, when one did
  std::string optedOutValue;
};
UsageChoice ChooseUsageReports(const EnvLookup& env, std::string_view buildEndpoint);

// The boot line's text (after "tamsel: ") saying whether reports are sent,
// where, and how to change that.
std::string UsageDisclosure(const UsageChoice& choice);

// Posts usage reports to the metrics endpoint, each in a thread of its own;
// failures are ignored without a trace. An empty endpoint turns reports off.
class UsageReporter {
 public:
  UsageReporter(std::string endpoint, std::string product, std::string version,
                std::string buildLabel, std::string world);

  bool enabled() const { return !endpoint_.empty(); }

  // The report for the event at time `now`: uptime in whole seconds since
  // `start` (truncated), routes copied from the counters.
  FreeReport Build(std::string event, std::chrono::system_clock::time_point start,
                   std::chrono::system_clock::time_point now, std::string installId,
                   const RequestCounters& counters) const;

  // Builds the report now (with the current time) and posts it in the
  // background with a 3-second deadline. The future is ready once the attempt
  // has ended, however it ended; when reports are off it is ready at once.
  std::shared_future<void> Send(std::string event, std::chrono::system_clock::time_point start,
                                std::string installId, const RequestCounters& counters) const;

  // "<product>/<version> (<build label>)".
  std::string userAgent() const;
  // The product name reported ("twin" when none was given).
  const std::string& product() const { return product_; }

 private:
  std::string endpoint_;
  std::string product_;
  std::string version_;
  std::string buildLabel_;
  std::string world_;
};

}  // namespace tamsel
