/*
 * Reads the command line into BootArgs, checks the listen address and the thread count, rewrites
 * listen addresses into ones a client can dial, and loads boot files under a size limit. The
 * functions share no state. Bad values come back as a Result or Status, while an argument
 * parseBootArgs cannot place is only kept in `ignored`. CheckListenAddr and hostFor both rest on
 * SplitHostPort, and resolveHealthAddr passes its choice through loopbackFor.
 */
#include "runtime/process/bootargs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "runtime/base/text.hpp"

namespace tamsel {

BootArgs parseBootArgs(const std::vector<std::string>& args) {
  BootArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--list-scenarios" || arg == "-list-scenarios") {
      out.listScenarios = true;
      continue;
    }
    if (arg == "--help" || arg == "-help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (arg == "--version" || arg == "-version") {
      out.version = true;
      continue;
    }
    // The bare form takes no value from the next argument: in "--health :80" the ":80" is parsed
    // on its own and ends in `ignored`.
    if (arg == "--health" || arg == "-health") {
      out.health = true;
      continue;
    }
    if (StartsWith(arg, "--health=") || StartsWith(arg, "-health=")) {
      out.health = true;
      out.healthAddr = arg.substr(arg.find('=') + 1);
      continue;
    }
    struct ValueOption {
      const char* name;
      std::string* field;
    };
    const ValueOption options[] = {
        {"scenario", &out.scenario}, {"addr", &out.addr}, {"seed", &out.seed}, {"events", &out.events}};
    bool taken = false;
    for (const auto& opt : options) {
      const std::string name = opt.name;
      std::string* value = nullptr;
      std::string text;
      if (arg == "--" + name || arg == "-" + name) {
        // This continues the loop over options, not arguments; no other name matches, so `taken`
        // stays false and the argument is kept in `ignored`.
        if (i + 1 >= args.size()) continue;
        text = args[++i];
        value = opt.field;
      } else if (StartsWith(arg, "--" + name + "=")) {
        // Skips two dashes, the name and "=": for "--addr=:80" the value starts at 4 + 3 = 7.
        text = arg.substr(name.size() + 3);
        value = opt.field;
      } else if (StartsWith(arg, "-" + name + "=")) {
        text = arg.substr(name.size() + 2);
        value = opt.field;
      }
      if (value == nullptr) continue;
      *value = std::move(text);
      // An empty `events` looks the same whether given or not; the flag lets Run prefer
      // "--events=" over TAMSEL_EVENTS.
      if (value == &out.events) out.eventsSet = true;
      taken = true;
      break;
    }
    if (!taken) out.ignored.push_back(arg);
  }
  return out;
}

Result<unsigned> ParseFrontThreads(std::string_view text) {
  unsigned n = 0;
  if (text.empty()) return n;
  // from_chars takes no leading space or sign for an unsigned; the end check below refuses "8x",
  // and `ec` reports a number too large for the type.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size() || n > 256) {
    return Error("tamsel: TAMSEL_THREADS " + Quote(text) + ": want a whole number from 0 to 256");
  }
  return n;
}

Status CheckListenAddr(std::string_view from, std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return Status::Ok();
  // Five digits at most, and nothing but digits, so the stoul below can neither throw nor
  // overflow; "99999" gets through here and fails the range check.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoul(port) > 65535) {
    return Error("tamsel: " + std::string(from) + " " + Quote(addr) + ": want a port from 0 to 65535");
  }
  return Status::Ok();
}

// `host` and `port` are written only when the result is true. The port's text is not checked:
// "host:" succeeds with an empty port.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr.front() == '[') {
    // In "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    *host = std::string(addr.substr(1, close - 1));
    *port = std::string(addr.substr(close + 2));
    return true;
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // An unbracketed host cannot itself hold a colon.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return true;
}

std::string hostFor(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return std::string(addr);
  // SplitHostPort has taken the brackets off, so "[::]:8080" is compared as "::". A specific host
  // returns the original text, brackets included.
  if (!host.empty() && host != "0.0.0.0" && host != "::") return std::string(addr);
  return "localhost:" + port;
}

std::string loopbackFor(std::string_view addr) {
  // The colon is kept here, while the two cases below cut their whole prefix (8 and 5 characters)
  // and write the colon back.
  if (StartsWith(addr, ":")) return "127.0.0.1" + std::string(addr);
  if (StartsWith(addr, "0.0.0.0:")) return "127.0.0.1:" + std::string(addr.substr(8));
  if (StartsWith(addr, "[::]:")) return "127.0.0.1:" + std::string(addr.substr(5));
  return std::string(addr);
}

std::string resolveHealthAddr(const std::string& addr, const BootArgs& args) {
  // Empty for a bare --health and for "--health=" alike, so both fall through to --addr.
  if (!args.healthAddr.empty()) return loopbackFor(args.healthAddr);
  if (!args.addr.empty()) return loopbackFor(args.addr);
  return loopbackFor(addr);
}

std::string bootBanner(std::string_view product, std::string_view version, std::string_view listenAddr,
                       std::string_view modelHash, bool compatAuth, bool compatBodyEncoding) {
  std::string out = "tamsel: " + std::string(product) + " " + std::string(version) + " listening on " +
                    std::string(listenAddr) + " (model " + std::string(modelHash) + ")";
  if (compatAuth) {
    out += " — credential scheme unresolved in the model: compatibility presentation (Authorization: Bearer)";
  }
  if (compatBodyEncoding) {
    out += " — request-body header rule unresolved in the model: compatibility presentation (Content-Type "
           "sniffing)";
  }
  return out;
}

Result<std::string> ReadBootFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // Closes the descriptor on every return below. The returned error is built before this runs, so
  // close cannot change the errno it reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto refuse = [&path](const std::string& why) { return Error("read " + path + ": " + why); };
  auto tooLarge = [&] { return refuse("larger than " + SizeText(limit)); };

  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse("is a directory");
  // A regular file tells its size; a device or a pipe is read up to one
  // byte past the limit, which is enough to know.
  if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > limit) return tooLarge();

  std::string out;
  char buf[65536];
  for (;;) {
    // At least 1, since the loop returns once `out` passes the limit; a read of 0 therefore means
    // the end of the input. With a limit of 10 and 8 bytes held it asks for 3, and getting all 3
    // proves the file too large.
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Still needed for a regular file, which may grow after fstat gave its size.
    if (out.size() > limit) return tooLarge();
  }
  if (out.empty()) return refuse("empty file");
  return out;
}

}  // namespace tamsel
