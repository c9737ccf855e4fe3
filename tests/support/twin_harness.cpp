#include "support/twin_harness.hpp"

#include <gtest/gtest.h>

#include <boost/url/pct_string_view.hpp>

#include "runtime/json.hpp"

namespace tamsel::testing {

json::value Reply::JSON() const {
  auto parsed = ParseJSON(body);
  return parsed.ok() ? *parsed : json::value(nullptr);
}

Request MakeRequest(std::string method, std::string target, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers) {
  Request req;
  req.method = std::move(method);
  req.target = target;
  const size_t q = target.find('?');
  auto pct = boost::urls::make_pct_string_view(std::string_view(target).substr(0, q));
  req.path = pct.has_error() ? target.substr(0, q) : pct->decode();
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  req.host = "localhost:8080";
  req.body = std::move(body);
  for (auto& [name, value] : headers) req.headers.Add(name, std::move(value));
  return req;
}

Reply Serve(Server& server, Request req) {
  Reply reply;
  bool done = false;
  {
    auto ex = std::make_shared<Exchange>(std::move(req));
    ex->OnFinish([&](Exchange& finished) {
      done = true;
      reply.status = finished.response.status() == 0 ? 200 : finished.response.status();
      reply.headers = finished.response.headers();
      reply.body = finished.response.body();
    });
    server.ServeHTTP(ex);
  }
  EXPECT_TRUE(done) << "the exchange did not finish";
  return reply;
}

Reply Serve(Server& server, std::string method, std::string target, std::string body,
            std::vector<std::pair<std::string, std::string>> headers) {
  return Serve(server, MakeRequest(std::move(method), std::move(target), std::move(body), std::move(headers)));
}

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

std::shared_ptr<Server> MakeServer(TwinSpec spec, std::map<std::string, std::string> env) {
  auto server = Assemble(std::move(spec), FakeEnv(std::move(env)));
  EXPECT_TRUE(server.ok()) << (server.ok() ? "" : server.error().message());
  return server.ok() ? *server : nullptr;
}

}  // namespace tamsel::testing
