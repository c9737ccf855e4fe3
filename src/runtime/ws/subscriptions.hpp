// One WebSocket connection's subscriptions: the commands a client sends
// (subscribe, unsubscribe, list_subscriptions, update_subscription) and their
// replies, the snapshots of a new subscription, and the fan-out of egress
// events to the subscriptions they concern, as numbered envelopes.
//
// Pure logic: replies and envelopes leave as JSON texts (members in sorted
// key order, no trailing line feed) through the `send` callback, which the
// connection turns into text frames. `send` must not block; it is called with
// the delivery lock held or with no lock, never under the subscription lock
// or the world lock, and always in the order the texts are to be sent.
//
// Locks, in the order they may be nested: the delivery lock `snapMu`, then
// the world lock (inside the port's runStep), then the subscription lock `mu`,
// then the egress log's own lock. The delivery lock is held while a batch of
// live envelopes is built and sent, while a command's reply and its snapshot
// envelopes are, and during a re-snapshot, so the envelopes of one
// subscription always leave in sequence order and none comes between a reply
// and its snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/mutex.hpp"
#include "runtime/json/json.hpp"
#include "runtime/world/egress_log.hpp"
#include "runtime/ws/command.hpp"
#include "runtime/ws/gateway_config.hpp"

namespace tamsel {

struct Ctx;

// How a connection reaches the world.
struct WsWorldPort {
  // Runs the function as one world step under the world lock, recorded as
  // the control operation `name`.
  std::function<void(std::string_view name, const std::function<void(Ctx&)>& step)> runStep;
  // The server's egress log, read without the world lock.
  EgressLog& egress;
  // The server's reseed generation, read without the world lock.
  std::function<uint64_t()> reseedGen;
};

class WsSubscriptions {
 public:
  using Sender = std::function<void(std::string)>;

  // The fan-out starts at the log's head: events logged before the
  // connection opened are never sent live. It follows the log (the log holds
  // for it what a reset clears before it was read) until it is destroyed.
  WsSubscriptions(std::shared_ptr<const WSGatewayConfig> cfg, WsWorldPort world, std::string actor, Sender send);
  ~WsSubscriptions();
  WsSubscriptions(const WsSubscriptions&) = delete;
  WsSubscriptions& operator=(const WsSubscriptions&) = delete;

  // Handles one text or binary frame's payload, sending every reply before
  // it returns. A payload that is no command gets error 1, and one that names
  // more than 1000 distinct keys (tickers and keyed channels' keys together)
  // error 18; nothing here closes the connection.
  void handleCommand(std::string_view payload) EXCLUDES(snapMu_, mu_);

  // One fan-out poll, made every Poll by the connection's timer: sends the
  // envelopes of the events logged since the last poll, in log order, then,
  // after a world reset or reseed, the fresh snapshots of the subscriptions.
  // It takes events only while what it sends stays under `budget` bytes
  // (the last event may pass it); the rest wait in the log for the next
  // poll, and the fresh snapshots wait until every event logged before the
  // reset has gone out. When events it has not read have left the log, every
  // subscription they may have concerned gets error 17 once, and the
  // fan-out goes on from the oldest event held.
  void poll(size_t budget = SIZE_MAX) EXCLUDES(snapMu_, mu_);

  // The number of subscriptions.
  size_t count() const EXCLUDES(mu_);

 private:
  using TickerMarks = std::map<std::string, int64_t, std::less<>>;

  struct Sub {
    std::string channel;
    std::optional<WsNameSet> tickers;  // absent: not narrowed by tickers
    std::optional<WsNameSet> keys;     // keyed channels only
    int64_t seq = 0;                   // the last sequence number used
    // Events placed up to this one (EgressEntry::place, which a reset does
    // not restart) are covered by a snapshot.
    int64_t after = 0;
    std::optional<TickerMarks> tickerAfter;  // the same, per ticker

    int64_t next() { return ++seq; }
  };

  struct Outbox;

  // What the fan-out last learnt of the log, read together.
  struct LogState {
    int64_t head = 0;
    int64_t clearedAt = 0;
    uint64_t clears = 0;
  };

  // An egress event as one connection routes it.
  struct Routed {
    const EgressEvent* ev = nullptr;
    int64_t place = 0;
    std::string channel;
    const WSKeyedChannel* keyed = nullptr;
    std::optional<std::string> ticker;
    std::optional<std::string> key;
    std::optional<json::object> msg;  // already stripped for this actor
  };

