// The server side of the model's interface: each call forwards to the
// Server that twinapi.hpp keeps opaque.
#include "runtime/twinapi.hpp"

#include "runtime/process/run.hpp"
#include "runtime/server.hpp"
#include "runtime/ws/gateway.hpp"

namespace twinapi {

std::shared_ptr<Server> New(TwinSpec spec, const EnvLookup& env) { return tamsel::New(std::move(spec), env); }

void Handle(Server& server, std::string_view method, std::string_view templ, Handler handler) {
  server.Handle(method, templ, std::move(handler));
}

Status Run(Server& server, const std::string& addr, const std::vector<std::string>& args) {
  return tamsel::Run(server, addr, args);
}

HttpHandler WSGateway(Server& server, WSGatewayConfig config) { return tamsel::NewWSGateway(server, std::move(config)); }

}  // namespace twinapi
