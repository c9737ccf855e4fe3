/*
 * Answers yes-or-no questions about a request from its method, path, Host and browser-sent
 * headers, keeping no state between calls. Hosts are parsed as URL authorities and lower-cased
 * before they are compared. The cross-site check sets each Origin against the Host, while the host
 * check looks at the Host alone, using the list that the settings parser prepares. Input that
 * cannot be parsed counts against the request in both checks.
 */
#include "runtime/control/cross_site.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "runtime/base/text.hpp"
#include "runtime/ui/view_page.hpp"

namespace tamsel {

namespace {

struct HostPort {
  std::string host;  // lower case
  std::string port;  // empty when not given
};

// Sets defaultPort only when the origin parses; a scheme other than http or https leaves it empty.
// An opaque "null" has no scheme, so it gives nullopt.
std::optional<HostPort> OriginHost(std::string_view origin, std::string& defaultPort) {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (url.has_error() || !url->has_authority()) return std::nullopt;
  const std::string scheme = ToLowerASCII(url->scheme());
  defaultPort = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return HostPort{ToLowerASCII(url->encoded_host()), std::string(url->port())};
}

std::optional<HostPort> RequestHost(std::string_view host) {
  auto authority = boost::urls::parse_authority(host);
  if (authority.has_error()) return std::nullopt;
  return HostPort{ToLowerASCII(authority->encoded_host()), std::string(authority->port())};
}


}  // namespace

std::vector<std::string> ParseAllowedHosts(std::string_view setting) {
  std::vector<std::string> names;
  for (;;) {
    const size_t comma = setting.find(',');
    // When no comma is left, substr takes the whole rest. " A.test, ,b" gives "a.test" and "b".
    const std::string_view name = TrimASCIISpace(setting.substr(0, comma));
    if (!name.empty()) names.push_back(ToLowerASCII(name));
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return names;
}

std::string HostWithoutPort(std::string_view host) {
  auto authority = boost::urls::parse_authority(host);
  if (authority.has_error() || authority->has_userinfo()) return std::string(host);
  return std::string(authority->encoded_host());
}

bool IsAllowedControlHost(std::string_view host, const std::vector<std::string>& allowed) {
  auto authority = boost::urls::parse_authority(host);
  if (authority.has_error() || authority->has_userinfo()) return false;
  // An address literal never goes through a name lookup, so no one can
  // point it elsewhere.
  if (authority->host_type() != boost::urls::host_type::name) return true;
  const std::string name = ToLowerASCII(authority->encoded_host());
  if (name.empty()) return false;
  // Browsers resolve localhost and its subdomains to loopback themselves.
  if (name == "localhost" || (name.size() > 10 && name.ends_with(".localhost"))) return true;
  // An exact match: only the request's name is lower-cased here, so the list must already be in
  // lower case.
  return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

bool IsCrossSiteRequest(const Request& req) {
  if (const auto* values = req.headers.Values("Sec-Fetch-Site")) {
    for (const auto& v : *values) {
      if (ToLowerASCII(v) == "cross-site") return true;
    }
  }
  // Any other Sec-Fetch-Site value settles nothing, so the Origin is still compared.
  const auto* origins = req.headers.Values("Origin");
  if (origins == nullptr) return false;
  const auto host = RequestHost(req.host);
  for (const auto& origin : *origins) {
    std::string defaultPort;
    const auto from = OriginHost(origin, defaultPort);
    if (!from || !host || from->host != host->host) return true;
    const std::string& fromPort = from->port.empty() ? defaultPort : from->port;
    const std::string& hostPort = host->port.empty() ? defaultPort : host->port;
    if (fromPort != hostPort) return true;
  }
  return false;
}

bool IsViewNavigation(const Request& req) {
  if (req.method != "GET" || !IsViewPath(req.path)) return false;
  const auto* mode = req.headers.Values("Sec-Fetch-Mode");
  const auto* dest = req.headers.Values("Sec-Fetch-Dest");
  // A repeated header fails the size test, so conflicting values never pass as a navigation.
  return mode != nullptr && mode->size() == 1 && ToLowerASCII(mode->front()) == "navigate" && dest != nullptr &&
         dest->size() == 1 && ToLowerASCII(dest->front()) == "document";
}

}  // namespace tamsel
