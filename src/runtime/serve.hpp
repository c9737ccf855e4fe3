// The serving loop: serves until a signal, posts usage reports at start,
// hourly and at stop, and shuts down within a bounded time.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/result.hpp"

namespace tamsel {

class Server;
class HttpServer;
class UsageReporter;

struct ServeConfig {
  std::chrono::steady_clock::duration tick = std::chrono::hours(1);
  std::chrono::milliseconds shutdownBound{2000};
};

// Runs until SIGINT or SIGTERM (status none) or until the listener fails (its
// error). A second signal during shutdown ends the wait at once.
Status serve(Server& server, const std::shared_ptr<HttpServer>& http, const UsageReporter& reporter,
             const ServeConfig& config = {});

}  // namespace tamsel
