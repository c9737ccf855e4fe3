// The mail twin's program entry.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "models/vek/twin.hpp"
#include "runtime/twinapi.hpp"

namespace {

// A process started with a standard descriptor closed (`vek-twin >&-`) would
// hand that number to the first socket it opens, and the console would then
// write into a client's connection. Each missing one reads or writes
// /dev/null instead.
void FillMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null != -1 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  FillMissingStandardDescriptors();
  // A closed socket or standard output is a write error, never the end of
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::string addr = twinapi::ProcessEnv("TAMSEL_ADDR");
  if (addr.empty()) addr = ":8080";

  auto server = vek::newTwin(twinapi::TwinSpec{});
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto err = twinapi::Run(*server, addr, args);
  if (!err.ok()) twinapi::Log(err.message());
  std::fflush(stdout);
  // Background tasks (reports, connections) may still run; the process ends
  // here without unwinding them.
  std::_Exit(err.ok() ? 0 : 1);
}
