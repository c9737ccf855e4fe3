/*
 * Decides whether usage reports are sent, keeps an install id on disk and posts the reports.
 * ChooseUsageReports settles the endpoint or the opt-out, and UsageDisclosure puts that choice
 * into words. The serving loop gets its id from installIDPaths and installID and passes it to each
 * Send, which encodes what Build gathers and hands the text to a detached thread. A failed post is
 * dropped, and an id that cannot be stored still serves for the current run.
 */
#include "runtime/process/usage_report.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/base/build_info.hpp"
#include "runtime/base/log.hpp"
#include "runtime/base/text.hpp"
#include "runtime/http/client.hpp"
#include "runtime/http/http_types.hpp"
#include "runtime/json/json_writer.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kIDFileName = ".tamsel-free-id";
// Bounds one post. The serving loop may stop waiting sooner: with its default bound of 2000 ms it
// waits for the stop report until 1950 ms after the signal.
constexpr std::chrono::seconds kReportDeadline{3};

// A path without a slash lies in the current directory, and a file directly under the root keeps
// "/" as its directory instead of becoming empty: "/twin" gives "/", "/opt/twin" gives "/opt".
std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Gives the empty text when the link cannot be read, as on systems without /proc; installIDPaths
// then leaves out the candidate beside the executable.
std::string executablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target short without an error, so a completely filled buffer counts as a
  // failure: the path in it may be incomplete.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  // The link reads "<path> (deleted)" once the file has been replaced.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config; the
// empty text when neither can be used.
std::string userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value yields the empty text at once; HOME is consulted only when the variable is
  // unset or empty.
  if (xdg != nullptr && *xdg != '\0') return xdg[0] == '/' ? std::string(xdg) : std::string();
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return joinPath(home, ".config");
}

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the directory and any missing parents with mode 0755 (less the
// umask); true when the directory exists afterwards.
bool makeDirs(const std::string& path) {
  if (isDir(path)) return true;
  // Each prefix that ends before a slash is created in turn, then the whole path: "/a/b" makes
  // "/a" and then "/a/b". Starting at 1 skips the leading slash, which would otherwise give an
  // empty prefix.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    // EEXIST is no failure, since parents usually exist and another process may create one
    // meanwhile. It is also reported for a plain file of that name, which is why the result comes
    // from isDir at the end.
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return isDir(path);
}


// Opens an existing or new install-id file without waiting: a FIFO, a device
// or anything else that is not a regular file is refused (-1), so that the
// id never holds up serving.
int openRegular(const std::string& path, int flags) {
  // O_NONBLOCK keeps open itself from waiting on a FIFO with no peer. The mode matters only when
  // the flags include O_CREAT.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st{};
  // The type is checked on the open descriptor rather than the path, so the answer holds for the
  // very file that will be read or written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readFile(const std::string& path, std::string& out) {
  const int fd = openRegular(path, O_RDONLY);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any data arrives; that is retried, while other errors
    // end the loop with false and may leave part of the content in `out`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool writeFile(const std::string& path, std::string_view data) {
  const int fd = openRegular(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  bool ok = true;
  size_t off = 0;
  while (ok && off < data.size()) {
    // One write may take only part of the data, so `off` moves on by what was accepted and the
    // loop sends the rest.
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts towards success
  // too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

std::string EncodeFreeReport(const FreeReport& r) {
  // The record goes out the way a default JSON encoder writes it, so '<',
  // '>' and '&' in its texts are escaped.
  constexpr bool kEscapeHTML = true;
  std::string out;
  out.reserve(256 + 48 * r.Routes.size());
  const auto member = [&](std::string_view key, std::string_view text) {
    // An empty `out` marks the first member, which opens the object; later ones get a comma. Hence
    // nothing may be appended before the first call.
    out += out.empty() ? '{' : ',';
    AppendJSONString(out, key, kEscapeHTML);
    out += ':';
    AppendJSONString(out, text, kEscapeHTML);
  };
  member("product", r.Product);
  member("version", r.Version);
  member("edition", r.Edition);
  member("world", r.World);
  member("os", r.OS);
  member("arch", r.Arch);
  member("install_id", r.InstallID);
  member("event", r.Event);
  out += ",\"uptime_s\":";
  out += std::to_string(r.UptimeS);
  out += ",\"routes\":{";
  bool first = true;
  for (const auto& [key, count] : r.Routes) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, key, kEscapeHTML);
    out += ':';
    out += std::to_string(count);
  }
  // The first brace closes the routes, the second the record; with no routes the text ends in
  // "routes":{}}.
  out += "}}";
  return out;
}

std::string BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

UsageChoice ChooseUsageReports(const EnvLookup& env, std::string_view buildEndpoint) {
  UsageChoice choice;
  const std::string doNotTrack = env("DO_NOT_TRACK");
  if (!doNotTrack.empty() && doNotTrack != "0") {
    // Only the empty text and "0" let reporting go on here; even "false" opts out.
    choice.optedOutBy = "DO_NOT_TRACK";
    choice.optedOutValue = doNotTrack;
    return choice;
  }
  const std::string setting = env("TAMSEL_USAGE_REPORT");
  const std::string lower = ToLowerASCII(setting);
  if (lower == "off" || lower == "false" || lower == "0" || lower == "no") {
    choice.optedOutBy = "TAMSEL_USAGE_REPORT";
    // The value is kept as the user typed it, not in lower case, so that "OFF" is shown as "OFF"
    // in the disclosure.
    choice.optedOutValue = setting;
    return choice;
  }
  const std::string fromEnv = env("TAMSEL_METRICS_URL");
  choice.endpoint = fromEnv.empty() ? std::string(buildEndpoint) : fromEnv;
  return choice;
}

std::string UsageDisclosure(const UsageChoice& choice) {
  // Tested before the endpoint, because an opt-out leaves the endpoint empty as well and would
  // otherwise be explained as a missing setting.
  if (!choice.optedOutBy.empty()) {
    return "   usage → reporting is off: " + choice.optedOutBy + " is " + Quote(choice.optedOutValue);
  }
  if (choice.endpoint.empty()) {
    return "   usage → reporting is off; set TAMSEL_METRICS_URL to report anonymous usage (product, version, "
           "os/arch, install id, per-route request counts) at start, hourly and at exit";
  }
  return "   usage → anonymous usage (product, version, os/arch, install id, per-route request counts) is "
         "reported to " +
         choice.endpoint + " at start, hourly and at exit; DO_NOT_TRACK=1 or TAMSEL_USAGE_REPORT=off turns it off";
}

std::vector<std::string> installIDPaths(std::string_view productName) {
  std::vector<std::string> paths;
  if (const std::string exe = executablePath(); !exe.empty())
    paths.push_back(joinPath(dirOf(exe), kIDFileName));
  if (const std::string config = userConfigDir(); !config.empty()) {
    const std::string dir = joinPath(joinPath(config, "tamsel"), productOrDefault(productName));
    if (makeDirs(dir)) paths.push_back(joinPath(dir, kIDFileName));
  }
  return paths;
}

std::string installID(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    std::string content;
    if (!readFile(path, content)) continue;
    content = std::string(TrimASCIISpace(content));
    // Only the length is checked, so any 32 characters are accepted as an id. A file of another
    // length is passed over and may be overwritten below.
    if (content.size() == 32) return content;
  }

  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  // Two hex digits for each of the 16 bytes give the 32 characters that the check above demands on
  // the next run.
  const std::string id = HexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));

  const std::string line = id + "\n";
  for (const auto& path : paths)
    if (writeFile(path, line)) return id;

  Log("tamsel: could not write " + std::string(kIDFileName) + " under any of [" + Join(paths, " ") +
      "] — usage reports carry a fresh install id each run");
  return id;
}

