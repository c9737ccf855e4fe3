// In-process test harness: builds servers from test TwinSpecs with a
// controlled environment, and hands requests straight to ServeHTTP.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "runtime/http/http_types.hpp"
#include "runtime/json/json.hpp"
#include "runtime/server.hpp"

namespace tamsel::testing {

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;

  // The body parsed as JSON (null when it is not JSON).
  json::value JSON() const;
};

// A request as the HTTP front would hand it over: path percent-decoded,
// query kept raw.
Request MakeRequest(std::string method, std::string target, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});

// Serves the request through ServeHTTP and returns the reply once the
// exchange has finished.
Reply Serve(Server& server, Request req);
Reply Serve(Server& server, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {});

// A stream sink for in-process tests: it records what is written, and runs
// posted functions only when the test asks, on the test's thread.
class FakeStreamSink final : public StreamSink {
 public:
  FakeStreamSink();
  // Drops the functions never run: they may hold what posts to this sink.
  ~FakeStreamSink() override;
  StreamPoster poster() const override;
  void Write(std::string bytes) override;
  size_t Pending() const override { return pending; }
  void OnDrained(std::function<void()> fn) override { onDrained_ = std::move(fn); }
  void KeepAlive(std::chrono::milliseconds period, std::string bytes) override;
  void OnEnd(std::function<void()> fn) override;
  void End() override;

  // Runs the posted functions, those posted meanwhile included; returns how
  // many ran.
  size_t RunPosted();
  // The client goes away.
  void Gone();
  // Everything queued has been sent.
  void Drained();

  std::string written;
  // What Pending reports: Write adds to it, as for a client that has not
  // read the bytes yet, and Drained empties it; a test may also set it.
  size_t pending = 0;
  bool ended = false;
  std::chrono::milliseconds keepAlivePeriod{0};
  std::string keepAliveBytes;

 private:
  struct Posted;
  std::shared_ptr<Posted> posted_;
  std::function<void()> onDrained_;
  std::function<void()> onEnd_;
};

struct StreamReply {
  Reply reply;
  std::shared_ptr<FakeStreamSink> sink;  // null when the reply was not a stream
};

// Serves the request; when the reply is a stream, it is started on a fake
// sink.
StreamReply ServeStream(Server& server, Request req);

// An environment made of the given variables only.
EnvLookup FakeEnv(std::map<std::string, std::string> vars = {});

// Assembles a server from the TwinSpec under the fake environment; fails the
// test (and returns null) when assembly refuses.
std::shared_ptr<Server> MakeServer(TwinSpec spec, std::map<std::string, std::string> env = {});

}  // namespace tamsel::testing
