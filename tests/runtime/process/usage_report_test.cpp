/*
 * Tests anonymous usage reporting from the decision to report up to the HTTP request, and the
 * install id that a report carries. Environment values go into ChooseUsageReports, whose result
 * gives both the endpoint and the boot line. UsageReporter then combines its identity, the request
 * counters and an id into a FreeReport, and Send posts it as JSON and returns a future to wait on.
 * The sending tests use loopback ports, so they need no outside network. The id tests work on real
 * files and change state of the whole process (umask, environment, captured stderr), so they must
 * not run side by side in one process.
 */
#include "runtime/process/usage_report.hpp"

#include "runtime/base/text.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory under the system's temp dir, removed with its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable,
    // non-const string. The result points into that buffer and is copied into path_ before the
    // buffer goes away.
    std::string tmpl = (fs::temp_directory_path() / "usage-report-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so no filesystem error is
    // thrown from the destructor.
    fs::remove_all(path_, ec);
  }
  // Joins text and creates nothing, so tests can also name paths that must not exist.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// A file that cannot be opened gives nullopt, which differs from the empty string of an empty
// file. The install id tests depend on that to tell "no file" from "no content".
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Accepts exactly 32 lowercase hexadecimal digits; an uppercase letter or a trailing newline
// fails.
bool isFreshID(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Sets or clears an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because the pointer from getenv may no longer hold it once the
    // variable is changed.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string sets the variable to an empty value, while nullopt removes it.
    // CandidatePaths needs both cases.
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  // A variable that was not set before is removed again and not left empty.
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // Just the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Opting out wins over every endpoint; the boot line names what decided.
TEST(UsageChoice, OptOutAndEndpoint) {
  // DO_NOT_TRACK opts out with the values tried here except "0" and the empty string.
  // TAMSEL_USAGE_REPORT needs a whole word such as off, false, 0 or no, in upper or lower case, so
  // "nope" leaves reports on. When both opt out, DO_NOT_TRACK is the one named. The value is shown
  // escaped, so a newline appears as a backslash and an n.
  const struct Case {
    std::map<std::string, std::string> env;
    std::string endpoint;  // empty: no reports
    // Empty means that the line is not compared in this row.
    std::string disclosure;
  } cases[] = {
      {{}, "http://build/r",
       "   usage → anonymous usage (product, version, os/arch, install id, per-route request counts) is reported "
       "to http://build/r at start, hourly and at exit; DO_NOT_TRACK=1 or TAMSEL_USAGE_REPORT=off turns it off"},
      {{{"TAMSEL_METRICS_URL", "http://env/r"}}, "http://env/r", ""},
      {{{"DO_NOT_TRACK", "1"}}, "", R"(   usage → reporting is off: DO_NOT_TRACK is "1")"},
      {{{"DO_NOT_TRACK", "true"}}, "", R"(   usage → reporting is off: DO_NOT_TRACK is "true")"},
      {{{"DO_NOT_TRACK", "yes"}}, "", R"(   usage → reporting is off: DO_NOT_TRACK is "yes")"},
      {{{"DO_NOT_TRACK", "0"}}, "http://build/r", ""},
      {{{"DO_NOT_TRACK", ""}}, "http://build/r", ""},
      {{{"TAMSEL_USAGE_REPORT", "off"}}, "", R"(   usage → reporting is off: TAMSEL_USAGE_REPORT is "off")"},
      {{{"TAMSEL_USAGE_REPORT", "OFF"}}, "", R"(   usage → reporting is off: TAMSEL_USAGE_REPORT is "OFF")"},
      {{{"TAMSEL_USAGE_REPORT", "False"}}, "", R"(   usage → reporting is off: TAMSEL_USAGE_REPORT is "False")"},
      {{{"TAMSEL_USAGE_REPORT", "0"}}, "", R"(   usage → reporting is off: TAMSEL_USAGE_REPORT is "0")"},
      {{{"TAMSEL_USAGE_REPORT", "No"}}, "", R"(   usage → reporting is off: TAMSEL_USAGE_REPORT is "No")"},
      {{{"TAMSEL_USAGE_REPORT", "on"}}, "http://build/r", ""},
      {{{"TAMSEL_USAGE_REPORT", "nope"}}, "http://build/r", ""},
      {{{"TAMSEL_USAGE_REPORT", "off"}, {"DO_NOT_TRACK", "y\n"}}, "",
       R"(   usage → reporting is off: DO_NOT_TRACK is "y\n")"},
  };
  for (const auto& c : cases) {
    // The lookup is passed in as a function, so the test does not touch the real environment. A
    // missing name gives an empty string, which makes unset and empty the same to the chooser.
    const auto env = [&c](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    const UsageChoice choice = ChooseUsageReports(env, "http://build/r");
    EXPECT_EQ(choice.endpoint, c.endpoint);
    if (!c.disclosure.empty()) {
      EXPECT_EQ(UsageDisclosure(choice), c.disclosure);
    }
  }
  // With neither a variable nor a built-in endpoint, reports are off without an opt-out, and the
  // line says how to turn them on.
  EXPECT_EQ(UsageDisclosure(ChooseUsageReports([](const char*) { return std::string(); }, "")),
            "   usage → reporting is off; set TAMSEL_METRICS_URL to report anonymous usage (product, version, "
            "os/arch, install id, per-route request counts) at start, hourly and at exit");
}

TEST(FreeReport, EncodesMembersInOrder) {
  struct Case {
    FreeReport report;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"twin", "1.4.0", "oss", "vek_mailroom", "linux", "amd64", "0123456789abcdef0123456789abcdef",
        "heartbeat", 3600,
        {{"POST control:/_tamsel/reset", 1}, {"GET /addresses", 12}, {"GET (no route)", 3}}},
       R"({"product":"twin","version":"1.4.0","edition":"oss","world":"vek_mailroom","os":"linux",)"
       R"("arch":"amd64","install_id":"0123456789abcdef0123456789abcdef","event":"heartbeat",)"
       R"j("uptime_s":3600,"routes":{"GET (no route)":3,"GET /addresses":12,"POST control:/_tamsel/reset":1}})j"},
      {{"twin", "dev", "", "vek_mailroom", "darwin", "arm64", "", "start", 0, {}},
       R"({"product":"twin","version":"dev","edition":"","world":"vek_mailroom","os":"darwin",)"
       R"("arch":"arm64","install_id":"","event":"start","uptime_s":0,"routes":{}})"},
      {{"a\"b", "v<1>", "x&y", "w", "linux", "386", "id", "stop", -2, {{"GET /a\\b", 18446744073709551615u}}},
       R"({"product":"a\"b","version":"v\u003c1\u003e","edition":"x\u0026y","world":"w","os":"linux",)"
       R"("arch":"386","install_id":"id","event":"stop","uptime_s":-2,"routes":{"GET /a\\b":18446744073709551615}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeFreeReport(c.report), c.json);
}

TEST(UsageReporter, BuildsReport) {
  RequestCounters counters;
  counters.countRoute("GET", "/addresses");
  const UsageReporter named("http://127.0.0.1:1/r", "mailer", "2.0.1", "pro", "vek_mailroom");
  // An empty product and version fall back to "twin" and "dev", both in the report and in the user
  // agent.
  const UsageReporter unnamed("http://127.0.0.1:1/r", "", "", "oss", "vek_mailroom");

  // A fixed start instead of the current time makes the uptime depend on the arguments alone.
  const auto start = std::chrono::system_clock::time_point{} + std::chrono::hours(480000);
  const FreeReport r = named.Build("heartbeat", start, start + 3600s, "id-1", counters);
  EXPECT_EQ(r.Product, "mailer");
  EXPECT_EQ(r.Version, "2.0.1");
  EXPECT_EQ(r.Edition, "pro");
  EXPECT_EQ(r.World, "vek_mailroom");
  EXPECT_EQ(r.InstallID, "id-1");
  EXPECT_EQ(r.Event, "heartbeat");
  // The report must carry the same map that the counters give out, here one route with a count of
  // one.
  EXPECT_EQ(r.Routes, counters.routeCounts());
  EXPECT_EQ(r.OS, BuildOS());
  EXPECT_EQ(r.Arch, BuildArch());

  const FreeReport d = unnamed.Build("start", start, start, "", counters);
  EXPECT_EQ(d.Product, "twin");
  EXPECT_EQ(d.Version, "dev");
  EXPECT_EQ(unnamed.userAgent(), "twin/dev (oss)");
  EXPECT_EQ(named.userAgent(), "mailer/2.0.1 (pro)");

  // Uptime is whole seconds, truncated.
  struct Uptime {
    std::chrono::milliseconds since;
    int64_t seconds;
  };
  // Nothing is rounded up: 3599999 ms is one millisecond short of an hour and gives 3599.
  for (const Uptime& u : std::vector<Uptime>{{0ms, 0}, {999ms, 0}, {3599999ms, 3599}, {3600000ms, 3600}})
    EXPECT_EQ(named.Build("heartbeat", start, start + u.since, "", counters).UptimeS, u.seconds)
        << u.since.count();
}

// The expected names are chosen by the target the test is built for, and they are "amd64" and
// "arm64" where the compiler macros say x86_64 and aarch64. On other targets the matching check is
// left out.
TEST(UsageReporter, BuildTarget) {
#if defined(__linux__)
  EXPECT_EQ(BuildOS(), "linux");
#endif
#if defined(__x86_64__)
  EXPECT_EQ(BuildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArch(), "arm64");
#endif
}

TEST(UsageReporter, SendPostsReport) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which is read back below. The acceptor listens from
  // here on, so a connection made before the thread reaches accept waits in the queue.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();

  // Filled by the server thread and read here after the join, so it needs no lock.
  std::string request;
  // Serves a single connection with blocking calls, so the io_context is not run. Errors go into
  // ec, because an exception leaving the thread would end the program.
  std::thread server([&] {
    tcp::socket s(ioc);
    boost::system::error_code ec;
    acceptor.accept(s, ec);
    if (ec) return;
    // head counts the bytes up to and including the blank line, but the read may already have
    // fetched part of the body behind it.
    const size_t head = asio::read_until(s, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    const size_t lenAt = request.find("Content-Length: ");
    // The 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
    // digits.
    const size_t len = lenAt == std::string::npos ? 0 : std::stoul(request.substr(lenAt + 16));
    // Fetches just what is still absent. With a head of 200 bytes, a body of 150 and 260 bytes
    // already read, 90 remain; waiting for more would block, since the client is waiting for its
    // answer.
    if (request.size() < head + len)
      asio::read(s, asio::dynamic_buffer(request), asio::transfer_exactly(head + len - request.size()), ec);
    asio::write(s, asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")), ec);
  });

  RequestCounters counters;
  counters.countRoute("GET", "/addresses");
  const UsageReporter reporter("http://127.0.0.1:" + std::to_string(port) + "/v1/usage", "", "1.2.3", "oss",
                               "vek_mailroom");
  ASSERT_TRUE(reporter.enabled());
  auto done = reporter.Send("stop", std::chrono::system_clock::now(), "feedfacefeedfacefeedfacefeedface", counters);
  // The time limit turns a report that does not finish into a failure instead of an endless wait.
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  server.join();

  // Calling rfind with position 0 looks at the very start only, so a result of 0 means that the
  // text begins with this line.
  EXPECT_EQ(request.rfind("POST /v1/usage HTTP/1.1\r\n", 0), 0u) << request;
  for (const char* header : {"Content-Type: application/json\r\n", "User-Agent: twin/1.2.3 (oss)\r\n"})
    EXPECT_NE(request.find(header), std::string::npos) << header << "\n" << request;
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind(R"({"product":"twin","version":"1.2.3","edition":"oss","world":"vek_mailroom",)", 0), 0u)
      << body;
  // The uptime comes from the clock, so the first part stops just before its value and the second
  // resumes after it.
  for (const char* part : {R"("install_id":"feedfacefeedfacefeedfacefeedface","event":"stop","uptime_s":)",
                           R"("routes":{"GET /addresses":1}})"})
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
}

TEST(UsageReporter, SendEndsQuietly) {
  RequestCounters counters;
  // Reports off: nothing is sent and the future is ready at once.
  const UsageReporter off("", "twin", "dev", "oss", "vek_mailroom");
  EXPECT_FALSE(off.enabled());
  // Waiting for zero seconds just polls, so the future must be ready by the time Send returns.
  EXPECT_EQ(off.Send("start", std::chrono::system_clock::now(), "", counters).wait_for(0s),
            std::future_status::ready);

  // An endpoint that refuses: the attempt ends without a trace.
  namespace asio = boost::asio;
  asio::io_context ioc;
  unsigned short port;
  {
    // Binding finds a free port, and leaving the block closes it again. That leaves a port number
    // with no listener behind it, so the connection is refused.
    asio::ip::tcp::acceptor a(ioc, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  const UsageReporter refused("http://127.0.0.1:" + std::to_string(port) + "/", "twin", "dev", "oss",
                              "vek_mailroom");
  testing::internal::CaptureStderr();
  auto done = refused.Send("start", std::chrono::system_clock::now(), "", counters);
  const auto status = done.wait_for(60s);
  // The capture ends after the wait, so output from the whole attempt is included, and before the
  // status check, so stderr is restored either way.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status, std::future_status::ready);
}

class InstallIDTest : public testing::Test {
 protected:
  // The framework builds a new fixture object for each test, so each one starts with an empty
  // directory.
  TempDir tmp_;
};

TEST_F(InstallIDTest, ReadsOrWritesCandidates) {
  const std::string id32 = "0123456789abcdef0123456789abcdef";
  struct Slot {
    bool dirExists;
    std::optional<std::string> content;  // nullopt: no file
  };
  struct Case {
    std::string name;
    std::vector<Slot> slots;
    int readFrom;   // the slot whose id is returned; -1 for a fresh id
    int writtenTo;  // the slot a fresh id lands in; -1 for none
  };
  // White space around an id is trimmed before its length is checked. The candidates are searched
  // for a valid id before one is written: in the third row the 31 characters in the first slot
  // stay as they are, because the second slot holds a good id. Without a valid id, the first slot
  // that can be written takes a fresh one, even over bad content.
  const std::vector<Case> cases = {
      {"first holds an id", {{true, id32 + "\n"}, {true, std::nullopt}}, 0, -1},
      {"id with surrounding space", {{true, "  " + id32 + "\r\n\n"}, {true, std::nullopt}}, 0, -1},
      {"id in the second only", {{true, id32.substr(1) + "\n"}, {true, id32 + "\n"}}, 1, -1},
      {"31 characters are replaced", {{true, id32.substr(1) + "\n"}, {true, std::nullopt}}, -1, 0},
      {"33 characters are replaced", {{true, id32 + "0"}, {true, std::nullopt}}, -1, 0},
      {"no files yet", {{true, std::nullopt}, {true, std::nullopt}}, -1, 0},
      {"first unwritable", {{false, std::nullopt}, {true, std::nullopt}}, -1, 1},
  };
  // A fixed umask makes the expected mode 0644 independent of the shell that starts the test.
  const mode_t oldMask = ::umask(022);
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.slots.size(); ++i) {
      const std::string dir = tmp_ / ("case" + std::to_string(n) + "-" + std::to_string(i));
      // A missing directory is what makes a slot unwritable. Permission bits would not do, since
      // root ignores them.
      if (c.slots[i].dirExists) fs::create_directory(dir);
      paths.push_back(dir + "/.tamsel-free-id");
      if (c.slots[i].content) writeFile(paths.back(), *c.slots[i].content);
    }

    testing::internal::CaptureStderr();
    const std::string id = installID(paths);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    if (c.readFrom >= 0) {
      EXPECT_EQ(id, id32);
    } else {
      EXPECT_TRUE(isFreshID(id)) << id;
      // Matters for the row with 33 characters, whose content starts with this id: it must be
      // replaced and not cut to length.
      EXPECT_NE(id, id32);
    }
    for (size_t i = 0; i < c.slots.size(); ++i) {
      // The slot written to must hold the returned id and a newline. The others must be just as
      // they were, and a slot without a file must still have none.
      const auto want = static_cast<int>(i) == c.writtenTo ? std::optional<std::string>(id + "\n") : c.slots[i].content;
      EXPECT_EQ(readFile(paths[i]), want) << "slot " << i;
    }
    if (c.writtenTo >= 0) {
      EXPECT_EQ(fs::status(paths[c.writtenTo]).permissions() & fs::perms::all, fs::perms(0644));
    }
  }
  ::umask(oldMask);
}

TEST_F(InstallIDTest, WarnsWhenNothingIsWritable) {
  struct Case {
    std::vector<std::string> paths;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {{tmp_ / "missing-a/.tamsel-free-id", tmp_ / "missing-b/.tamsel-free-id"},
       "[" + (tmp_ / "missing-a/.tamsel-free-id") + " " + (tmp_ / "missing-b/.tamsel-free-id") + "]"},
      {{}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listed);
    std::vector<std::string> ids;
    // Two runs on the same paths show that an id that could not be stored is not remembered within
    // the process either.
    for (int run = 0; run < 2; ++run) {
      testing::internal::CaptureStderr();
      ids.push_back(installID(c.paths));
      const std::string logged = testing::internal::GetCapturedStderr();
      // Skip the "YYYY/MM/DD HH:MM:SS " prefix of the log line.
      ASSERT_GT(logged.size(), 20u);
      EXPECT_EQ(logged.substr(20), "tamsel: could not write .tamsel-free-id under any of " + c.listed +
                                       " — usage reports carry a fresh install id each run\n");
      EXPECT_TRUE(isFreshID(ids.back())) << ids.back();
    }
    EXPECT_NE(ids[0], ids[1]);
  }
}

// A FIFO (whose opening waits for a peer) or a directory where the id file
// belongs is passed over at once: each run warns and makes a fresh id, and
// a regular candidate after them still takes it.
TEST_F(InstallIDTest, PassesOverWhatIsNotARegularFile) {
  const std::string fifo = tmp_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string dir = tmp_ / "dir";
  fs::create_directory(dir);
  const std::string regular = tmp_ / "regular";
  struct Case {
    std::vector<std::string> paths;
    bool warns;
  };
  // The regular file does not exist until the last row, where installID creates it after passing
  // over the two special ones.
  const std::vector<Case> cases = {
      {{fifo}, true},
      {{dir}, true},
      {{fifo, dir, regular}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.paths, " "));
    // On a thread that may stay stuck, so that a regression fails the test
    // instead of hanging it.
    auto result = std::make_shared<std::promise<std::string>>();
    auto done = result->get_future();
    testing::internal::CaptureStderr();
    // The thread owns copies of the paths and shares the promise, because it may still be running
    // after the test has returned. It is detached since a join would wait just as long as the
    // stuck call.
    std::thread([result, paths = c.paths] { result->set_value(installID(paths)); }).detach();
    const auto status = done.wait_for(10s);
    // Collected before the ASSERT below, whose early return would otherwise leave stderr
    // redirected.
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, std::future_status::ready) << "installID waited on a special file";
    const std::string id = done.get();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(logged.find("could not write .tamsel-free-id") != std::string::npos, c.warns) << logged;
    // The special files must still be there, neither removed nor replaced by an id file.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(dir));
  }
  std::ifstream in(regular);
  std::string written;
  std::getline(in, written);
  EXPECT_EQ(written.size(), 32u);
}

