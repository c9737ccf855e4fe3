// The real binary: command line, listening, signals and usage reports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "e2e/twin_process.hpp"
#include "runtime/http/client.hpp"
#include "support/gzip.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The text of the last log line of `err`, without its time stamp and line
// feed.
std::string LastLine(const std::string& err) {
  std::string_view text = err;
  // The final line feed goes first; otherwise rfind below would stop at it and the last line would
  // come out empty.
  if (text.ends_with('\n')) text.remove_suffix(1);
  // For a text of one line rfind returns npos, and npos + 1 wraps to 0, so the whole text is kept.
  text = text.substr(text.rfind('\n') + 1);
  // The stamp is a date and a time, each followed by a space, so the text starts after the second
  // space: "D T tamsel: x" gives "tamsel: x". With fewer than two spaces the line is returned
  // whole.
  const size_t at = text.find(' ', text.find(' ') + 1);
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

TEST(Binary, VersionPrintsIdentityLines) {
  for (std::string flag : {"--version", "-version"}) {
    auto r = RunTwin({flag, "--health"});  // --version wins
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("vek-twin 0.0.2\nmodel_hash: sha256:", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\ncommit: "), std::string::npos);
    // The tail compared is 12 characters, line feed included, which makes the contract line the
    // last one printed. The hash and commit values are left open.
    EXPECT_EQ(r.out.substr(r.out.size() - 12), "contract: 9\n");
  }
}

// Help comes first, whatever else the line asks for; a bad scenario is
// never looked at.
TEST(Binary, HelpPrintsTheTablesAndExits) {
  for (std::string flag : {"--help", "-help", "-h"}) {
    // The flag stands between requests that would fail by themselves, an unknown scenario and a
    // health check of a port nobody serves, so status 0 shows that neither was acted on.
    auto r = RunTwin({"--version", "--scenario=nope", flag, "--health=127.0.0.1:1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Usage: vek-twin [options]\n\nOptions:\n")) << r.out;
    EXPECT_NE(r.out.find("\nEnvironment:\n  TAMSEL_ADDR "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Relies on nothing listening on loopback port 1. The message is matched only up to its last
// colon, since the reason after it is left open.
TEST(Binary, HealthAgainstNothingFails) {
  auto r = RunTwin({"--health=127.0.0.1:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tamsel: not serving at 127.0.0.1:1: "), std::string::npos) << r.err;
}

TEST(Binary, BootsServesAndStopsOnInterrupt) {
  TwinProcess twin({"--addr=127.0.0.1:0", "--verbose"}, {{"TAMSEL_ADDR", ":1"}});
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string err = twin.Stderr();
  EXPECT_NE(err.find("tamsel: API base → http://" + host + "   ← point your client here"), std::string::npos);
  EXPECT_NE(err.find("tamsel:  WS base → ws://" + host + "   ← client appends its own path"), std::string::npos);
  EXPECT_NE(err.find("tamsel:    world → vek_mailroom   (fixed; reset returns to it)"), std::string::npos);
  EXPECT_NE(err.find("usage → reporting is off"), std::string::npos);
  EXPECT_NE(err.find(" tamsel: ignoring unknown argument \"--verbose\"\n"), std::string::npos) << err;

  auto health = RunTwin({"--health=" + host});
  EXPECT_EQ(health.status, 0) << health.err;
  auto version = tamsel::HttpGet("http://" + host + "/_tamsel/version", 5s);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->status, 200);

  // A second twin on the same port explains itself in one line, with the
  // hint; an address that is not this machine's gets no hint.
  const struct {
    std::string addr;
    std::string line;
  } refused[] = {
      {host, "tamsel: cannot listen on " + host + ": listen tcp " + host +
                 ": bind: address already in use. Something is probably already using that port — stop it, or "
                 "point the twin elsewhere with --addr or $TAMSEL_ADDR"},
      {"192.0.2.1:0",
       "tamsel: cannot listen on 192.0.2.1:0: listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  // The first twin must still be running here, since it is what keeps the port in use.
  for (const auto& c : refused) {
    auto second = RunTwin({"--addr=" + c.addr}, {{"TAMSEL_EVENTS", "off"}});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(LastLine(second.err), c.line) << second.err;
    // The inner find locates the first "Something", the outer one looks for a second. Without a
    // first, npos + 1 wraps to 0 and the search simply runs again from the start, so the check
    // holds for no hint as well as for one.
    EXPECT_EQ(second.err.find("Something", second.err.find("Something") + 1), std::string::npos) << second.err;
  }

  twin.Signal(SIGINT);
  EXPECT_EQ(twin.Wait(10s), 0);
}

// The probe is started without being passed the token, so the gateway check turns it away. A twin
// that answers 403 counts as unhealthy, and the message gives the status instead of "not serving".
TEST(Binary, HealthFailsBehindTheGateway) {
  TwinProcess twin({"--addr=127.0.0.1:0"}, {{"TAMSEL_GATEWAY_TOKEN", "t"}});
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0);
  // A bare --health takes the address to probe from --addr, unlike the --health=host form used
  // above.
  auto health = RunTwin({"--health", "--addr=127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(health.status, 1);
  EXPECT_NE(health.err.find("answered 403 Forbidden on /_tamsel/version"), std::string::npos) << health.err;
  twin.Signal(SIGTERM);
  EXPECT_EQ(twin.Wait(10s), 0);
}

// Standard output polled until it holds a line matching `re`; the text it
// holds then.
std::string WaitForStdoutLine(const TwinProcess& twin, const std::regex& re, std::chrono::milliseconds limit) {
  // A steady clock keeps the limit right when the wall clock is set during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string out = twin.Stdout();
  while (!std::regex_search(out, re) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    out = twin.Stdout();
  }
  // Also reached when the time is up, with whatever was read last, so the caller has to match the
  // text again to tell success from a timeout.
  return out;
}

TEST(Binary, PrintsEachRequestOnStdoutAsItHappens) {
  TwinProcess twin({"--addr=127.0.0.1:0"}, {{"TAMSEL_EVENTS", ""}});
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  EXPECT_NE(twin.Stderr().find(
                "tamsel: printing events to stdout (scope private,writes,control; --events=off to silence)"),
            std::string::npos)
      << twin.Stderr();
  // A path without a route is enough: the request is answered 404 and is still printed as an
  // event. ok() only says that an answer came, whatever its status.
  auto reply = tamsel::HttpPost("http://127.0.0.1:" + std::to_string(port) + "/letters", {}, "{}", 5s);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->status, 404);
  // The line is there while the twin still runs: standard output is flushed
  // line by line, and the boot world's own events are not printed.
  const std::regex line(R"(^00:00:00\.000 REQ POST /letters -> 404 \(\d+ms\)\n$)");
  // Has to be read before the signal below: a line held back in a buffer would come out only at
  // exit, and reading after that would hide the missing flush.
  const std::string out = WaitForStdoutLine(twin, line, 10s);
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  twin.Signal(SIGINT);
  EXPECT_EQ(twin.Wait(10s), 0);
}

// Class names are case sensitive, so "Writes" is refused from either source. In the last case the
// variable holds a valid value, so the refusal can only come from the flag.
TEST(Binary, EventsScopeFromFlagOrEnvironment) {
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--events=Writes"}, {}},
           {{}, {{"TAMSEL_EVENTS", "Writes"}}},
           {{"--events", "Writes"}, {{"TAMSEL_EVENTS", "off"}}},  // the flag wins
       }) {
    auto withAddr = args;
    withAddr.push_back("--addr=127.0.0.1:0");
    auto r = RunTwin(withAddr, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("unknown event class \"Writes\" (classes: private, public, writes, reads, control; or "
                         "on/off/all)"),
              std::string::npos)
        << r.err;
  }

  // The opposite case: the variable asks for everything and the flag for nothing. One request is
  // made so that there is something to print.
  TwinProcess quiet({"--addr=127.0.0.1:0", "--events=off"}, {{"TAMSEL_EVENTS", "all"}});
  const int port = quiet.ListenPort();
  ASSERT_GT(port, 0) << quiet.Stderr();
  EXPECT_TRUE(tamsel::HttpPost("http://127.0.0.1:" + std::to_string(port) + "/letters", {}, "{}", 5s).ok());
  quiet.Signal(SIGINT);
  EXPECT_EQ(quiet.Wait(10s), 0);
  // Both outputs are checked after the exit, so that anything written late or at shutdown would be
  // caught too.
  EXPECT_EQ(quiet.Stderr().find("printing events"), std::string::npos);
  EXPECT_EQ(quiet.Stdout(), "");
}

// A loopback receiver that records the body of every POST it is sent.
class ReportReceiver {
 public:
  ReportReceiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind takes a free one; getsockname then reads
    // back which, for port().
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    // Started in the constructor's body, not in an initializer: mu_ and requests_ are declared
    // after thread_ and must exist before Loop uses them. The socket already listens by now, so a
    // caller may connect as soon as the constructor returns.
    thread_ = std::thread([this] { Loop(); });
  }
  ~ReportReceiver() {
    // The flag is set before the socket is shut down, so that Loop finds it set if it is between
    // two connections. A blocked accept is woken by the shutdown, which on Linux closing alone
    // would not do; without it the join would hang.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because Loop may append while the caller still looks at
  // the result.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time on the receiver's own thread: reads a whole request, answers
  // 204 and closes. What it records is the raw request, with request line and headers, which the
  // tests look into.
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // The destructor's shutdown ends up here, as a failed accept.
      if (c < 0) return;
      std::string data;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line and the
      // announced body are in. With the blank line at offset 100 and a length of 50, the request
      // is complete at 154 bytes.
      for (;;) {
        const auto head = data.find("\r\n\r\n");
        if (head != std::string::npos) {
          const auto pos = data.find("Content-Length: ");
          // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the
          // digits. The name is matched in exactly this spelling, and without it the body counts
          // as empty.
          const size_t len = pos == std::string::npos ? 0 : std::stoul(data.substr(pos + 16));
          if (data.size() >= head + 4 + len) break;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // The peer closed or the read failed; what has come in so far is still answered and
        // recorded.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      // The array ends in a zero byte that is not part of the reply, hence the size less one in
      // send. MSG_NOSIGNAL there keeps a peer that has already gone from killing the test process
      // with SIGPIPE.
      const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      ::close(c);
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(data);
    }
  }

  int fd_;
  int port_ = 0;
  // Atomic because the destructor writes it on the test's thread while Loop reads it on its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_, which Loop fills and Requests() copies.
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(Binary, UsageReportsAtStartAndStop) {
  ReportReceiver receiver;
  const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/report";
  TwinProcess twin({"--addr=127.0.0.1:0"}, {{"TAMSEL_METRICS_URL", url}});
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0);
  EXPECT_NE(twin.Stderr().find("is reported to " + url), std::string::npos) << twin.Stderr();
  // The only request this test makes to the twin; the stop report must count it as one "GET (no
  // route)".
  EXPECT_TRUE(tamsel::HttpGet("http://127.0.0.1:" + std::to_string(port) + "/nothing", 5s).ok());
  // The start report travels on a task of its own; let it arrive before the
  // stop is asked for, so the two come in order.
  for (int i = 0; i < 1000 && receiver.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  twin.Signal(SIGINT);
  ASSERT_EQ(twin.Wait(10s), 0);

  auto requests = receiver.Requests();
  // Fatal on a mismatch, since the lines below index both elements.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("POST /report HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(requests[0].find("User-Agent: vek-twin/0.0.2 (oss)"), std::string::npos);
  EXPECT_NE(requests[0].find("\"event\":\"start\""), std::string::npos);
  EXPECT_NE(requests[1].find("\"event\":\"stop\""), std::string::npos);
  EXPECT_NE(requests[1].find("\"routes\":{\"GET (no route)\":1}"), std::string::npos) << requests[1];
}

// The boot line says which variable turned reports off.
TEST(Binary, OptOutSendsNothing) {
  const struct {
    std::string variable, value, line;
  } cases[] = {
      {"DO_NOT_TRACK", "1", R"(usage → reporting is off: DO_NOT_TRACK is "1")"},
      {"DO_NOT_TRACK", "true", R"(usage → reporting is off: DO_NOT_TRACK is "true")"},
      {"TAMSEL_USAGE_REPORT", "OFF", R"(usage → reporting is off: TAMSEL_USAGE_REPORT is "OFF")"},
      {"TAMSEL_USAGE_REPORT", "no", R"(usage → reporting is off: TAMSEL_USAGE_REPORT is "no")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    // Declared before the twin and so destroyed after it: the receiver listens for as long as the
    // twin could send anything.
    ReportReceiver receiver;
    const std::string url = "http://127.0.0.1:" + std::to_string(receiver.port()) + "/report";
    // The report address is set in each case, so reports would have somewhere to go and only the
    // opt-out variable can explain an empty receiver.
    TwinProcess twin({"--addr=127.0.0.1:0"}, {{"TAMSEL_METRICS_URL", url}, {c.variable, c.value}});
    ASSERT_GT(twin.ListenPort(), 0);
    EXPECT_NE(twin.Stderr().find(" tamsel:    " + c.line + "\n"), std::string::npos) << twin.Stderr();
    twin.Signal(SIGINT);
    ASSERT_EQ(twin.Wait(10s), 0);
    EXPECT_TRUE(receiver.Requests().empty());
  }
}

// No boot choice from the surrounding environment.
const std::map<std::string, std::string> kNoBootChoices = {
    {"TAMSEL_SCENARIO", ""}, {"TAMSEL_SEED", ""}, {"TAMSEL_NETWORK", ""}};

// Compared byte for byte with what the binary prints, in the boot line and in the --list-scenarios
// output, so a change to the world's summary has to be made here as well.
const std::string kWorldSummary =
    "A lived-in account: six addresses, five postcards standing at every healthy stage from rendered through "
    "delivered with their tracking histories, and a replayable idempotency key behind each send.";

TEST(Binary, BootsTheCanonicalWorld) {
  auto env = kNoBootChoices;
  env["TAMSEL_EVENTS"] = "off";
  TwinProcess twin({"--addr=127.0.0.1:0"}, env);
  ASSERT_GT(twin.ListenPort(), 0) << twin.Stderr();
  EXPECT_NE(twin.Stderr().find(" tamsel: world \"vek_mailroom\" loaded — " + kWorldSummary + "\n"), std::string::npos)
      << twin.Stderr();
  twin.Signal(SIGINT);
  EXPECT_EQ(twin.Wait(10s), 0);
}

// Threads in the process, from /proc; 0 when unreadable.
int ThreadCount(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters, and stoi skips the white space before the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// Threads of a twin started with TAMSEL_THREADS=value on the CPUs `cpus`
// (empty: the test's own), once it has answered and its thread count has
// settled (the front starts its threads one by one while the first already
// serves): the count `want` when it is reached within a few seconds, else
// the count five readings in a row agree on.
int ThreadsWith(const std::string& value, int want = 0, std::vector<int> cpus = {}) {
  auto env = kNoBootChoices;
  env["TAMSEL_EVENTS"] = "off";
  // Events and reports are off in each run, so that two counts differ by the front's threads and
  // not by other work.
  env["DO_NOT_TRACK"] = "1";
  env["TAMSEL_THREADS"] = value;
  LaunchOptions options;
  options.cpus = std::move(cpus);
  TwinProcess twin({"--addr=127.0.0.1:0"}, env, options);
  const int port = twin.ListenPort();
  EXPECT_GT(port, 0) << twin.Stderr();
  auto reply = tamsel::HttpGet("http://127.0.0.1:" + std::to_string(port) + "/_tamsel/version", 5s);
  EXPECT_TRUE(reply.ok() && reply->status == 200) << value;
  int n = ThreadCount(twin.Pid());
  int same = 0;
  // At most 250 waits of 20 ms, about 5 seconds. The default `want` of 0 matches no running
  // process, so such a call ends by settling: readings 5, 7, 7, 7, 7, 7, 7 reset `same` at the
  // first 7 and bring it to 5 at the last.
  for (int i = 0; i < 250 && n != want && same < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    const int next = ThreadCount(twin.Pid());
    same = next == n ? same + 1 : 0;
    n = next;
  }
  twin.Signal(SIGINT);
  EXPECT_EQ(twin.Wait(10s), 0) << value;
  return n;
}

// The CPUs this test may run on, lowest first.
std::vector<int> OwnCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // On failure the list is empty, which makes the test below skip itself instead of pinning to
  // unknown CPUs.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Unset or 0, the front runs one thread per two of the CPUs the process may
// run on, however many the machine has.
TEST(Binary, FrontThreadsFromTheEnvironment) {
  // One front thread leaves the rest of the process as the baseline: 6 threads in all make
  // `others` 5, and a front of 3 must then show 8. This run is not pinned, so the sum holds only
  // while the other threads do not depend on the number of CPUs.
  const int others = ThreadsWith("1") - 1;
  const std::vector<int> own = OwnCPUs();
  if (own.size() < 4) GTEST_SKIP() << "needs 4 CPUs to pin the twin to";
  const std::vector<int> four(own.begin(), own.begin() + 4);
  const std::vector<int> two(own.begin(), own.begin() + 2);
  const struct {
    std::string value;
    std::vector<int> cpus;
    // The front threads expected. Asking for 5 on two CPUs must give 5: an explicit number is not
    // cut down to the CPUs at hand.
    int front;
  } cases[] = {
      {"3", four, 3}, {"", four, 2}, {"0", four, 2}, {"", two, 1}, {"5", two, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreadsWith(c.value, others + c.front, c.cpus), others + c.front)
        << "TAMSEL_THREADS=" << c.value << " on " << c.cpus.size() << " CPUs";
  }
}

// A bad serving setting ends the run before the world boots, with one line
// naming the option or variable.
TEST(Binary, BadServingSettingsEndTheRunWithOneLine) {
  const struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The setting is named by where its value came from: with an empty --addr= the variable's
    // address is used, so the variable is named. "writes," splits into "writes" and an empty
    // class, and the empty one is refused.
    std::string line;
  } cases[] = {
      {{}, {{"TAMSEL_THREADS", "257"}}, R"(tamsel: TAMSEL_THREADS "257": want a whole number from 0 to 256)"},
      {{}, {{"TAMSEL_THREADS", "-1"}}, R"(tamsel: TAMSEL_THREADS "-1": want a whole number from 0 to 256)"},
      {{}, {{"TAMSEL_THREADS", "abc"}}, R"(tamsel: TAMSEL_THREADS "abc": want a whole number from 0 to 256)"},
      {{}, {{"TAMSEL_THREADS", "8x"}}, R"(tamsel: TAMSEL_THREADS "8x": want a whole number from 0 to 256)"},
      {{"--addr", "127.0.0.1:99999"}, {}, R"(tamsel: --addr "127.0.0.1:99999": want a port from 0 to 65535)"},
      {{"--addr=:65536"}, {}, R"(tamsel: --addr ":65536": want a port from 0 to 65535)"},
      {{"--addr=127.0.0.1:http"}, {}, R"(tamsel: --addr "127.0.0.1:http": want a port from 0 to 65535)"},
      {{}, {{"TAMSEL_ADDR", ":65536"}}, R"(tamsel: TAMSEL_ADDR ":65536": want a port from 0 to 65535)"},
      {{"--addr="}, {{"TAMSEL_ADDR", "[::1]:x"}}, R"(tamsel: TAMSEL_ADDR "[::1]:x": want a port from 0 to 65535)"},
      {{"--events=bogus"},
       {},
       R"(tamsel: --events: unknown event class "bogus" (classes: private, public, writes, reads, control; )"
       R"(or on/off/all))"},
      {{},
       {{"TAMSEL_EVENTS", "writes,"}},
       R"(tamsel: TAMSEL_EVENTS: unknown event class "" (classes: private, public, writes, reads, control; )"
       R"(or on/off/all))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto env = kNoBootChoices;
    // A valid address to start from, so that each case fails for its own setting alone; the cases
    // about TAMSEL_ADDR overwrite it in the loop below.
    env["TAMSEL_ADDR"] = "127.0.0.1:0";
    for (const auto& [name, value] : c.env) env[name] = value;
    auto r = RunTwin(c.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // LastLine looks at the last line only, so the line feeds are counted to rule out others
    // before it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(LastLine(r.err), c.line) << r.err;
  }
}

// An empty --addr=, like a bare --addr at the end of the line, leaves the
// address to TAMSEL_ADDR; the bare one is named as ignored.
TEST(Binary, EmptyAddressFallsBack) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--addr="}, {"--events=off", "--addr"}}) {
    SCOPED_TRACE(args.back());
    TwinProcess twin(args, {{"TAMSEL_ADDR", "127.0.0.1:0"}, {"TAMSEL_EVENTS", "off"}});
    ASSERT_GT(twin.ListenPort(), 0) << twin.Stderr();
    EXPECT_EQ(twin.Stderr().find("ignoring unknown argument \"--addr=\""), std::string::npos);
    // The closing quote is part of the text searched for, so a report of "--addr=" would not pass
    // for one of "--addr".
    EXPECT_EQ(twin.Stderr().find("ignoring unknown argument \"--addr\"") != std::string::npos,
              args.back() == "--addr")
        << twin.Stderr();
    twin.Signal(SIGTERM);
    EXPECT_EQ(twin.Wait(10s), 0);
  }
}

// A SIGINT or SIGHUP ignored when the twin starts (a shell's background job,
// nohup) stays ignored; SIGTERM always ends it, and an uncaught SIGHUP ends
// it cleanly.
TEST(Binary, SignalsIgnoredAtStartStayIgnored) {
  const struct Case {
    std::string name;
    std::vector<int> ignored;
    int sent;
    bool ends;
  } cases[] = {
      {"SIGINT ignored, SIGINT", {SIGINT}, SIGINT, false},
      {"SIGHUP ignored, SIGHUP", {SIGHUP}, SIGHUP, false},
      {"SIGINT ignored, SIGHUP", {SIGINT}, SIGHUP, true},
      {"SIGINT and SIGHUP ignored, SIGTERM", {SIGINT, SIGHUP}, SIGTERM, true},
      {"SIGTERM ignored, SIGTERM", {SIGTERM}, SIGTERM, true},
      {"nothing ignored, SIGHUP", {}, SIGHUP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;
    // An ignored signal stays ignored across exec, unlike a handler, so the twin can find it that
    // way at its start.
    options.ignoredSignals = c.ignored;
    TwinProcess twin({"--addr=127.0.0.1:0"}, {{"TAMSEL_EVENTS", "off"}, {"DO_NOT_TRACK", "1"}}, options);
    const int port = twin.ListenPort();
    ASSERT_GT(port, 0) << twin.Stderr();
    twin.Signal(c.sent);
    if (c.ends) {
      EXPECT_EQ(twin.Wait(10s), 0);
      continue;
    }
    // Still serving after the signal, and still there a moment later.
    auto version = tamsel::HttpGet("http://127.0.0.1:" + std::to_string(port) + "/_tamsel/version", 5s);
    EXPECT_TRUE(version.ok() && version->status == 200);
    // No value means the wait ran out with the twin still running.
    EXPECT_EQ(twin.Wait(500ms), std::nullopt);
    twin.Signal(SIGTERM);
    EXPECT_EQ(twin.Wait(10s), 0);
  }
}

TEST(Binary, ListScenariosNamesTheWorld) {
  auto r = RunTwin({"--list-scenarios"}, kNoBootChoices);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "world: vek_mailroom — " + kWorldSummary + "\n");
}

TEST(Binary, UnknownScenarioEndsTheRunWithOneLine) {
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--scenario", "nope", "--addr=127.0.0.1:0"}, {}},
           {{"--list-scenarios"}, {{"TAMSEL_SCENARIO", "nope"}}},
       }) {
    auto r = RunTwin(args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Anchored from the time stamp to the final line feed, so that text before or after the one
    // line fails the match.
    const std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d tamsel: (--scenario|TAMSEL_SCENARIO) "nope": )"
                          R"(unknown scenario "nope" \(have: vek_mailroom\)\n$)");
    EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
  }
}

// One gzip member of `n` zero bytes.
std::string GzipZeros(size_t n) { return tamsel::testing::Gzip(std::string(n, '\0')); }

TEST(Binary, BadBootFilesEndTheRunWithOneLine) {
  // The process id keeps test runs on the same machine out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("e2e_bootfiles_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A gigabyte of zeros in about a megabyte: 1024 members of 1 MiB.
  const std::string bomb = (dir / "bomb.json.gz").string();
  {
    // Gzip members written one after another inflate to their contents joined together, so one
    // small member repeated 1024 times makes the large file without ever holding a gigabyte in
    // memory.
    const std::string member = GzipZeros(size_t{1} << 20);
    // Closed at the end of this block, so the file is complete before a twin reads it.
    std::ofstream out(bomb, std::ios::binary);
    for (int i = 0; i < 1024; ++i) out << member;
  }
  const std::string folder = dir.string();
  const struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // /dev/zero never ends, so only a limit on the bytes actually read can stop that case. The
    // archive is small on disk and passes 64 MiB only while it is being inflated, after 64 of its
    // 1024 members.
    std::string line;
  } cases[] = {
      {{"--seed", "/dev/zero"}, {}, R"(tamsel: --seed "/dev/zero": read /dev/zero: larger than 64 MiB)"},
      {{"--seed", folder}, {}, "tamsel: --seed \"" + folder + "\": read " + folder + ": is a directory"},
      {{}, {{"TAMSEL_NETWORK", folder}}, "tamsel: TAMSEL_NETWORK \"" + folder + "\": read " + folder + ": is a directory"},
      {{"--scenario", bomb},
       {},
       "tamsel: --scenario \"" + bomb + "\": scenario bomb.json.gz: bomb.json.gz: inflate: larger than 64 MiB once "
       "inflated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto env = kNoBootChoices;
    for (const auto& [name, value] : c.env) env[name] = value;
    auto args = c.args;
    args.push_back("--addr=127.0.0.1:0");
    auto r = RunTwin(args, env);
    // The checks in this loop are not fatal: a fatal one would leave the test before the directory
    // is removed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    EXPECT_TRUE(std::regex_search(r.err, stamp)) << r.err;
    const size_t at = r.err.find(' ', r.err.find(' ') + 1) + 1;
    // Everything after the stamp is compared, so a second line would fail here too.
    EXPECT_EQ(r.err.substr(at), c.line + "\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace e2e
