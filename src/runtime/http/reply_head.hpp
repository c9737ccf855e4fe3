// The head of a buffered reply as the HTTP front writes it: the status line
// and the header fields in one text, so that head and body leave in one
// gathered write. The bytes are those Beast's serializer writes for the same
// response (fields in insertion order, values trimmed of spaces and tabs at
// either end).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "runtime/base/result.hpp"
#include "runtime/http/http_types.hpp"

namespace tamsel {

// "Sun, 06 Nov 1994 08:49:37 GMT": the HTTP date of an instant in seconds
// since the epoch.
std::string FormatHTTPDate(std::time_t t);

// The HTTP date of now, formatted at most once a second on each thread. The
// view holds until the calling thread's next call.
std::string_view HTTPDateNow();

// How the front answers one request.
struct ReplyFraming {
  bool keepAlive = true;  // the client allows the connection to stay open
  bool head = false;      // a HEAD request: the length is sent, the body is not
  bool http10 = false;    // an HTTP/1.0 request: a connection kept open is announced
};

// The encoded head of a reply, and what the front does after writing it.
struct ReplyHead {
  std::string bytes;       // status line, fields, blank line
  bool sendBody = false;   // the reply's body follows the head
  bool keepAlive = false;  // the connection reads the next request afterwards
};

// The first header of `out` the head cannot carry: a name or value holding
// CR, LF or NUL, which would end the field (or the head) early, so that the
// rest reads as fields of its own or as a second reply. The error names the
// header; OK when every field can be written.
Status CheckReplyFields(const BufferedResponse& out);

// The head of `out`: status 0 reads as 200 and one outside 100..999 as 500;
// Content-Length, Transfer-Encoding and Connection are the front's own, a
// "Connection: close" among the reply's headers closing the connection; a
// missing Date is today's and a missing Content-Type on a body is plain text.
// 1xx, 204 and 304 carry neither body nor length. `closing` forces the
// connection closed; an HTTP/1.0 connection that stays open is announced with
// "Connection: keep-alive", without which the client waits for the close.
// Throws std::length_error for a field name or value the wire format cannot
// carry (over 65,533 bytes), and std::invalid_argument for one
// CheckReplyFields refuses: the writer never lets such a field out.
ReplyHead EncodeReplyHead(const BufferedResponse& out, ReplyFraming framing, bool closing);
// The same for a body of `bodyLength` bytes that is not in `out` but follows
// through a sink (Exchange::SizedBody).
ReplyHead EncodeReplyHead(const BufferedResponse& out, ReplyFraming framing, bool closing, size_t bodyLength);

// The reason phrase of a status: its text, or "status code N" when it has
// none.
std::string ReasonPhrase(int status);

}  // namespace tamsel
