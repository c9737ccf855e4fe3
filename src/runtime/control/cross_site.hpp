// Recognises control-plane requests made by a web page of another site.
// The control plane takes no credential, so any page a developer opens could
// otherwise steer the twin with a simple cross-site POST.
//
// It also recognises requests that reach the control plane by a host name
// the twin does not know. A page served from a name that is later made to
// resolve to this machine (DNS rebinding) is same-origin with the twin and
// sends neither Origin on a GET nor any Sec-Fetch-* header; only the name in
// its Host header gives it away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/http/http_types.hpp"

namespace tamsel {

// True when Sec-Fetch-Site is "cross-site", or an Origin header names
// another host or port than the request's Host (an opaque origin such as
// "null" included). A request with neither header (curl, test harnesses)
// is never cross-site.
bool IsCrossSiteRequest(const Request& req);

// True when a browser opens the view under /_tamsel/ui as a page: a GET
// with Sec-Fetch-Mode "navigate" and Sec-Fetch-Dest "document", as a link
// followed from a chat or a wiki sends it. Such a request may come from
// another site: the page changes nothing, and what it then asks of the
// control plane comes from the twin's own origin.
bool IsViewNavigation(const Request& req);

// The names of a host list setting: split at commas, trimmed, lower-cased,
// empty ones left out.
std::vector<std::string> ParseAllowedHosts(std::string_view setting);

// The host a request's Host names, without the port, as it was sent; the
// whole Host when it is not host[:port].
std::string HostWithoutPort(std::string_view host);

// True when the control plane may answer a request for `host` (a Host
// header, port included): its host is an IP address literal ("127.0.0.1",
// "[::1]"), "localhost", a name ending in ".localhost", or one of the
// allowed names (as ParseAllowedHosts gives them). Names compare without
// regard to ASCII case. An empty or malformed Host is not allowed.
bool IsAllowedControlHost(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace tamsel
