// The server's registry of open WebSocket connections: ids handed out in
// order of opening, never reused while the process lives, and the way to
// list and drop connections from the control plane.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/base/mutex.hpp"

namespace tamsel {

// What the registry knows of one open connection.
struct WsConnInfo {
  int64_t id = 0;
  std::string remote;  // host:port of the client
  std::string actor;
  std::chrono::system_clock::time_point openedAt;  // wall clock of the handshake
  size_t subscriptions = 0;
};

// What a connection gives the registry when it registers.
struct WsConnHooks {
  std::string remote;
  std::string actor;
  std::chrono::system_clock::time_point openedAt;
  // The connection's number of subscriptions; may be absent (0).
  std::function<size_t()> subscriptions;
  // Shuts the connection down; it removes itself from the registry. Called
  // without the registry's lock.
  std::function<void()> shutdown;
};

// Thread-safe; its lock is held only while adding, removing or copying.
class WsRegistry {
 public:
  // Registers a connection and returns its id: 1, 2, 3, ...
  int64_t add(WsConnHooks conn);
  // Unregisters; an unknown id is no error.
  void remove(int64_t id);
  // The open connections in id order.
  std::vector<WsConnInfo> list() const;
  // Shuts down the connection with the id, or every connection when none is
  // given; returns how many were shut down.
  int64_t drop(std::optional<int64_t> id);

 private:
  mutable Mutex mu_;
  int64_t next_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, WsConnHooks> conns_ GUARDED_BY(mu_);
};

}  // namespace tamsel
