#include "runtime/ws/gateway.hpp"

#include <memory>
#include <string_view>

#include "runtime/server.hpp"
#include "runtime/ws/handshake.hpp"

namespace tamsel {

namespace {

// The platform's plain error reply.
void WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

}  // namespace

HttpHandler NewWSGateway(Server& server, WSGatewayConfig config) {
  auto cfg = std::make_shared<const WSGatewayConfig>(std::move(config));
  return [&server, cfg](const ExchangePtr& ex) {
    if (!IsWsUpgrade(ex->request.headers)) {
      WritePlainError(ex->response, 400, "websocket upgrade required");
      ex->Finish();
      return;
    }
    WritePlainError(ex->response, 500, "hijack unsupported");
    ex->Finish();
  };
}

}  // namespace tamsel
