// The WebSocket gateway: the handler a streaming model mounts under a path
// prefix (the Build of a MountSpec). It upgrades a request to a WebSocket,
// takes the connection over from the HTTP front, and serves the
// subscription protocol on it until either side goes.
#pragma once

#include "runtime/http/http_types.hpp"
#include "runtime/ws/gateway_config.hpp"

namespace tamsel {

class Server;

// The gateway over the server's world, logs and connection registry. A
// request that is not an upgrade is answered 400 "websocket upgrade
// required"; a handshake that carries Origin, 403 with a JSON message when
// that origin is of another site or the Host fails the control plane's host
// rule (cross_site.hpp); one whose connection cannot be handed over, 500
// "hijack unsupported".
HttpHandler NewWSGateway(Server& server, WSGatewayConfig config);

}  // namespace tamsel