UsageReporter::UsageReporter(std::string endpoint, std::string product, std::string version,
                             std::string buildLabel, std::string world)
    : endpoint_(std::move(endpoint)),
      product_(productOrDefault(product)),
      version_(versionOrDev(version)),
      buildLabel_(std::move(buildLabel)),
      world_(std::move(world)) {}

std::string UsageReporter::userAgent() const {
  return product_ + "/" + version_ + " (" + buildLabel_ + ")";
}

FreeReport UsageReporter::Build(std::string event, std::chrono::system_clock::time_point start,
                                std::chrono::system_clock::time_point now, std::string installId,
                                const RequestCounters& counters) const {
  FreeReport r;
  r.Product = product_;
  r.Version = version_;
  r.Edition = buildLabel_;
  r.World = world_;
  r.OS = BuildOS();
  r.Arch = BuildArch();
  r.InstallID = std::move(installId);
  r.Event = std::move(event);
  // Measured on the system clock, so a clock adjustment during the run shifts the figure. An
  // uptime of 90.5 s is reported as 90.
  r.UptimeS = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  r.Routes = counters.routeCounts();
  return r;
}

std::shared_future<void> UsageReporter::Send(std::string event, std::chrono::system_clock::time_point start,
                                             std::string installId, const RequestCounters& counters) const {
  // Shared because the promise must outlive this call: the detached thread fulfils it later, and
  // the handler below needs it when no thread could start.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> finished = done->get_future().share();
  if (!enabled()) {
    done->set_value();
    return finished;
  }

  // Encoded on the caller's thread, so the counters are read before Send returns. The thread gets
  // its own copies and uses neither the counters nor the reporter, which may be gone by then.
  std::string body = EncodeFreeReport(
      Build(std::move(event), start, std::chrono::system_clock::now(), std::move(installId), counters));
  Headers headers;
  headers.Set("Content-Type", "application/json");
  headers.Set("User-Agent", userAgent());

  try {
    std::thread([done, endpoint = endpoint_, headers = std::move(headers), body = std::move(body)] {
      // An exception leaving the thread would terminate the process. Swallowing it here also lets
      // set_value run, without which a waiter on the future would not be released normally.
      try {
        (void)HttpPost(endpoint, headers, body, kReportDeadline);  // the outcome is of no interest
      } catch (...) {
      }
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    // Reached when the thread failed to start, so its body never ran and the promise is fulfilled
    // only once.
    done->set_value();  // no thread, no report
  }
  return finished;
}

}  // namespace tamsel
