// The runtime's JSON replies, and the rewriting of the imitated service's own
// links in model replies so that a client following them comes back to the
// twin. Ctx::JSON and Ctx::JSONWithHeaders (ctx.hpp) are built on these.
//
// Rewriting never fails: whatever cannot be parsed is left as it was.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/http/http_types.hpp"
#include "runtime/json/json.hpp"

namespace tamsel {

// Reply headers of a handler: name -> its one value.
using ReplyHeaders = std::map<std::string, std::string, std::less<>>;

// Writes status and the value as JSON plus a line feed, "Content-Type"
// "application/json"; <, > and & stay literal. A value that cannot be
// encoded is answered 500 {"message": "twin could not encode its response: ..."}.
void writeJSON(ResponseWriter& w, int status, const json::value& value);
void writeJSON(ResponseWriter& w, int status, const json::object& value);

// The platform's plain error reply: the text and a line feed, as
// "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff".
void WritePlainError(ResponseWriter& w, int status, std::string_view text);

// The runtime's usual reply body: {"message": text}.
json::value MessageBody(std::string_view text);

// The twin's origin as this client sees it: "https" when the connection is
// TLS or X-Forwarded-Proto says https (any case), else "http"; then "://" and
// the Host header as received, or "localhost" when it is empty.
std::string requestOrigin(const Request& req);

// A copy of the value in which every text that is a link on a service host,
// at any depth, points at the origin instead. Numbers keep their exact value.
// No hosts, an empty or unparseable origin: the value unchanged.
json::value rewriteServiceURLs(const json::value& value, const std::vector<std::string>& hosts,
                               std::string_view origin);

// The text with the origin's scheme and host (port included) in place of its
// own when it is a plain absolute http(s) link (lower-case scheme, no white
// space, control characters, <, >, " or \) on a service host; user
// information, path, query and fragment stay. Any other text: unchanged.
std::string rewriteServiceURL(std::string_view text, const std::vector<std::string>& hosts,
                              std::string_view origin);

// A reply header's value: Link elements and Location / Content-Location
// links are rewritten as above; other headers are unchanged.
std::string rewriteServiceHeader(std::string_view name, std::string_view value,
                                 const std::vector<std::string>& hosts, std::string_view origin);

// A Link header (comma-separated "<uri>; params" elements): each element's
// URI reference goes through rewriteServiceURL; everything else, quoted
// parameters with their commas and escapes included, is copied exactly.
std::string rewriteServiceLinks(std::string_view value, const std::vector<std::string>& hosts,
                                std::string_view origin);

// The host name (no port) is a service host or a subdomain of one, compared
// without regard to ASCII case.
bool onServiceHost(std::string_view hostName, const std::vector<std::string>& hosts);

// A handler's reply: its headers set (links in Link, Location and
// Content-Location rewritten), then the status, then the body as JSON with
// links on the service hosts pointing at the origin. No body: the status
// alone. The object form writes the object without copying it unless a link
// is to be rewritten.
void WriteServiceReply(ResponseWriter& w, int status, const json::value* body, const ReplyHeaders& headers,
                       const std::vector<std::string>& hosts, std::string_view origin);
void WriteServiceReply(ResponseWriter& w, int status, const json::object& body, const ReplyHeaders& headers,
                       const std::vector<std::string>& hosts, std::string_view origin);

}  // namespace tamsel
