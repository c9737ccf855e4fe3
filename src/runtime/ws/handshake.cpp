/*
 * Recognises a WebSocket upgrade request, derives the accept value from the client's key and
 * builds the 101 reply text around it.
 */
#include "runtime/ws/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "runtime/base/text.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

std::string WsAcceptValue(std::string_view key) {
  std::string keyed(key);
  // The key is hashed as the text the client sent, not base64-decoded first, with the GUID
  // directly behind it.
  keyed.append(kAcceptGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
  // 20 bytes give 28 characters; EVP_EncodeBlock adds a terminating NUL.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  // The returned count leaves out the terminating NUL, so the string holds the 28 characters
  // alone.
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

bool IsWsUpgrade(const Headers& headers) {
  return ToLowerASCII(headers.Get("Upgrade")) == "websocket" && !headers.Get("Sec-WebSocket-Key").empty();
}

std::string WsSwitchingProtocols(std::string_view accept) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  out.append(accept);
  out.append("\r\n\r\n");
  return out;
}

}  // namespace tamsel
