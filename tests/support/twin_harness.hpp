// In-process test harness: builds servers from test TwinSpecs with a
// controlled environment, and hands requests straight to ServeHTTP.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/http_types.hpp"
#include "runtime/json.hpp"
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

// An environment made of the given variables only.
EnvLookup FakeEnv(std::map<std::string, std::string> vars = {});

// Assembles a server from the TwinSpec under the fake environment; fails the
// test (and returns null) when assembly refuses.
std::shared_ptr<Server> MakeServer(TwinSpec spec, std::map<std::string, std::string> env = {});

}  // namespace tamsel::testing
