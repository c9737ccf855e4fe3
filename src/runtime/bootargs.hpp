// The command line and the texts boot prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

struct BootArgs {
  std::string addr;
  std::string scenario;
  std::string seed;
  bool listScenarios = false;
  std::string events;
  bool eventsSet = false;  // --events was given, even with an empty value
  bool version = false;
  bool health = false;
  std::string healthAddr;
};

// Options take the forms -x v, --x v, -x=v and --x=v; unknown arguments are
// ignored and a later occurrence overwrites an earlier one.
BootArgs parseBootArgs(const std::vector<std::string>& args);

// ":8080" and "0.0.0.0:8080" and "[::]:8080" -> "localhost:8080"; any other
// address is returned unchanged.
std::string hostFor(std::string_view addr);

// ":8080" -> "127.0.0.1:8080"; "0.0.0.0:x" and "[::]:x" -> "127.0.0.1:x".
std::string loopbackFor(std::string_view addr);

// The address --health probes: its own value, else --addr, else `addr`.
std::string resolveHealthAddr(const std::string& addr, const BootArgs& args);

std::string bootBanner(std::string_view listenAddr, std::string_view modelHash, bool compatAuth,
                       bool compatBodyEncoding);

// Splits "host:port" ("[::1]:80" gives "::1" and "80"); false when there is
// no port or the brackets are unbalanced.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace tamsel
