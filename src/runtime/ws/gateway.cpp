#include "runtime/ws/gateway.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/text.hpp"
#include "runtime/control/cross_site.hpp"
#include "runtime/http/taken_connection.hpp"
#include "runtime/request/reply.hpp"
#include "runtime/server.hpp"
#include "runtime/ws/connection.hpp"
#include "runtime/ws/handshake.hpp"

namespace tamsel {

namespace {

// Browsers send no preflight for a WebSocket, and the gateway takes no
// credential: a page of another site, or one reached by a name made to
// resolve to this machine, could otherwise read every stream. Browsers always
// send Origin with the handshake; a client that sends none (a command-line
// tool, a test) is no browser page and is served.
std::optional<std::string> RefusedHandshake(const Request& req, const std::vector<std::string>& allowedHosts) {
  if (req.headers.Values("Origin") == nullptr) return std::nullopt;
  if (!IsAllowedControlHost(req.host, allowedHosts)) {
    return "host " + Quote(HostWithoutPort(req.host)) +
           " is not allowed to open the WebSocket gateway; add it to TAMSEL_ALLOWED_HOSTS";
  }
  if (IsCrossSiteRequest(req)) {
    return "cross-site WebSocket handshake refused: the page's origin must be the twin's own host (an address, "
           "localhost or a name in TAMSEL_ALLOWED_HOSTS)";
  }
  return std::nullopt;
}

}  // namespace

HttpHandler NewWSGateway(Server& server, WSGatewayConfig config) {
  auto cfg = std::make_shared<const WSGatewayConfig>(std::move(config));
  return [&server, cfg](const ExchangePtr& ex) {
    const Headers& headers = ex->request.headers;
    if (!IsWsUpgrade(headers)) {
      WritePlainError(ex->response, 400, "websocket upgrade required");
      ex->Finish();
      return;
    }
    if (auto refused = RefusedHandshake(ex->request, server.settings().allowedHosts)) {
      writeJSON(ex->response, 403, MessageBody(*refused));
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
                      server.RunStepAside(name, step);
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