  struct Added {
    int64_t sid = 0;
    std::vector<json::object> snapshot;
    std::optional<std::string> unknownTicker;
  };

  // Commands.
  // The distinct tickers and keys the command names.
  size_t namedKeys(const WsCommand& c) const;
  void cmdSubscribe(const WsCommand& c) EXCLUDES(snapMu_, mu_);
  void cmdUnsubscribe(const WsCommand& c) EXCLUDES(snapMu_, mu_);
  void cmdListSubscriptions(const WsCommand& c) EXCLUDES(snapMu_, mu_);
  void cmdUpdateSubscription(const WsCommand& c) EXCLUDES(snapMu_, mu_);
  void updateKeys(const WsCommand& c, int64_t sid, const std::string& channel, const WSKeyedChannel& k)
      EXCLUDES(snapMu_, mu_);

  Added addSub(const std::string& channel, const std::optional<WsNameSet>& tickers,
               const std::optional<WsNameSet>& keys) REQUIRES(snapMu_) EXCLUDES(mu_);
  void registerSub(const std::string& channel, const std::optional<WsNameSet>& tickers,
                   const std::optional<WsNameSet>& keys, int64_t head, const std::vector<EgressEvent>& events,
                   Added& out) EXCLUDES(mu_);
  // The first ticker of the list that the market check refuses.
  std::optional<std::string> unknownMarket(Ctx& ctx, const std::optional<std::vector<std::string>>& tickers) const;
  // Applies a ticker update to the subscription; false when it is gone.
  bool applyTickersLocked(int64_t id, int64_t sid, const std::string& action,
                          const std::optional<WsNameSet>& cmdTickers, const std::vector<EgressEvent>& events,
                          int64_t head, json::object& reply, std::vector<json::object>& snapshot) REQUIRES(mu_);
  // The keys of the channel's events still held by the egress log, sorted.
  std::vector<std::string> streamedKeys(const std::string& channel, const WSKeyedChannel& k) const;

  // Fan-out.
  struct FanCursor {
    int64_t place = 0;   // the place of the last event taken from the log
    uint64_t clears = 0;  // the clear count the subscriptions' snapshots follow
  };
  // Takes the events after the cursor, as many as the outbox has room for,
  // routes them into it and advances the cursor; reports lost events first.
  LogState takeLive(FanCursor& fc, Outbox& out) EXCLUDES(mu_);
  // Error 17 for every subscription not covered up to `lostTo`.
  void reportLost(int64_t lostTo, Outbox& out) EXCLUDES(mu_);
  // The fresh snapshots after a reset or reseed, and the events logged
  // before them, into `out`; false when a reset in between leaves events of
  // its log still to go out first.
  bool resnapshot(FanCursor& fc, const LogState& now, Outbox& out) REQUIRES(snapMu_) EXCLUDES(mu_);
  std::optional<Routed> route(const EgressEntry& entry) const;
  void envelopesLocked(const Routed& r, std::vector<json::object>& out) REQUIRES(mu_);
  void snapEnvelopesLocked(int64_t sid, Sub& sub, const std::vector<EgressEvent>& events,
                           std::vector<json::object>& out) REQUIRES(mu_);

  // Replies.
  void sendJSON(const json::object& value) EXCLUDES(mu_);
  void sendAll(const std::vector<json::object>& values) EXCLUDES(mu_);
  void writeError(int64_t id, int64_t code, std::string_view text) EXCLUDES(mu_);
  void writeMarketError(int64_t id, const std::string& ticker) EXCLUDES(mu_);

  const std::shared_ptr<const WSGatewayConfig> cfg_;
  const WsWorldPort world_;
  const std::string actor_;
  const Sender send_;

  Mutex snapMu_;  // the delivery lock
  int64_t follower_ = 0;  // this fan-out's id with the egress log; set once, by the constructor
  FanCursor fan_ GUARDED_BY(snapMu_);
  uint64_t reseedGen_ GUARDED_BY(snapMu_) = 0;

  mutable Mutex mu_;  // the subscription lock
  std::map<int64_t, Sub> subs_ GUARDED_BY(mu_);
  int64_t nextSid_ GUARDED_BY(mu_) = 0;
};

}  // namespace tamsel
