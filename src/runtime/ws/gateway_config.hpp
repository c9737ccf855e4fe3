// What a streaming model tells the WebSocket gateway: the channels that can
// be subscribed and how they are narrowed, which egress events belong to
// which channel, the snapshots of the current state, the market check, and
// the heartbeat and polling periods. Every set may be empty and every
// operation but ChannelFor may be left unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/world/egress_log.hpp"

namespace tamsel {

struct Ctx;

using WsNameSet = std::set<std::string, std::less<>>;

// A channel whose subscriptions are narrowed by keys instead of tickers.
struct WSKeyedChannel {
  // The command parameter that carries the keys (a list of texts), and the
  // member under which replies list keys.
  std::string Param;
  // The member of an event's message that carries its key.
  std::string MsgKey;
  // The update actions that add, remove and list keys.
  std::string Add;
  std::string Remove;
  std::string List;
  // The "type" of the reply to List.
  std::string ListType;
  // A key which, held by a subscription, matches every event of the channel;
  // empty: none does.
  std::string AllKey;
  // The error answered when Add or Remove comes without keys.
  int64_t MissingCode = 0;
  std::string MissingMsg;
};

struct WSGatewayConfig {
  // The channel names that can be subscribed.
  WsNameSet Channels;
  // Channels whose subscription must name at least one market ticker.
  WsNameSet MarketRequired;
  // Channels whose subscriptions ignore tickers and receive every event.
  WsNameSet UnfilteredChannels;
  std::map<std::string, WSKeyedChannel, std::less<>> KeyedChannels;
  // Whether a ticker names a market in the world; unset: every ticker does.
  // Called inside a world step.
  std::function<bool(Ctx&, const std::string& ticker)> KnownMarket;
  // The channel an egress event type belongs to; empty: not streamed.
  // Required.
  std::function<std::string(std::string_view type)> ChannelFor;
  // True: the event is not sent on a connection of this actor at all.
  std::function<bool(const EgressEvent&, std::string_view actor)> DropEvent;
  // Message members removed when the event belongs to another actor than the
  // connection's.
  std::vector<std::string> CallerFields;
  // Channels whose envelopes carry no "seq".
  WsNameSet UnnumberedChannels;
  // Message members tried in order for an event's ticker.
  std::vector<std::string> TickerKeys;
  // The payload of heartbeat pings; empty: no heartbeat.
  std::string HeartbeatBody;
  // The period of heartbeat pings; positive when HeartbeatBody is set.
  std::chrono::milliseconds HeartbeatEvery{0};
  // The period at which each connection polls the egress log; positive.
  std::chrono::milliseconds Poll{0};
  // The events that describe the current state of a channel, for the given
  // tickers (the list may be empty or absent); unset: no snapshots. Called
  // inside a world step, so it must be quick.
  std::function<std::vector<EgressEvent>(Ctx&, std::string_view channel,
                                         const std::optional<std::vector<std::string>>& tickers)>
      SnapshotFor;
};

}  // namespace tamsel
