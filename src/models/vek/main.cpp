// The mail twin's program entry.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/vek/twin.hpp"
#include "runtime/log.hpp"

int main(int argc, char** argv) {
  // A closed socket or standard output is a write error, never the end of
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::string addr = tamsel::ProcessEnv("TAMSEL_ADDR");
  if (addr.empty()) addr = ":8080";

  auto server = vek::newTwin(twinapi::TwinSpec{});
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto err = server->Run(addr, args);
  if (err) tamsel::Log(err->message());
  std::fflush(stdout);
  // Background tasks (reports, connections) may still run; the process ends
  // here without unwinding them.
  std::_Exit(err ? 1 : 0);
}
