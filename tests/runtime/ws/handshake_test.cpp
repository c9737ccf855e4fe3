// The opening handshake's values: the accept value, which requests are
// upgrades, and the 101 reply.
#include "runtime/ws/handshake.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// The first pair is the sample handshake of RFC 6455, so it ties the result to the standard and
// not merely to this implementation.
TEST(WsHandshake, AcceptValue) {
  struct Case {
    std::string key;
    std::string accept;
  };
  const std::vector<Case> cases = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      // Whatever the key, the value is 28 characters of padded base64.
      {"", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w="},
  };
  for (const auto& c : cases) EXPECT_EQ(WsAcceptValue(c.key), c.accept) << c.key;
}

// The rows fix three rules: header names and the websocket token match in any letter case, the
// token must be the whole value, so a list or a leading space is refused, and the key must be
// present and not empty.
TEST(WsHandshake, WhichRequestsAreUpgrades) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool upgrade;
  };
  const std::vector<Case> cases = {
      {{{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}}, true},
      {{{"upgrade", "WebSocket"}, {"sec-websocket-key", "k"}}, true},
      {{{"Upgrade", "WEBSOCKET"}, {"Sec-WebSocket-Key", "k"}}, true},
      {{{"Upgrade", "websocket"}}, false},
      {{{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", ""}}, false},
      {{{"Sec-WebSocket-Key", "k"}}, false},
      {{{"Upgrade", "h2c"}, {"Sec-WebSocket-Key", "k"}}, false},
      {{{"Upgrade", "websocket, h2c"}, {"Sec-WebSocket-Key", "k"}}, false},
      {{{"Upgrade", " websocket"}, {"Sec-WebSocket-Key", "k"}}, false},
  };
  // The rows have no name, so the index in the message tells which one failed.
  for (size_t i = 0; i < cases.size(); ++i) {
    Headers h;
    for (const auto& [name, value] : cases[i].headers) h.Add(name, value);
    EXPECT_EQ(IsWsUpgrade(h), cases[i].upgrade) << "case " << i;
  }
}

// The reply is compared as one string, so header order, line ends and the closing empty line all
// count.
TEST(WsHandshake, SwitchingProtocolsReply) {
  EXPECT_EQ(WsSwitchingProtocols("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "\r\n");
}

}  // namespace
}  // namespace tamsel
