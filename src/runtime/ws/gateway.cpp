#include "runtime/ws/gateway.hpp"

#include <memory>
#include <string>
#include <string_view>

#include "runtime/http/taken_connection.hpp"
#include "runtime/request/reply.hpp"
#include "runtime/server.hpp"
#include "runtime/ws/connection.hpp"
#include "runtime/ws/handshake.hpp"

namespace tamsel {

HttpHandler NewWSGateway(Server& server, WSGatewayConfig config) {
  auto cfg = std::make_shared<const WSGatewayConfig>(std::move(config));
  return [&server, cfg](const ExchangePtr& ex) {
    const Headers& headers = ex->request.headers;
    if (!IsWsUpgrade(headers)) {
      WritePlainError(ex->response, 400, "websocket upgrade required");
      ex->Finish();
      return;
    }
    if (!ex->CanTakeOver()) {
      WritePlainError(ex->response, 500, "hijack unsupported");
      ex->Finish();
      return;
    }
    const std::string accept = WsAcceptValue(headers.Get("Sec-WebSocket-Key"));
    WsConnection::Setup setup{
        cfg,
        WsWorldPort{[&server](std::string_view name, const std::function<void(Ctx&)>& step) {
                      server.RunStep(name, step);
                    },
                    server.egress(), [&server] { return server.reseedGen(); }},
        server.ws(), server.ActorFor(headers)};
    ex->TakeOver([setup = std::move(setup), accept](std::shared_ptr<TakenConnection> taken) mutable {
      // A client gone before the hand-over gets nothing.
      if (!taken) return;
      auto conn = std::make_shared<WsConnection>(std::move(setup), std::move(taken));
      conn->Start(accept);
    });
    ex->Finish();
  };
}

}  // namespace tamsel
