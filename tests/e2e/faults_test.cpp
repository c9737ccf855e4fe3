// The real binary under faults around it: signals while it is busy, a usage
// endpoint that refuses or never answers, an install-id location it cannot
// use, and a standard output nobody reads any more.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "e2e/twin_process.hpp"
#include "runtime/http/client.hpp"
#include "support/raw_conn.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A loopback socket that listens and never answers: the kernel completes
// every handshake, nothing is ever read or written. Accept() takes one
// connection off the queue, to see that a client is waiting on it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentListener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

  // The next connection, or -1 when none comes within `limit`.
  int Accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A loopback port on which nothing listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// True while the peer has neither closed nor reset the connection; what it
// sent so far is read and dropped.
bool StillOpen(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::string Base(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Clients that keep the twin busy from several connections until stopped:
// reads, creates and lists, each on a connection of its own.
class Load {
 public:
  explicit Load(int port, int threads = 8) {
    tamsel::Headers headers;
    headers.Set("Authorization", "Basic dGVzdF9rZXk6");
    headers.Set("Content-Type", "application/json");
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, port, headers, i] {
        const std::string base = Base(port);
        for (int n = 0; !stop_; ++n) {
          auto reply = (i + n) % 3 == 0
                           ? tamsel::HttpPost(base + "/addresses", headers,
                                              R"({"name":"Jo Load","address_line1":"1 Main St",)"
                                              R"("address_city":"Portland","address_state":"ME",)"
                                              R"("address_zip":"04101"})",
                                              5s)
                           : tamsel::HttpGet(base + ((i + n) % 3 == 1 ? "/addresses" : "/_tamsel/version"), 5s);
          if (reply.ok()) ++answered_;
        }
      });
    }
  }
  ~Load() { Stop(); }

  // Waits until `n` requests were answered; false after `limit`.
  bool WaitAnswered(int n, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (answered_ < n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<std::thread> threads_;
};

TEST(Faults, InterruptAndTerminateUnderLoadEndTheProcessWithinTwoSeconds) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    // The console printer runs too: a busy twin prints every write.
    TwinProcess twin({"--addr=127.0.0.1:0"}, {{"TAMSEL_EVENTS", "all"}});
    const int port = twin.ListenPort();
    ASSERT_GT(port, 0) << twin.Stderr();
    Load load(port);
    ASSERT_TRUE(load.WaitAnswered(200, 30s)) << twin.Stderr();
    // An event stream is open as well: shutting down ends it.
    tamsel::testing::RawConn events(port);
    events.Send("GET /_tamsel/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    ASSERT_NE(events.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);

    twin.Signal(sig);
    EXPECT_EQ(twin.Wait(2s), 0) << twin.Stderr();
    load.Stop();
  }
}

// Requests held by shaping, each a minute from its reply, cost the exit
// nothing past the bound: the shutdown stops waiting for them, and what they
// leave is not torn down on the way out.
TEST(Faults, AnInterruptWhileShapedRequestsAreHeldEndsTheProcessWithinTwoSeconds) {
  // Two descriptors each (this side and the twin's), within the limit.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const int held = static_cast<int>(std::min<rlim_t>(5000, files.rlim_cur > 200 ? (files.rlim_cur - 200) / 2 : 0));
  ASSERT_GE(held, 400) << "descriptor limit " << files.rlim_cur;

  TwinProcess twin({"--addr=127.0.0.1:0", "--events=off"});
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  tamsel::Headers json;
  json.Set("Content-Type", "application/json");
  auto installed = tamsel::HttpPost(Base(port) + "/_tamsel/network", json,
                                    R"({"enabled": true, "profile": {"id": "slow", "default": {"out": {"base_ms": 60000}}}})",
                                    10s);
  ASSERT_TRUE(installed.ok());
  ASSERT_EQ(installed->status, 200);
  std::vector<std::unique_ptr<tamsel::testing::RawConn>> conns;
  for (int i = 0; i < held; ++i) {
    conns.push_back(std::make_unique<tamsel::testing::RawConn>(port));
    conns.back()->Send("GET /addresses HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dGVzdF9rZXk6\r\n\r\n");
  }
  // Answered after the twin has taken the held requests in.
  ASSERT_EQ(tamsel::HttpGet(Base(port) + "/_tamsel/version", 10s)->status, 200);

  twin.Signal(SIGINT);
  EXPECT_EQ(twin.Wait(2s), 0) << twin.Stderr();
}

