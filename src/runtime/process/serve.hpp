// The serving loop: serves until a signal, posts usage reports at start,
// hourly and at stop, and shuts down within a bounded time.
#pragma once

#include <chrono>
#include <memory>

#include "runtime/base/result.hpp"

namespace tamsel {

class Server;
class HttpServer;
class UsageReporter;

struct ServeConfig {
  std::chrono::steady_clock::duration tick = std::chrono::hours(1);
  std::chrono::milliseconds shutdownBound{2000};
};

// SIGINT, SIGHUP and SIGTERM, caught from the moment of subscribing: the
// boot subscribes before it announces itself, so a signal sent as soon as
// the banner shows still ends the process cleanly. A SIGINT or SIGHUP
// ignored when the subscription is made stays ignored; SIGTERM always ends
// the serving.
struct SignalSubscription;
std::shared_ptr<SignalSubscription> SubscribeSignals();

// Runs until a signal of the subscription (status none) or until the
// listener fails (its error). A second signal during shutdown ends the wait
// at once. Without a subscription, serve subscribes itself. After a signal,
// serve returns within the shutdown bound of it, and the server's teardown
// may still run on a thread of its own.
Status serve(Server& server, std::shared_ptr<HttpServer> http, const UsageReporter& reporter,
             std::shared_ptr<SignalSubscription> signals, const ServeConfig& config = {});

}  // namespace tamsel
