/*
 * Starts a child process with fork and execve, captures its output in two temporary files, and
 * lets a test poll those files and the exit status. The constructor builds environment, arguments
 * and descriptors first and forks last. Wait reaps the child and caches its status; the destructor
 * kills and reaps a child whose status was never cached, then removes the files. The readers
 * reopen a file on each call, so they work both while the child runs and after it ends.
 */
#include "e2e/twin_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace e2e {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pid keeps test processes running side by side apart, the counter the files within one. The
// first object of process 812 gets /tmp/vek-e2e-812-1.out and /tmp/vek-e2e-812-2.err.
std::string TempPath(const char* what) {
  static int counter = 0;
  return "/tmp/vek-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "." + what;
}

}  // namespace

TwinProcess::TwinProcess(std::vector<std::string> args, std::map<std::string, std::string> env,
                         LaunchOptions options)
    : outPath_(TempPath("out")), errPath_(TempPath("err")) {
  // Everything the child needs is prepared before fork: between fork and
  // exec the child only duplicates descriptors, so other threads of the test
  // process (receivers) cannot leave it stuck on a lock.
  static const char* const kCleared[] = {"TAMSEL_ADDR", "TAMSEL_GATEWAY_TOKEN", "TAMSEL_EVENTS",
                                         "TAMSEL_METRICS_URL", "DO_NOT_TRACK", "TAMSEL_USAGE_REPORT",
                                         "TAMSEL_SEED", "TAMSEL_NETWORK", "TAMSEL_SCENARIO",
                                         "TAMSEL_EGRESS_RETAIN", "TAMSEL_SEED_GATE"};
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that the caller also sets is dropped, so the child sees that name
    // once, with the caller's value.
    bool cleared = env.count(name) > 0;
    for (const char* c : kCleared) cleared |= name == c;
    if (!cleared) envStrings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These pointers refer into envStrings, which must not grow or change from here until execve.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string bin = options.binary;
  std::vector<char*> argv;
  argv.push_back(bin.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps this descriptor out of the executed program; the copies dup2 makes lack
  // the flag and stay open.
  int outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (options.closedStdout) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      ::close(fds[0]);
      ::close(outFd);
      outFd = fds[1];
    }
  }
  const int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int cpu : options.cpus) CPU_SET(cpu, &cpus);
  struct sigaction ignore {}, byDefault {};
  ignore.sa_handler = SIG_IGN;
  byDefault.sa_handler = SIG_DFL;
  pid_ = ::fork();
  if (pid_ == 0) {
    // A handler does not survive exec, but an ignored signal does: the test
    // process may itself have been started with SIGINT ignored.
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(sig, &byDefault, nullptr);
    // Runs after the defaults are set, so a signal named in both lists ends up ignored.
    for (int sig : options.ignoredSignals) ::sigaction(sig, &ignore, nullptr);
    // Status 126 means the CPU mask was refused and 127 that execve failed. _exit skips the exit
    // handlers and stream buffers inherited from the test process.
    if (!options.cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(126);
    if (options.noStdio) {
      ::close(STDIN_FILENO);
      ::close(STDOUT_FILENO);
    } else {
      ::dup2(outFd, STDOUT_FILENO);
    }
    ::dup2(errFd, STDERR_FILENO);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
}

std::string TwinProcess::DescriptorTarget(int fd) const {
  const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
  char target[256];
  // readlink adds no terminating zero, so the length must come from its result.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

TwinProcess::~TwinProcess() {
  // With a cached status the child is already reaped and its pid may belong to another process,
  // which must not be killed.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

std::optional<int> TwinProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal is reported as shells do: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a limit of zero notices a child that has already ended.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TwinProcess::Signal(int sig) { ::kill(pid_, sig); }

std::string TwinProcess::Stdout() const { return ReadFile(outPath_); }
std::string TwinProcess::Stderr() const { return ReadFile(errPath_); }

bool TwinProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Each of the two waits gets the full limit, so the call can take about twice as long.
int TwinProcess::ListenPort(std::chrono::milliseconds limit) const {
  // The banner is followed by the base lines; the usage line is the last of
  // them, so once it is there every boot line can be read.
  if (!WaitForStderr("listening on ", limit) || !WaitForStderr("usage → ", limit)) return 0;
  static const std::regex re("listening on \\S*:(\\d+) ");
  std::smatch m;
  const std::string err = Stderr();
  return std::regex_search(err, m, re) ? std::stoi(m[1]) : 0;
}

RunResult RunTwin(std::vector<std::string> args, std::map<std::string, std::string> env) {
  TwinProcess p(std::move(args), std::move(env));
  RunResult r;
  // On a timeout the status stays empty, the output so far is still returned, and the destructor
  // of p kills the child.
  r.status = p.Wait(std::chrono::seconds(20));
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace e2e
