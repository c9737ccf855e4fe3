// The activity stream at /_tamsel/events: a Server-Sent Events stream for a
// client that asks for one (Accept: text/event-stream), else a JSON list of
// the retained events. Served without the world lock: the activity log has
// its own, and must outlive every stream it feeds.
#pragma once

#include "runtime/http/http_types.hpp"
#include "runtime/world/activity_log.hpp"

namespace tamsel {

void ServeEvents(ActivityLog& activity, const ExchangePtr& ex);

}  // namespace tamsel
