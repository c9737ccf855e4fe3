// The command line, the files its options name, and the texts boot prints.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"

namespace tamsel {

// The most a boot file (a --scenario file, a --seed document, a
// TAMSEL_NETWORK body) may hold: 64 MiB.
inline constexpr size_t kMaxBootFileBytes = size_t{64} << 20;

// Reads a file named on the command line or in the environment, whole. A
// directory, an empty file, and a file (or device) with more than `limit`
// bytes are refused, the latter without reading more than one byte past
// the limit: "read PATH: is a directory", "read PATH: empty file", "read
// PATH: larger than 64 MiB". A file that cannot be opened gives "open PATH:
// " and the system's reason.
Result<std::string> ReadBootFile(const std::string& path, size_t limit = kMaxBootFileBytes);

struct BootArgs {
  std::string addr;
  std::string scenario;
  std::string seed;
  bool listScenarios = false;
  std::string events;
  bool eventsSet = false;  // --events was given, even with an empty value
  bool version = false;
  bool help = false;  // --help, -help or -h
  bool health = false;
  std::string healthAddr;
  // The arguments no rule took (a value option at the end of the line with
  // no value after it among them), in order; Run names each on standard
  // error.
  std::vector<std::string> ignored;
};

// Options take the forms -x v, --x v, -x=v and --x=v; unknown arguments are
// ignored (and kept in `ignored`) and a later occurrence overwrites an
// earlier one. A value is never read as an option: --addr --help sets addr
// to "--help".
BootArgs parseBootArgs(const std::vector<std::string>& args);

// The front's thread count from the text of TAMSEL_THREADS: a whole number
// from 0 to 256 (0, like the empty text, leaves the count to the front's
// default). Anything else is refused: "tamsel: TAMSEL_THREADS "8x": want a
// whole number from 0 to 256".
Result<unsigned> ParseFrontThreads(std::string_view text);

// Refuses a listen address whose port is not a whole number from 0 to 65535
// ("127.0.0.1:99999", ":http", "host:"): "tamsel: FROM "ADDR": want a port
// from 0 to 65535", FROM naming where the address came from. An address
// with no port to split off is left to the listener, which names it.
Status CheckListenAddr(std::string_view from, std::string_view addr);

// ":8080" and "0.0.0.0:8080" and "[::]:8080" -> "localhost:8080"; any other
// address is returned unchanged.
std::string hostFor(std::string_view addr);

// ":8080" -> "127.0.0.1:8080"; "0.0.0.0:x" and "[::]:x" -> "127.0.0.1:x".
std::string loopbackFor(std::string_view addr);

// The address --health probes: its own value, else --addr, else `addr`.
std::string resolveHealthAddr(const std::string& addr, const BootArgs& args);

// The line logged once the twin listens: who it is (product and version as
// reported), where it listens, its model, and the compatibility notes.
std::string bootBanner(std::string_view product, std::string_view version, std::string_view listenAddr,
                       std::string_view modelHash, bool compatAuth, bool compatBodyEncoding);

// Splits "host:port" ("[::1]:80" gives "::1" and "80"); false when there is
// no port or the brackets are unbalanced.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace tamsel
