/*
 * Compares what the browser says about a request's source with the host it was sent to. A
 * cross-site fetch marker settles the question first. Otherwise each Origin value must match the
 * request's Host in both name and port, and a value on either side that cannot be parsed counts as
 * a mismatch.
 */
#include "runtime/cross_site.hpp"

#include <boost/url/parse.hpp>

#include "runtime/text.hpp"

namespace tamsel {

namespace {

struct HostPort {
  std::string host;  // lower case
  std::string port;  // empty when not given
};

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

bool IsCrossSiteRequest(const Request& req) {
  if (const auto* values = req.headers.Values("Sec-Fetch-Site")) {
    for (const auto& v : *values) {
      if (ToLowerASCII(v) == "cross-site") return true;
    }
  }
  const auto* origins = req.headers.Values("Origin");
  if (origins == nullptr) return false;
  const auto host = RequestHost(req.host);
  for (const auto& origin : *origins) {
    std::string defaultPort;
    const auto from = OriginHost(origin, defaultPort);
    if (!from || !host || from->host != host->host) return true;
    const std::string& fromPort = from->port.empty() ? defaultPort : from->port;
    // Host carries no scheme, so a port missing on either side takes the default of the origin's
    // scheme: an https origin without a port matches a Host with port 443, but not one with port
    // 80.
    const std::string& hostPort = host->port.empty() ? defaultPort : host->port;
    if (fromPort != hostPort) return true;
  }
  return false;
}

}  // namespace tamsel
