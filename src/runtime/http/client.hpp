// A small blocking HTTP/1.1 client for the few outgoing calls the runtime
// makes: one request per connection over http:// or https://, the whole
// exchange bounded by one deadline, the reply body read and thrown away.
//
// https verifies the peer against the system's default certificate store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and
// checks the host name; host names are sent as SNI.
//
// Errors are one line naming the method and the URL, in the form
//   Get "http://127.0.0.1:9/": dial tcp 127.0.0.1:9: connect: connection refused
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/base/result.hpp"
#include "runtime/http/http_types.hpp"

namespace tamsel {

struct HttpReply {
  int status = 0;
  std::string reason;  // the reason phrase as the server sent it
};

// One GET of the URL; resolving, connecting, the TLS handshake, writing the
// request and reading the reply all happen within the time-out. The reply
// body is read and discarded: once the status line and headers have arrived
// the reply is returned, even when draining the body fails or runs out of time.
Result<HttpReply> HttpGet(std::string_view url, std::chrono::milliseconds timeout);

// One POST of the body with the given headers, within the deadline. Host and
// Content-Length are set by the client (Host only when the headers lack
// one); no User-Agent is sent unless the headers hold one. The reply body is
// read to the end and discarded, as for HttpGet.
Result<HttpReply> HttpPost(std::string_view url, const Headers& headers, std::string_view body,
                           std::chrono::milliseconds deadline);

}  // namespace tamsel
