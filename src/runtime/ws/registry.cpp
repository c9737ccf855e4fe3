/*
 * Keeps the hooks of registered connections under one mutex and copies out what a call needs
 * before running any of them. A connection's shutdown hook comes back into remove(), which takes
 * the same mutex, so it must not run under the lock.
 */
#include "runtime/ws/registry.hpp"

namespace tamsel {

int64_t WsRegistry::add(WsConnHooks conn) {
  MutexLock lock(mu_);
  const int64_t id = ++next_;
  conns_.emplace(id, std::move(conn));
  return id;
}

void WsRegistry::remove(int64_t id) {
  MutexLock lock(mu_);
  conns_.erase(id);
}

std::vector<WsConnInfo> WsRegistry::list() const {
  std::vector<std::pair<WsConnInfo, std::function<size_t()>>> copies;
  {
    MutexLock lock(mu_);
    for (const auto& [id, conn] : conns_) {
      copies.emplace_back(WsConnInfo{id, conn.remote, conn.actor, conn.openedAt, 0}, conn.subscriptions);
    }
  }
  // Subscription counts take the connections' own locks: asked for outside
  // the registry's.
  std::vector<WsConnInfo> out;
  out.reserve(copies.size());
  for (auto& [info, count] : copies) {
    if (count) info.subscriptions = count();
    out.push_back(std::move(info));
  }
  return out;
}

int64_t WsRegistry::drop(std::optional<int64_t> id) {
  std::vector<std::function<void()>> shutdowns;
  {
    MutexLock lock(mu_);
    for (const auto& [connID, conn] : conns_) {
      if (id && connID != *id) continue;
      shutdowns.push_back(conn.shutdown);
    }
  }
  for (auto& shutdown : shutdowns) {
    if (shutdown) shutdown();
  }
  // Counts the connections matched at the time of copying, so one that closes by itself in between
  // is still included.
  return static_cast<int64_t>(shutdowns.size());
}

}  // namespace tamsel