TEST_F(InstallIDTest, CandidatePaths) {
  // On Linux this link leads to the running program, so the first candidate lies beside the
  // executable.
  const std::string beside = fs::read_symlink("/proc/self/exe").parent_path().string() + "/.tamsel-free-id";
  // No directory can be created beneath a regular file, so naming it as XDG_CONFIG_HOME leaves no
  // second candidate.
  writeFile(tmp_ / "plain-file", "x");
  struct Case {
    std::optional<std::string> xdg, home;
    std::string product;
    std::optional<std::string> configDir;  // the second candidate's directory, when one is expected
  };
  // An absolute XDG_CONFIG_HOME is used first; unset or empty, it gives way to .config under HOME.
  // A relative one drops the second candidate and does not fall back to HOME. An empty product
  // becomes "twin" in the path.
  const std::vector<Case> cases = {
      {tmp_ / "xdg", tmp_ / "home", "vek", tmp_ / "xdg/tamsel/vek"},
      {std::nullopt, tmp_ / "home", "", tmp_ / "home/.config/tamsel/twin"},
      {"", tmp_ / "home2", "vek", tmp_ / "home2/.config/tamsel/vek"},
      {"relative/dir", tmp_ / "home", "vek", std::nullopt},
      {std::nullopt, "", "vek", std::nullopt},
      {std::nullopt, std::nullopt, "vek", std::nullopt},
      {tmp_ / "plain-file", std::nullopt, "vek", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " " + c.home.value_or("<unset>") + " " + c.product);
    // Both variables get their old values back at the end of each round, so one row does not
    // affect the next.
    const EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    const EnvVar home("HOME", c.home);
    std::vector<std::string> want = {beside};
    if (c.configDir) want.push_back(*c.configDir + "/.tamsel-free-id");
    EXPECT_EQ(installIDPaths(c.product), want);
    if (c.configDir) {
      // The test creates none of these directories, so installIDPaths must have made them, parents
      // included.
      EXPECT_TRUE(fs::is_directory(*c.configDir));
    }
  }
}

}  // namespace
}  // namespace tamsel
