// The values of the WebSocket opening handshake: which requests are upgrade
// requests, the accept value answered to a client's key, and the exact text
// of the 101 reply. Nothing else of the request is checked here (not the
// method, the Connection header or the version; the gateway checks the
// origin), and no subprotocol or extension is negotiated.
#pragma once

#include <string>
#include <string_view>

#include "runtime/http/http_types.hpp"

namespace tamsel {

// The standard base64 (with padding) of the SHA-1 digest of the key
// followed by the protocol's fixed GUID.
std::string WsAcceptValue(std::string_view key);

// True when "Upgrade" is "websocket" in any letter case and
// "Sec-WebSocket-Key" is present and not empty.
bool IsWsUpgrade(const Headers& headers);

// The whole 101 reply, status line to the empty line that ends it.
std::string WsSwitchingProtocols(std::string_view accept);

}  // namespace tamsel
