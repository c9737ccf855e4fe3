// The demo's stream: which events go to which channel, how channels are
// narrowed, the snapshots a new subscription starts from, and the heartbeat.
#include <charconv>
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/wsdemo/demo.hpp"
#include "models/wsdemo/request_body.hpp"

namespace wsdemo {
namespace {

twinapi::EgressEvent SnapshotEvent(std::string type, json::object msg) {
  twinapi::EgressEvent ev;
  ev.Effect = type;
  ev.Type = std::move(type);
  ev.Payload = json::object{{"msg", std::move(msg)}};
  return ev;
}

// The rank of a market ticker in the orders' index: a 64-bit FNV-1a hash,
// so that a market's orders sit together in it (records of two tickers that
// share a rank are told apart by their field).
int64_t TickerRank(std::string_view ticker) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char ch : ticker) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return static_cast<int64_t>(h);
}

// One "orderbook_snapshot" per ticker, in the order asked, with the number
// of orders the market holds; no tickers, no snapshot. The snapshot runs
// under the world lock: each ticker's orders are found through the orders'
// index by market, never by a pass over every order.
std::vector<twinapi::EgressEvent> OrderbookSnapshots(twinapi::Ctx& c, const std::vector<std::string>& tickers) {
  std::vector<twinapi::EgressEvent> out;
  out.reserve(tickers.size());
  const twinapi::OrderedIndex* byMarket = c.Store->Index(kOrderRegister, kOrdersByMarket);
  for (const std::string& ticker : tickers) {
    int64_t count = 0;
    if (byMarket != nullptr) {
      const int64_t rank = TickerRank(ticker);
      for (auto it = byMarket->lowerBound(twinapi::IndexPlace{true, true, rank, 0}, ""); it != byMarket->end();
           ++it) {
        const std::string other = twinapi::AsString((*it)->fields().if_contains("market_ticker"));
        if (TickerRank(other) != rank) break;
        if (other == ticker) ++count;
      }
    }
    out.push_back(SnapshotEvent("orderbook_snapshot", json::object{{"market_ticker", ticker}, {"orders", count}}));
  }
  return out;
}

// One "markets_snapshot" with every open market's ticker, sorted.
twinapi::EgressEvent MarketsSnapshot(twinapi::Ctx& c) {
  json::array markets;
  for (const std::string& ticker : c.Store->Keys(kMarketRegister)) markets.emplace_back(ticker);
  return SnapshotEvent("markets_snapshot", json::object{{"markets", std::move(markets)}});
}

std::chrono::milliseconds HeartbeatEvery(const twinapi::EnvLookup& env) {
  const std::string text = env(kHeartbeatEnv);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) ms = kDefaultHeartbeatMs;
  return std::chrono::milliseconds(ms);
}

}  // namespace

twinapi::IndexSpec OrdersByMarketIndex() {
  twinapi::IndexSpec spec;
  spec.name = kOrdersByMarket;
  spec.place = [](const json::object& order) {
    const json::value* ticker = order.if_contains("market_ticker");
    if (ticker == nullptr || !ticker->is_string()) return twinapi::IndexPlace{};
    return twinapi::IndexPlace{true, true, TickerRank(ticker->get_string()), 0};
  };
  return spec;
}

twinapi::WSGatewayConfig GatewayConfig(const twinapi::EnvLookup& env) {
  twinapi::WSGatewayConfig cfg;
  cfg.Channels = {"markets", "notes", "orders", "trades"};
  cfg.MarketRequired = {"orders"};
  cfg.UnfilteredChannels = {"markets"};
  twinapi::WSKeyedChannel notes;
  notes.Param = "keys";
  notes.MsgKey = "key";
  notes.Add = "add_keys";
  notes.Remove = "delete_keys";
  notes.List = "list_keys";
  notes.ListType = "keys";
  notes.AllKey = "*";
  notes.MissingCode = 15;
  notes.MissingMsg = "Keys required";
  cfg.KeyedChannels.emplace("notes", std::move(notes));
  cfg.UnnumberedChannels = {"trades"};
  cfg.KnownMarket = [](twinapi::Ctx& c, const std::string& ticker) { return Market(c, ticker) != nullptr; };
  cfg.ChannelFor = [](std::string_view type) -> std::string {
    if (type == kMarketOpened) return "markets";
    if (type == kOrderCreated) return "orders";
    if (type == kNote) return "notes";
    if (type == kTrade) return "trades";
    return "";
  };
  cfg.CallerFields = {"client_ref"};
  cfg.TickerKeys = {"market_ticker"};
  cfg.SnapshotFor = [](twinapi::Ctx& c, std::string_view channel,
                       const std::optional<std::vector<std::string>>& tickers) -> std::vector<twinapi::EgressEvent> {
    if (channel == "orders" && tickers) return OrderbookSnapshots(c, *tickers);
    if (channel == "markets") return {MarketsSnapshot(c)};
    return {};
  };
  cfg.HeartbeatBody = "hb";
  cfg.HeartbeatEvery = HeartbeatEvery(env);
  cfg.Poll = std::chrono::milliseconds(20);
  return cfg;
}

}  // namespace wsdemo
