// Recognises control-plane requests made by a web page of another site.
// The control plane takes no credential, so any page a developer opens could
// otherwise steer the twin with a simple cross-site POST.
#pragma once

#include "runtime/http_types.hpp"

namespace tamsel {

// True when Sec-Fetch-Site is "cross-site", or an Origin header names
// another host or port than the request's Host (an opaque origin such as
// "null" included). A request with neither header (curl, test harnesses)
// is never cross-site.
bool IsCrossSiteRequest(const Request& req);

}  // namespace tamsel
