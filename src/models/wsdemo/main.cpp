// The demo streaming twin's program entry.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/wsdemo/demo.hpp"
#include "runtime/twinapi.hpp"

int main(int argc, char** argv) {
  // A closed socket or standard output is a write error, never the end of
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::string addr = twinapi::ProcessEnv("TAMSEL_ADDR");
  if (addr.empty()) addr = ":8080";

  auto server = wsdemo::newTwin(twinapi::TwinSpec{});
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto err = twinapi::Run(*server, addr, args);
  if (!err.ok()) twinapi::Log(err.message());
  std::fflush(stdout);
  // Background tasks (reports, connections) may still run; the process ends
  // here without unwinding them.
  std::_Exit(err.ok() ? 0 : 1);
}
