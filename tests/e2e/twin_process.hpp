// Starts the real vek-twin binary for end-to-end tests: arguments and extra
// environment in, standard output and error captured to files, waits bounded
// so that a broken binary fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// How the process is started, beyond its arguments and environment.
struct LaunchOptions {
  // The program to run: the build's twin unless another path is given (a
  // copy elsewhere, to control what lies next to the executable).
  std::string binary = VEK_TWIN_BINARY;
  // Standard output is a pipe whose reading end is already closed, so every
  // write to it fails; Stdout() is then empty.
  bool closedStdout = false;
  // The process starts without descriptors 0 and 1 (as `twin <&- >&-`
  // does), so the first files or sockets it opens would take those numbers.
  bool noStdio = false;
  // The CPUs the process may run on (its affinity mask); empty: the test's.
  std::vector<int> cpus;
  // Signals the process starts with ignored, as a shell starts a background
  // job with SIGINT ignored. Every other one of SIGINT, SIGHUP and SIGTERM
  // starts at its default, whatever the test process does with it.
  std::vector<int> ignoredSignals;
};

class TwinProcess {
 public:
  TwinProcess(std::vector<std::string> args, std::map<std::string, std::string> env = {},
              LaunchOptions options = {});
  ~TwinProcess();

  // Waits up to `limit` for the process to end; its exit status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int sig);
  std::string Stdout() const;
  std::string Stderr() const;
  int Pid() const { return pid_; }
  // What the process's descriptor `fd` refers to, as /proc shows it.
  std::string DescriptorTarget(int fd) const;
  // Waits until standard error holds `text`; false after `limit`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const;
  // The port of the "listening on" banner, once the banner and the base lines
  // after it are printed; 0 otherwise.
  int ListenPort(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// Runs the binary to its end (bounded) and returns (status, stdout, stderr).
struct RunResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};
RunResult RunTwin(std::vector<std::string> args, std::map<std::string, std::string> env = {});

}  // namespace e2e