TEST(Faults, ASecondSignalEndsTheShutdownAtOnce) {
  // The stop report goes to an endpoint that never answers, and a client
  // holds half a request: either alone would keep the shutdown waiting for
  // its whole bound.
  SilentListener metrics;
  TwinProcess twin({"--addr=127.0.0.1:0", "--events=off"},
                   {{"TAMSEL_METRICS_URL", Base(metrics.port()) + "/report"}});
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  tamsel::testing::RawConn half(port);
  half.Send("GET /addresses HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  ASSERT_EQ(tamsel::HttpGet(Base(port) + "/_tamsel/version", 10s)->status, 200);

  twin.Signal(SIGINT);
  // Still shutting down: the stop report and the half request hold it.
  EXPECT_EQ(twin.Wait(300ms), std::nullopt);
  const auto second = std::chrono::steady_clock::now();
  twin.Signal(SIGTERM);
  EXPECT_EQ(twin.Wait(5s), 0);
  // Well before the two seconds the first signal alone would have taken.
  EXPECT_LT(std::chrono::steady_clock::now() - second, 1500ms);
}

TEST(Faults, AnUnreachableMetricsEndpointNeverDelaysServing) {
  {
    SCOPED_TRACE("a closed port");
    TwinProcess twin({"--addr=127.0.0.1:0", "--events=off"},
                     {{"TAMSEL_METRICS_URL", Base(ClosedPort()) + "/report"}});
    const int port = twin.ListenPort();
    ASSERT_GT(port, 0) << twin.Stderr();
    auto reply = tamsel::HttpGet(Base(port) + "/_tamsel/version", 10s);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    twin.Signal(SIGINT);
    EXPECT_EQ(twin.Wait(10s), 0);
  }
  {
    SCOPED_TRACE("a port that accepts and never answers");
    SilentListener metrics;
    TwinProcess twin({"--addr=127.0.0.1:0", "--events=off"},
                     {{"TAMSEL_METRICS_URL", Base(metrics.port()) + "/report"}});
    const int port = twin.ListenPort();
    ASSERT_GT(port, 0) << twin.Stderr();
    // The start report is on its way and waits for an answer that never
    // comes; the twin serves meanwhile.
    const int report = metrics.Accept(20s);
    ASSERT_GE(report, 0);
    auto reply = tamsel::HttpGet(Base(port) + "/_tamsel/version", 10s);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(StillOpen(report)) << "the twin answered only once the report had given up";
    twin.Signal(SIGINT);
    EXPECT_EQ(twin.Wait(10s), 0);
  }
}

// A copy of the twin in a folder of its own, so that the test decides what
// lies where the install id is kept: next to the executable, and under the
// configuration directory.
class InstallIdPlaces {
 public:
  InstallIdPlaces() : dir_(fs::temp_directory_path() / ("e2e_install_id_" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "config" / "tamsel" / "vek-twin");
    fs::copy_file(VEK_TWIN_BINARY, binary());
  }
  ~InstallIdPlaces() { fs::remove_all(dir_); }

  std::string binary() const { return (dir_ / "bin" / "vek-twin").string(); }
  std::string config() const { return (dir_ / "config").string(); }
  std::vector<fs::path> idFiles() const {
    return {dir_ / "bin" / ".tamsel-free-id", dir_ / "config" / "tamsel" / "vek-twin" / ".tamsel-free-id"};
  }

 private:
  fs::path dir_;
};

TEST(Faults, AnUnusableInstallIdLocationNeverDelaysServing) {
  const struct Case {
    const char* shape;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a directory in its place", [](const fs::path& p) { fs::create_directory(p); }},
      // Opening a FIFO waits for a peer that never comes.
      {"a FIFO in its place", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    InstallIdPlaces places;
    for (const auto& file : places.idFiles()) c.make(file);
    LaunchOptions copy;
    copy.binary = places.binary();
    TwinProcess twin({"--addr=127.0.0.1:0", "--events=off"},
                     {{"TAMSEL_METRICS_URL", Base(ClosedPort()) + "/report"}, {"XDG_CONFIG_HOME", places.config()}},
                     copy);
    const int port = twin.ListenPort();
    ASSERT_GT(port, 0) << twin.Stderr();
    auto reply = tamsel::HttpGet(Base(port) + "/_tamsel/version", 10s);
    ASSERT_TRUE(reply.ok()) << reply.error().message() << "\n" << twin.Stderr();
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(twin.WaitForStderr("tamsel: could not write .tamsel-free-id under any of [" +
                                       places.idFiles()[0].string() + " " + places.idFiles()[1].string() +
                                       "] — usage reports carry a fresh install id each run\n",
                                   10s))
        << twin.Stderr();
    twin.Signal(SIGINT);
    EXPECT_EQ(twin.Wait(10s), 0);
  }
}

TEST(Faults, AClosedStandardOutputDoesNotEndTheTwin) {
  LaunchOptions closed;
  closed.closedStdout = true;
  TwinProcess twin({"--addr=127.0.0.1:0"}, {{"TAMSEL_EVENTS", "all"}}, closed);
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  ASSERT_NE(twin.Stderr().find("tamsel: printing events to stdout"), std::string::npos);
  tamsel::Headers headers;
  headers.Set("Authorization", "Basic dGVzdF9rZXk6");
  // Every request is an event line the printer fails to write.
  for (int i = 0; i < 50; ++i) {
    auto reply = tamsel::HttpPost(Base(port) + "/_tamsel/reset", headers, "", 10s);
    ASSERT_TRUE(reply.ok()) << reply.error().message() << "\n" << twin.Stderr();
    ASSERT_EQ(reply->status, 204);
    ASSERT_EQ(tamsel::HttpGet(Base(port) + "/addresses/adr_0000000000001001", 10s)->status, 401);
  }
  EXPECT_EQ(twin.Wait(0ms), std::nullopt) << "the twin ended";
  twin.Signal(SIGINT);
  EXPECT_EQ(twin.Wait(10s), 0) << twin.Stderr();
}

TEST(Faults, MissingStandardDescriptorsAreNotHandedToTheTwinsOwnFiles) {
  // Started without standard input and output, the process would give
  // those numbers to the first descriptors it opens (its signal pipe, then a
  // socket), and the console would write event lines into them.
  LaunchOptions missing;
  missing.noStdio = true;
  TwinProcess twin({"--addr=127.0.0.1:0"}, {{"TAMSEL_EVENTS", "all"}}, missing);
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  EXPECT_EQ(twin.DescriptorTarget(0), "/dev/null");
  EXPECT_EQ(twin.DescriptorTarget(1), "/dev/null");
  tamsel::testing::RawConn conn(port);
  for (int i = 0; i < 5; ++i) {
    conn.Send("GET /_tamsel/version HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string reply = conn.ReadResponse();
    ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply << "\n" << twin.Stderr();
    ASSERT_TRUE(reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "}\n") == 0) << reply;
  }
  twin.Signal(SIGINT);
  EXPECT_EQ(twin.Wait(10s), 0) << twin.Stderr();
}

}  // namespace
}  // namespace e2e
