// The demo streaming model: a small market where markets open, orders are
// placed, notes are written and trades happen. Every one of those is recorded
// as an egress event, and a WebSocket gateway mounted at "/ws" streams them
// to subscribers by channel, with snapshots of the open markets and of each
// market's orders.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/twinapi.hpp"

namespace wsdemo {

// The name and version the twin reports.
inline constexpr const char* kProductName = "ws-demo-twin";
inline constexpr const char* kVersion = "0.1.0";

// The digest identifying this demo model, as the version report gives it.
inline constexpr const char* kModelHash =
    "sha256:9e2c4b4a5fb509e33e6171d933abefd260020dd5e99dcaf82cf4e01e285a3a6c";

// The world the twin boots and a reset returns to: no records at all.
inline constexpr const char* kEmptyWorld = "ws_demo_empty";

// Where the gateway is mounted.
inline constexpr const char* kGatewayPrefix = "/ws";

// Markets by ticker: {"ticker"}.
inline constexpr std::string_view kMarketRegister = "state_market";
// Orders by order id: {"order_id", "market_ticker", "qty", "client_ref"?}.
inline constexpr std::string_view kOrderRegister = "state_order";
inline constexpr std::string_view kOrderSequence = "order:id";
// The orders' index by market ticker, which the orderbook snapshots search.
inline constexpr const char* kOrdersByMarket = "by_market";

// The egress event types the routes record.
inline constexpr std::string_view kMarketOpened = "market_opened";
inline constexpr std::string_view kOrderCreated = "order_created";
inline constexpr std::string_view kNote = "note";
inline constexpr std::string_view kTrade = "trade";

// The heartbeat's period comes from this variable, in milliseconds; unset or
// not a positive integer: every 30 seconds.
inline constexpr const char* kHeartbeatEnv = "TAMSEL_WS_HEARTBEAT_MS";
inline constexpr int64_t kDefaultHeartbeatMs = 30000;

// The file tree carried inside the program; its "scenarios" directory holds
// the empty world.
const twinapi::EmbeddedFS& EmbeddedScenarios();

// What the gateway streams and how: channels orders (a market ticker
// required), markets (every event), notes (narrowed by keys) and trades
// (envelopes without "seq"); the snapshots; the market check; the heartbeat
// read from `env`.
twinapi::WSGatewayConfig GatewayConfig(const twinapi::EnvLookup& env);
// The orders' index by market (kOrdersByMarket).
twinapi::IndexSpec OrdersByMarketIndex();

// What --help says of the demo: what it is, and the rows that name its own
// world.
void DescribeHelp(twinapi::TwinSpec& spec);

// Fills in the TwinSpec (name, version, model hash, help, the empty world, the gateway's
// mount, and the embedded scenarios when the given TwinSpec carries no
// scenario pack), builds the server and registers the routes.
std::shared_ptr<twinapi::Server> newTwin(twinapi::TwinSpec spec,
                                         const twinapi::EnvLookup& env = twinapi::ProcessEnv);

// Registers the four routes.
void registerRoutes(twinapi::Server& server);

// The handlers, one file each.
void Handle_post_markets(twinapi::Ctx& c);
void Handle_post_orders(twinapi::Ctx& c);
void Handle_post_notes(twinapi::Ctx& c);
void Handle_post_trades(twinapi::Ctx& c);

}  // namespace wsdemo
