// One connection's subscriptions, in process: commands and their exact
// replies, snapshots, the routing and numbering of live events, and what a
// world reset or reseed does to subscriptions. The model is a small
// streaming market: markets open, orders are placed, notes are written and
// trades happen, each recorded as an egress event inside a world step.
#include "runtime/ws/subscriptions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "runtime/request/ctx.hpp"
#include "runtime/server.hpp"
#include "runtime/world/store.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using Texts = std::vector<std::string>;

// The model's side of a snapshot. Orders gives one text per ticker, in the order the caller passes
// them, and markets gives a single text for the whole store. Other channels give an empty list,
// which is why subscribing to notes or trades is answered without a snapshot.
std::vector<EgressEvent> MarketSnapshots(Ctx& ctx, std::string_view channel,
                                         const std::optional<std::vector<std::string>>& tickers) {
  std::vector<EgressEvent> out;
  // Effect has to be copied from the type before Type takes it by move; the other way round Effect
  // could end up empty.
  auto event = [](std::string type, json::object msg) {
    EgressEvent ev;
    ev.Effect = type;
    ev.Type = std::move(type);
    ev.Payload = json::object{{"msg", std::move(msg)}};
    return ev;
  };
  // The orders snapshot names its ticker and nothing else, so the tests check when a snapshot
  // comes and how it is numbered, not an order book. Without tickers there is nothing to build.
  if (channel == "orders" && tickers) {
    for (const auto& t : *tickers) out.push_back(event("orderbook_snapshot", {{"market_ticker", t}}));
  } else if (channel == "markets") {
    json::array markets;
    // The list is read from the store inside the step, so it shows the world as it is at that
    // moment: M1 after openMarket, an empty list after a reset.
    for (const auto& k : ctx.Store->Keys("state_market")) markets.emplace_back(k);
    out.push_back(event("markets_snapshot", {{"markets", std::move(markets)}}));
  }
  return out;
}

// Each channel stands for one kind of behaviour: orders cannot be subscribed without a ticker,
// markets takes no ticker updates, notes is filtered by key, and trades sends its live events
// without a seq. The result is not const, so a test can change its own copy before opening a
// connection with it.
std::shared_ptr<WSGatewayConfig> MarketConfig() {
  auto cfg = std::make_shared<WSGatewayConfig>();
  cfg->Channels = {"orders", "markets", "notes", "trades"};
  cfg->MarketRequired = {"orders"};
  cfg->UnfilteredChannels = {"markets"};
  // The initialiser is positional, so the order of these strings matters. The three names ending
  // in _keys are the actions an update may ask for on this channel, the star subscribes to every
  // key, and 15 with its text is the error for missing or malformed keys.
  cfg->KeyedChannels["notes"] = WSKeyedChannel{"keys", "key", "add_keys", "delete_keys", "list_keys", "keys", "*",
                                               15, "Keys required"};
  cfg->UnnumberedChannels = {"trades"};
  // A market is known as soon as its record is in the store, so tests must call openMarket before
  // subscribing to orders. An event that merely names a ticker does not make it known.
  cfg->KnownMarket = [](Ctx& ctx, const std::string& ticker) {
    return ctx.Store->Get("state_market", ticker) != nullptr;
  };
  // An empty name means the event belongs to no channel, and it is then sent to nobody; the audit
  // event in a later test takes this path.
  cfg->ChannelFor = [](std::string_view type) -> std::string {
    if (type == "market_opened") return "markets";
    if (type == "order_created") return "orders";
    if (type == "note") return "notes";
    if (type == "trade") return "trades";
    return "";
  };
  // These fields stay in a message only for the connection whose actor owns the event.
  cfg->CallerFields = {"client_ref"};
  // The message field that ticker filters look at. A message without it counts as having no
  // ticker, and a ticker filter lets it through.
  cfg->TickerKeys = {"market_ticker"};
  cfg->Poll = std::chrono::milliseconds(20);
  cfg->SnapshotFor = MarketSnapshots;
  return cfg;
}

// Events enter through world steps on a real in-process server and leave through the polls the
// tests make themselves, so each test decides exactly what lies in the log when a connection reads
// it.
class WsSubscriptionsTest : public ::testing::Test {
 protected:
  // A connection and the texts it has sent. The send callback keeps a raw pointer to this object,
  // so it must stay at one address; open therefore hands it out in a unique_ptr.
  struct Conn {
    std::unique_ptr<WsSubscriptions> subs;
    Texts sent;

    // The exchange leaves an empty list behind, so every call returns just what was sent since the
    // one before, and no text is checked twice.
    Texts take() { return std::exchange(sent, {}); }
    Texts cmd(std::string_view payload) {
      subs->handleCommand(payload);
      return take();
    }
    // The default budget is the largest size_t, in effect no limit.
    Texts poll(size_t budget = SIZE_MAX) {
      subs->poll(budget);
      return take();
    }
  };

  // The default actor is also the default owner in order, so by default a connection sees its own
  // orders with client_ref. A null cfg means the fixture's shared configuration.
  std::unique_ptr<Conn> open(std::string actor = "member", std::shared_ptr<const WSGatewayConfig> cfg = nullptr) {
    auto conn = std::make_unique<Conn>();
    // The connection stays bound to the server that exists now, through a raw pointer. A test that
    // replaces the server must do so while no connection to the old one is still in use.
    Server* srv = server.get();
    // The port is the connection's whole view of the world: a way to run a step, the egress log
    // and the reseed generation. The generation is a sum, so raising quietSeeds by one looks like
    // a reseed while the store and the log stay untouched.
    WsWorldPort port{[srv](std::string_view name, const std::function<void(Ctx&)>& step) { srv->RunStep(name, step); },
                     srv->egress(), [this, srv] { return srv->reseedGen() + quietSeeds.load(); }};
    Conn* raw = conn.get();
    // The callback reads raw->subs, which is set only once the constructor has returned, so it
    // relies on nothing being sent during construction.
    conn->subs = std::make_unique<WsSubscriptions>(cfg ? cfg : config, port, std::move(actor), [raw, srv](std::string text) {
      // Sends are never made under the subscription lock or the world lock:
      // taking both here would hang otherwise.
      (void)raw->subs->count();
      { auto world = srv->LockWorld(); }
      raw->sent.push_back(std::move(text));
    });
    return conn;
  }

  // Every call is a world step of its own, so consecutive calls log their events in call order.
  // The message is wrapped under msg, where the filters look for the ticker or key. An event with
  // no owner given belongs to none of the actors used here.
  void emit(std::string type, json::object msg, std::string owner = "") {
    server->RunStep("demo", [&](Ctx& c) {
      EgressEvent ev;
      ev.Effect = type;
      ev.Type = type;
      ev.Owner = owner;
      ev.Payload = json::object{{"msg", msg}};
      c.Egress->Emit(std::move(ev));
    });
  }
  // The record goes in first and the event second, in two steps. The record is what the market
  // check and the snapshots read; the event is what a live markets subscription would be sent.
  void openMarket(const std::string& ticker) {
    server->RunStep("demo", [&](Ctx& c) { c.Store->Put("state_market", ticker, MakeRecord({{"ticker", ticker}})); });
    emit("market_opened", {{"market_ticker", ticker}});
  }
  // The reference is derived from the id, so order 7 carries ref7 and the expected texts can be
  // written by hand. The ticker is not checked: an order for a market that was never opened is
  // logged all the same.
  void order(const std::string& ticker, int64_t id, std::string owner = "member") {
    emit("order_created", {{"market_ticker", ticker}, {"order_id", id}, {"qty", 1}, {"client_ref", "ref" + std::to_string(id)}},
         std::move(owner));
  }
  void note(const std::string& key, const std::string& text) { emit("note", {{"key", key}, {"text", text}}); }
  // An empty ticker leaves the field out altogether instead of sending an empty text, which gives
  // the tests a trade without a ticker.
  void trade(const std::string& ticker, int64_t price) {
    json::object msg{{"price", price}, {"qty", 1}};
    if (!ticker.empty()) msg["market_ticker"] = ticker;
    emit("trade", std::move(msg));
  }
  // Goes through the server's own route, so the store, the log and the generation change as they
  // do for a real caller. A failed ASSERT leaves just this helper; the test itself carries on.
  void reset() {
    auto reply = testing::Serve(*server, "POST", "/_tamsel/reset");
    ASSERT_EQ(reply.status, 204) << reply.body;
  }

  std::shared_ptr<Server> server = testing::MakeServer(TwinSpec{});
  std::shared_ptr<const WSGatewayConfig> config = MarketConfig();
  // Seeds applied without the model hearing of them: the reseed generation
  // moves, nothing is cleared.
  std::atomic<uint64_t> quietSeeds{0};
};

// Builds the text by hand with its fields in the order the replies use: id, msg, type. The message
// is inserted without escaping, so it must not contain quotes or backslashes. Err(3, 14, "Market
// Ticker required") gives id 3 outside and code 14 inside msg.
std::string Err(int64_t id, int64_t code, std::string_view msg) {
  return R"({"id":)" + std::to_string(id) + R"(,"msg":{"code":)" + std::to_string(code) + R"(,"msg":")" +
         std::string(msg) + R"("},"type":"error"})";
}

// Each row is compared with the full list of texts the command sends, so an extra, missing or
// reordered reply fails as well as a wrong one.
TEST_F(WsSubscriptionsTest, CommandRepliesAndErrors) {
  struct Case {
    std::string name;
    // Commands sent earlier on the same connection, to put it in the state the row needs.
    Texts setup;
    std::string command;
    Texts want;
  };
  // On a fresh connection this gets sid 1 and its snapshot takes seq 1. That is why the row that
  // unsubscribes it expects seq 2.
  const std::string subMarkets = R"({"id":1,"cmd":"subscribe","params":{"channels":["markets"]}})";
  // Notes has no snapshot, so this subscription has used no number yet.
  const std::string subNotes = R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["k1"]}})";
  // A command that cannot be read is answered with id 0, even when its id was readable, as with
  // channels given as a text under id 7. Lists can succeed in part: an unknown channel or sid gets
  // its own error while the valid one beside it is still carried out. Unknown markets refuse the
  // whole subscription; of ZZ, M1 and AA the reply names AA, the first unknown one when sorted.
  const std::vector<Case> cases = {
      {"not json", {}, "nope", {Err(0, 1, "Unable to process message")}},
      {"not an object", {}, "[1,2]", {Err(0, 1, "Unable to process message")}},
      {"id not an integer", {}, R"({"id":"7","cmd":"subscribe"})", {Err(0, 1, "Unable to process message")}},
      {"channels not a list", {}, R"({"id":7,"cmd":"subscribe","params":{"channels":"markets"}})",
       {Err(0, 1, "Unable to process message")}},
      {"no channels", {}, R"({"id":7,"cmd":"subscribe","params":{}})", {Err(7, 3, "Channels required")}},
      {"no params", {}, R"({"id":7,"cmd":"subscribe"})", {Err(7, 3, "Channels required")}},
      {"unknown command", {}, R"({"id":8,"cmd":"ping"})", {Err(8, 5, "Unknown command")}},
      {"no command", {}, R"({"id":8})", {Err(8, 5, "Unknown command")}},
      {"one channel unknown",
       {},
       R"({"id":2,"cmd":"subscribe","params":{"channels":["nope","markets"]}})",
       {Err(2, 8, "Unknown channel name"), R"({"id":2,"msg":{"channel":"markets","sid":1},"type":"subscribed"})",
        R"({"msg":{"markets":["M1"]},"seq":1,"sid":1,"type":"markets_snapshot"})"}},
      {"market required", {}, R"({"id":3,"cmd":"subscribe","params":{"channels":["orders"]}})",
       {Err(3, 14, "Market Ticker required")}},
      {"unknown market, the first in sorted order",
       {},
       R"({"id":4,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"ZZ","market_tickers":["M1","AA"]}})",
       {R"({"id":4,"msg":{"code":16,"market_ticker":"AA","msg":"Market not found"},"type":"error"})"}},
      {"market refused registers nothing",
       {R"({"id":4,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"ZZ"}})"},
       R"({"id":5,"cmd":"list_subscriptions"})",
       {R"({"id":5,"msg":[],"type":"ok"})"}},
      {"already subscribed", {subMarkets}, subMarkets, {Err(1, 6, "Already subscribed")}},
      {"already subscribed with other tickers",
       {R"({"id":1,"cmd":"subscribe","params":{"channels":["trades"],"market_ticker":"M1"}})"},
       R"({"id":2,"cmd":"subscribe","params":{"channels":["trades"],"market_tickers":["M2"]}})",
       {Err(2, 6, "Already subscribed")}},
      {"list", {subMarkets, subNotes}, R"({"id":9,"cmd":"list_subscriptions"})",
       {R"({"id":9,"msg":[{"channel":"markets","sid":1},{"channel":"notes","sid":2}],"type":"ok"})"}},
      {"unsubscribe without sids", {}, R"({"id":3,"cmd":"unsubscribe","params":{"sid":1}})",
       {Err(3, 4, "Subscription IDs required")}},
      {"unsubscribe one known, one not",
       {subMarkets},
       R"({"id":3,"cmd":"unsubscribe","params":{"sids":[1,2]}})",
       {R"({"id":3,"seq":2,"sid":1,"type":"unsubscribed"})", Err(3, 7, "Unknown subscription ID")}},
      {"update with sid and sids", {subMarkets},
       R"({"id":4,"cmd":"update_subscription","params":{"sid":1,"sids":[1],"action":"get_snapshot"}})",
       {Err(4, 12, "Exactly one subscription ID is required")}},
      {"update with neither", {subMarkets}, R"({"id":4,"cmd":"update_subscription","params":{"action":"get_snapshot"}})",
       {Err(4, 12, "Exactly one subscription ID is required")}},
      {"update with two sids", {subMarkets},
       R"({"id":4,"cmd":"update_subscription","params":{"sids":[1,2],"action":"get_snapshot"}})",
       {Err(4, 12, "Exactly one subscription ID is required")}},
      {"update of an unknown sid", {}, R"({"id":4,"cmd":"update_subscription","params":{"sid":3,"action":"get_snapshot"}})",
       {Err(4, 7, "Unknown subscription ID")}},
      {"unsupported action", {subMarkets}, R"({"id":4,"cmd":"update_subscription","params":{"sid":1,"action":"rename"}})",
       {Err(4, 13, "Unsupported action")}},
      {"tickers on an unfiltered channel", {subMarkets},
       R"({"id":4,"cmd":"update_subscription","params":{"sid":1,"action":"add_markets","market_ticker":"M1"}})",
       {Err(4, 13, "Unsupported action")}},
      {"add_markets without tickers",
       {R"({"id":1,"cmd":"subscribe","params":{"channels":["trades"]}})"},
       R"({"id":4,"cmd":"update_subscription","params":{"sids":[1],"action":"add_markets"}})",
       {Err(4, 14, "Market Ticker required")}},
      {"add_markets of an unknown market",
       {R"({"id":1,"cmd":"subscribe","params":{"channels":["trades"]}})"},
       R"({"id":4,"cmd":"update_subscription","params":{"sid":1,"action":"add_markets","market_ticker":"ZZ"}})",
       {R"({"id":4,"msg":{"code":16,"market_ticker":"ZZ","msg":"Market not found"},"type":"error"})"}},
      {"keyed update without action", {subNotes}, R"({"id":5,"cmd":"update_subscription","params":{"sid":1}})",
       {Err(5, 13, "Unsupported action")}},
      {"keyed add without keys", {subNotes}, R"({"id":5,"cmd":"update_subscription","params":{"sid":1,"action":"add_keys"}})",
       {Err(5, 15, "Keys required")}},
      {"keyed delete with keys not a list of texts", {subNotes},
       R"({"id":5,"cmd":"update_subscription","params":{"sid":1,"action":"delete_keys","keys":["k1",2]}})",
       {Err(5, 15, "Keys required")}},
      {"keyed market action", {subNotes},
       R"({"id":5,"cmd":"update_subscription","params":{"sid":1,"action":"add_markets","keys":["k1"]}})",
       {Err(5, 13, "Unsupported action")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row keeps sids, seqs and markets from carrying over. The previous
    // row's connection has been destroyed by now, so nothing still points to the server being
    // replaced.
    server = testing::MakeServer(TwinSpec{});
    openMarket("M1");
    auto conn = open();
    // The setup replies are taken and thrown away, so the check below sees the last command's
    // texts alone.
    for (const auto& s : c.setup) conn->cmd(s);
    EXPECT_EQ(conn->cmd(c.command), c.want);
  }
}

// A command may name at most 1000 distinct keys, tickers and keyed
// channels' keys counted together; past that it is refused before any
// snapshot step.
TEST_F(WsSubscriptionsTest, ACommandNamesAtMostAThousandKeys) {
  // Gives a JSON array of numbered names with the upper end left out: list("k", 0, 2) is
  // ["k0","k1"], so list("T", 0, 1001) holds 1001 names.
  auto list = [](const std::string& prefix, int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += (out.empty() ? "\"" : ",\"") + prefix + std::to_string(i) + "\"";
    return "[" + out + "]";
  };
  // One connection serves all the rows and no market is opened. The rows therefore build on each
  // other, and the count at the end depends on every row before it.
  auto conn = open();
  const std::string tooMany = Err(4, 18, "Too many keys");
  struct Case {
    std::string name;
    std::string command;
    bool refused;
  };
  // The mixed rows land just past the limit: 1000 + 1 and 500 + 501 both make 1001. The update
  // names sid 1 before any subscription exists and still gets this error, so the count is checked
  // before the sid. The doubled list joins two arrays by cutting the first one's closing bracket
  // and the second one's opening bracket: 2000 entries, 1000 distinct.
  const std::vector<Case> cases = {
      {"1001 tickers", R"({"id":4,"cmd":"subscribe","params":{"channels":["orders"],"market_tickers":)" +
                           list("T", 0, 1001) + "}}",
       true},
      {"1000 tickers and one more", R"({"id":4,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"X",)"
                                    R"("market_tickers":)" + list("T", 0, 1000) + "}}",
       true},
      {"1001 keys", R"({"id":4,"cmd":"subscribe","params":{"channels":["notes"],"keys":)" + list("k", 0, 1001) + "}}",
       true},
      {"500 tickers and 501 keys", R"({"id":4,"cmd":"subscribe","params":{"channels":["notes"],"market_tickers":)" +
                                       list("T", 0, 500) + R"(,"keys":)" + list("k", 0, 501) + "}}",
       true},
      {"an update adding 1001 keys", R"({"id":4,"cmd":"update_subscription","params":{"sid":1,"action":"add_keys","keys":)" +
                                         list("k", 0, 1001) + "}}",
       true},
      // Named twice, counted once.
      {"1000 tickers twice", R"({"id":4,"cmd":"subscribe","params":{"channels":["orders"],"market_tickers":)" +
                                 list("T", 0, 1000).substr(0, list("T", 0, 1000).size() - 1) + "," +
                                 list("T", 0, 1000).substr(1) + "}}",
       false},
      {"1000 keys", R"({"id":4,"cmd":"subscribe","params":{"channels":["notes"],"keys":)" + list("k", 0, 1000) + "}}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Texts got = conn->cmd(c.command);
    // The front of the list is read below, so an empty answer has to end the test here.
    ASSERT_FALSE(got.empty());
    if (c.refused) {
      EXPECT_EQ(got, Texts{tooMany});
    } else {
      // Passing the limit does not mean success: the tickers may still fail the market check, so
      // this asks just that the first text is a different one.
      EXPECT_NE(got.front(), tooMany);
    }
  }
  // The thousand tickers were refused by the market check, the thousand keys
  // subscribed.
  EXPECT_EQ(conn->subs->count(), 1u);
}

// One seq runs through the subscription's life: snapshots take 1 and 2, the live order 3 and the
// unsubscribe reply 4. The subscribed reply itself carries none.
TEST_F(WsSubscriptionsTest, SnapshotThenLiveNumbering) {
  openMarket("M1");
  openMarket("M2");
  auto conn = open();
  // Logged after the connection opened but before the subscription: the
  // snapshot covers it, so it is not sent again.
  order("M1", 1);
  // The tickers are given as M2, M1, but the snapshots come sorted, M1 first.
  EXPECT_EQ(conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_tickers":["M2","M1"]}})"),
            (Texts{R"({"id":1,"msg":{"channel":"orders","sid":1},"type":"subscribed"})",
                   R"({"msg":{"market_ticker":"M1"},"seq":1,"sid":1,"type":"orderbook_snapshot"})",
                   R"({"msg":{"market_ticker":"M2"},"seq":2,"sid":1,"type":"orderbook_snapshot"})"}));
  order("M2", 2);
  order("M3", 3);  // not one of its tickers
  // The order for M3 is left out and takes no number either, so a client sees no gap in seq.
  EXPECT_EQ(conn->poll(),
            (Texts{R"({"msg":{"client_ref":"ref2","market_ticker":"M2","order_id":2,"qty":1},"seq":3,"sid":1,"type":"order_created"})"}));
  // The first poll moved the connection past both orders, so a second one finds nothing.
  EXPECT_EQ(conn->poll(), Texts{});
  EXPECT_EQ(conn->cmd(R"({"id":2,"cmd":"unsubscribe","params":{"sids":[1]}})"),
            (Texts{R"({"id":2,"seq":4,"sid":1,"type":"unsubscribed"})"}));
  // Ids are never reused on the connection.
  EXPECT_EQ(conn->cmd(R"({"id":3,"cmd":"subscribe","params":{"channels":["markets"]}})").front(),
            R"({"id":3,"msg":{"channel":"markets","sid":2},"type":"subscribed"})");
  EXPECT_EQ(conn->subs->count(), 1u);
}

// The star would match the first note, and notes has no snapshot to make up for it; still it is
// not sent. The later note gets seq 1, so the skipped one used no number.
TEST_F(WsSubscriptionsTest, EventsLoggedBeforeTheConnectionAreNeverSentLive) {
  openMarket("M1");
  note("k1", "before");
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})");
  note("k1", "after");
  EXPECT_EQ(conn->poll(), (Texts{R"({"msg":{"key":"k1","text":"after"},"seq":1,"sid":1,"type":"note"})"}));
}

// Two connections read the same logged event, and the field is taken out for bob while alice still
// gets it. Both see seq 2, after their own snapshot, so stripping does not touch the numbering.
TEST_F(WsSubscriptionsTest, CallerFieldsAreStrippedForOtherActors) {
  openMarket("M1");
  auto alice = open("alice");
  auto bob = open("bob");
  const std::string sub = R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"M1"}})";
  alice->cmd(sub);
  bob->cmd(sub);
  order("M1", 7, "alice");
  EXPECT_EQ(alice->poll(),
            (Texts{R"({"msg":{"client_ref":"ref7","market_ticker":"M1","order_id":7,"qty":1},"seq":2,"sid":1,"type":"order_created"})"}));
  EXPECT_EQ(bob->poll(),
            (Texts{R"({"msg":{"market_ticker":"M1","order_id":7,"qty":1},"seq":2,"sid":1,"type":"order_created"})"}));
}

TEST_F(WsSubscriptionsTest, EventsThatAreNotStreamed) {
  auto cfg = MarketConfig();
  // The hook reads the payload without testing for one, so it relies on being called only for
  // events that have it. It drops a message marked secret for everyone but the event's owner.
  cfg->DropEvent = [](const EgressEvent& ev, std::string_view actor) {
    const json::value* msg = ev.Payload->if_contains("msg");
    return msg && msg->is_object() && msg->get_object().contains("secret") && actor != ev.Owner;
  };
  auto conn = open("bob", cfg);
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["trades"]}})");
  // Of these three events just the last reaches the client. Having a payload is what counts:
  // without a msg in it the event still goes out, as its type and sid alone, and the note field is
  // not passed on.
  server->RunStep("demo", [](Ctx& c) {
    EgressEvent bare;  // no payload
    bare.Type = "trade";
    c.Egress->Emit(bare);
    EgressEvent other;  // no channel
    other.Type = "audit";
    other.Payload = json::object{{"msg", json::object{}}};
    c.Egress->Emit(other);
    EgressEvent noMsg;  // a payload without a message
    noMsg.Type = "trade";
    noMsg.Payload = json::object{{"note", "x"}};
    c.Egress->Emit(noMsg);
  });
  // The same kind of message from two owners: bob loses the one owned by alice and gets his own.
  emit("trade", {{"price", 1}, {"secret", true}}, "alice");
  emit("trade", {{"price", 2}, {"secret", true}}, "bob");
  EXPECT_EQ(conn->poll(), (Texts{R"({"sid":1,"type":"trade"})", R"({"msg":{"price":2,"secret":true},"sid":1,"type":"trade"})"}));
}

// Live trades show no seq, but the replies on the same subscription do, and the two share one
// counter.
TEST_F(WsSubscriptionsTest, UnnumberedChannelStillNumbersItsReplies) {
  openMarket("M1");
  auto conn = open();
  EXPECT_EQ(conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["trades"]}})"),
            (Texts{R"({"id":1,"msg":{"channel":"trades","sid":1},"type":"subscribed"})"}));
  // The trade uses up number 1 without showing it, which is why the next reply carries seq 2. In
  // the test that deletes the last ticker no trade comes first, and there the reply gets seq 1.
  trade("M1", 100);
  EXPECT_EQ(conn->poll(), (Texts{R"({"msg":{"market_ticker":"M1","price":100,"qty":1},"sid":1,"type":"trade"})"}));
  // The model has no snapshot for trades, so the ok reply stands alone. The empty ticker list here
  // means the subscription has no filter.
  EXPECT_EQ(conn->cmd(R"({"id":2,"cmd":"update_subscription","params":{"sid":1,"action":"get_snapshot"}})"),
            (Texts{R"({"id":2,"msg":{"market_tickers":[]},"seq":2,"sid":1,"type":"ok"})"}));
  EXPECT_EQ(conn->cmd(R"({"id":3,"cmd":"unsubscribe","params":{"sids":[1]}})"),
            (Texts{R"({"id":3,"seq":3,"sid":1,"type":"unsubscribed"})"}));
}

// Follows a single subscription through adding, snapshotting and deleting tickers; each reply
// lists the whole set after the change, and replies, snapshots and live events draw on the same
// seq.
TEST_F(WsSubscriptionsTest, TickerUpdates) {
  openMarket("M1");
  openMarket("M2");
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"M1"}})");  // snapshot seq 1
  order("M2", 1);  // before M2 is added: covered by the snapshot that comes with it
  // The reply comes before the snapshot, and the snapshot covers just the added ticker: M1 was
  // already being streamed and is not sent again.
  EXPECT_EQ(conn->cmd(R"({"id":2,"cmd":"update_subscription","params":{"sid":1,"action":"add_markets","market_ticker":"M2"}})"),
            (Texts{R"({"id":2,"msg":{"market_tickers":["M1","M2"]},"seq":2,"sid":1,"type":"ok"})",
                   R"({"msg":{"market_ticker":"M2"},"seq":3,"sid":1,"type":"orderbook_snapshot"})"}));
  order("M2", 2);
  EXPECT_EQ(conn->poll(),
            (Texts{R"({"msg":{"client_ref":"ref2","market_ticker":"M2","order_id":2,"qty":1},"seq":4,"sid":1,"type":"order_created"})"}));
  // get_snapshot without tickers: a snapshot of every ticker it holds.
  EXPECT_EQ(conn->cmd(R"({"id":3,"cmd":"update_subscription","params":{"sids":[1],"action":"get_snapshot"}})"),
            (Texts{R"({"id":3,"msg":{"market_tickers":["M1","M2"]},"seq":5,"sid":1,"type":"ok"})",
                   R"({"msg":{"market_ticker":"M1"},"seq":6,"sid":1,"type":"orderbook_snapshot"})",
                   R"({"msg":{"market_ticker":"M2"},"seq":7,"sid":1,"type":"orderbook_snapshot"})"}));
  // Deleting M9, which it never held and which is no market, is passed over without an error.
  // Nothing new needs covering, so no snapshot follows.
  EXPECT_EQ(conn->cmd(R"({"id":4,"cmd":"update_subscription","params":{"sid":1,"action":"delete_markets","market_tickers":["M1","M9"]}})"),
            (Texts{R"({"id":4,"msg":{"market_tickers":["M2"]},"seq":8,"sid":1,"type":"ok"})"}));
}

// An emptied ticker set is not the same as no filter. A trades subscription made without tickers
// gets every trade, while one whose last ticker was deleted gets none that names a ticker, though
// both report an empty list.
TEST_F(WsSubscriptionsTest, DeletingTheLastTickerPassesOnlyEventsWithoutOne) {
  openMarket("M1");
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["trades"],"market_ticker":"M1"}})");
  EXPECT_EQ(conn->cmd(R"({"id":2,"cmd":"update_subscription","params":{"sid":1,"action":"delete_markets","market_ticker":"M1"}})"),
            (Texts{R"({"id":2,"msg":{"market_tickers":[]},"seq":1,"sid":1,"type":"ok"})"}));
  // The first trade names the deleted ticker and is held back; the second has no ticker and
  // passes.
  trade("M1", 1);
  trade("", 2);
  EXPECT_EQ(conn->poll(), (Texts{R"({"msg":{"price":2,"qty":1},"sid":1,"type":"trade"})"}));
}

// Both connections get sid 1, since ids are counted per connection. The star also takes a note
// that has no key at all, which a subscription to named keys does not receive.
TEST_F(WsSubscriptionsTest, KeyedChannel) {
  auto all = open();
  auto one = open();
  EXPECT_EQ(all->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})"),
            (Texts{R"({"id":1,"msg":{"channel":"notes","sid":1},"type":"subscribed"})"}));
  one->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["k1"]}})");
  note("k1", "a");
  note("k2", "b");
  emit("note", {{"text", "no key"}});
  EXPECT_EQ(all->poll(), (Texts{R"({"msg":{"key":"k1","text":"a"},"seq":1,"sid":1,"type":"note"})",
                                R"({"msg":{"key":"k2","text":"b"},"seq":2,"sid":1,"type":"note"})",
                                R"({"msg":{"text":"no key"},"seq":3,"sid":1,"type":"note"})"}));
  EXPECT_EQ(one->poll(), (Texts{R"({"msg":{"key":"k1","text":"a"},"seq":1,"sid":1,"type":"note"})"}));

  // The reply gives the whole set, sorted, and not just the keys that were added: k3 and k2 join
  // k1 and come back as k1, k2, k3.
  EXPECT_EQ(one->cmd(R"({"id":2,"cmd":"update_subscription","params":{"sid":1,"action":"add_keys","keys":["k3","k2"]}})"),
            (Texts{R"({"id":2,"msg":{"keys":["k1","k2","k3"]},"seq":2,"sid":1,"type":"ok"})"}));
  EXPECT_EQ(one->cmd(R"({"id":3,"cmd":"update_subscription","params":{"sid":1,"action":"delete_keys","keys":["k1"]}})"),
            (Texts{R"({"id":3,"msg":{"keys":["k2","k3"]},"seq":3,"sid":1,"type":"ok"})"}));
  EXPECT_EQ(one->cmd(R"({"id":4,"cmd":"update_subscription","params":{"sid":1,"action":"list_keys"}})"),
            (Texts{R"({"id":4,"msg":{"keys":["k1","k2"]},"seq":4,"sid":1,"type":"keys"})"}));
  // The earlier note on k2 did not reach this connection; now that the key has been added, this
  // one does.
  note("k2", "c");
  EXPECT_EQ(one->poll(), (Texts{R"({"msg":{"key":"k2","text":"c"},"seq":5,"sid":1,"type":"note"})"}));
}

// Subscriptions outlive a reset and keep their sids and numbering, so each snapshot here is seq 2
// of its own subscription.
TEST_F(WsSubscriptionsTest, ResetGivesEverySubscriptionAFreshSnapshot) {
  openMarket("M1");
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"M1"}})");
  conn->cmd(R"({"id":2,"cmd":"subscribe","params":{"channels":["markets"]}})");
  reset();
  // The market list is empty because the reset cleared the store. The orders snapshot still comes
  // for M1, because the ticker belongs to the subscription and is not checked against the store
  // again.
  EXPECT_EQ(conn->poll(), (Texts{R"({"msg":{"market_ticker":"M1"},"seq":2,"sid":1,"type":"orderbook_snapshot"})",
                                 R"({"msg":{"markets":[]},"seq":2,"sid":2,"type":"markets_snapshot"})"}));
  EXPECT_EQ(conn->poll(), Texts{});
  auto events = server->activity().Events();
  ASSERT_FALSE(events.empty());
  // Taking the snapshots is itself a world step and shows in the activity log under this name. It
  // is the last entry, as the second poll had nothing to do and ran no step.
  EXPECT_EQ(json::value(events.back().Data), (json::object{{"op", "ws-snapshot"}, {"detail", nullptr}}));
}

// A reset empties the egress log, but not before every connection has
// read it: what was logged just before reaches the subscriptions it
// concerns, in order, and only then comes the fresh snapshot.
TEST_F(WsSubscriptionsTest, EventsLoggedJustBeforeAResetComeBeforeItsSnapshot) {
  openMarket("M1");
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"M1"}})");  // seq 1
  conn->cmd(R"({"id":2,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})");
  auto other = open();
  // This connection has a notes subscription alone, to show that each one reads the cleared logs
  // for itself.
  other->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})");
  order("M1", 1);
  note("k", "a");
  reset();
  note("k", "b");
  reset();  // a second reset before the connection polls
  note("k", "c");
  // One poll drains both cleared logs and the current one before it takes the snapshot, so even
  // the note made after the second reset comes first. Two resets lead to one snapshot. Numbers run
  // per subscription: sid 1 goes from 2 to 3, sid 2 from 1 to 3.
  EXPECT_EQ(conn->poll(),
            (Texts{R"({"msg":{"client_ref":"ref1","market_ticker":"M1","order_id":1,"qty":1},"seq":2,"sid":1,"type":"order_created"})",
                   R"({"msg":{"key":"k","text":"a"},"seq":1,"sid":2,"type":"note"})",
                   R"({"msg":{"key":"k","text":"b"},"seq":2,"sid":2,"type":"note"})",
                   R"({"msg":{"key":"k","text":"c"},"seq":3,"sid":2,"type":"note"})",
                   R"({"msg":{"market_ticker":"M1"},"seq":3,"sid":1,"type":"orderbook_snapshot"})"}));
  EXPECT_EQ(conn->poll(), Texts{});
  // The first connection's poll took nothing away from this one, which still receives all three
  // notes.
  EXPECT_EQ(other->poll(), (Texts{R"({"msg":{"key":"k","text":"a"},"seq":1,"sid":1,"type":"note"})",
                                  R"({"msg":{"key":"k","text":"b"},"seq":2,"sid":1,"type":"note"})",
                                  R"({"msg":{"key":"k","text":"c"},"seq":3,"sid":1,"type":"note"})"}));
}

// A poll takes from the log only what fits its budget; the rest waits in the
// log, in order, and a reset's snapshot waits behind what was logged before
// the reset.
TEST_F(WsSubscriptionsTest, APollTakesOnlyWhatFitsItsBudget) {
  openMarket("M1");
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"M1"}})");  // seq 1
  const int kOrders = 300;
  for (int i = 1; i <= kOrders; ++i) order("M1", i);
  reset();
  // Far below what is waiting: an order's text is 110 bytes or more, so at most ten fit in a poll
  // and 300 orders need at least 30 polls.
  const size_t kBudget = 1000;
  Texts all;
  int polls = 0;
  // The goal is 300 orders and one snapshot. The limit on polls keeps the loop finite should the
  // texts stop adding up.
  while (all.size() < kOrders + 1 && polls++ < kOrders) {
    Texts got = conn->poll(kBudget);
    // A poll that sends nothing while texts are still due would mean the stream is stuck.
    ASSERT_FALSE(got.empty()) << "after " << all.size();
    size_t bytes = 0;
    // The sum leaves out the last text, since the one that reaches the budget is still sent.
    // Writing the test as i + 1 avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < got.size(); ++i) bytes += got[i].size();
    EXPECT_LT(bytes, kBudget) << "poll " << polls;  // only the last may pass it
    all.insert(all.end(), got.begin(), got.end());
  }
  // The loop below indexes by order number, so the size has to be right before it runs.
  ASSERT_EQ(all.size(), kOrders + 1u);
  EXPECT_GT(polls, 10);
  // Order i sits at index i - 1 and carries seq i + 1, because the snapshot at subscription took
  // 1. Order 300 is thus seq 301 and the closing snapshot 302. The comma in the search text keeps
  // order 1 from matching 10 or 100.
  for (int i = 1; i <= kOrders; ++i) {
    EXPECT_NE(all[i - 1].find(R"("order_id":)" + std::to_string(i) + ","), std::string::npos) << all[i - 1];
    EXPECT_NE(all[i - 1].find(R"("seq":)" + std::to_string(i + 1) + ","), std::string::npos) << all[i - 1];
  }
  EXPECT_EQ(all.back(), R"({"msg":{"market_ticker":"M1"},"seq":302,"sid":1,"type":"orderbook_snapshot"})");
  EXPECT_EQ(conn->poll(kBudget), Texts{});
}

// Events that left the log before the connection read them cannot be sent:
// each subscription they may have concerned hears of it once, then the
// stream goes on from the oldest event held.
TEST_F(WsSubscriptionsTest, EventsLostPastTheRetentionAreReportedOnce) {
  // With three events kept, five notes leave 3, 4 and 5 in the log and lose 1 and 2.
  server->egress().SetRetain(3);
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})");
  conn->cmd(R"({"id":2,"cmd":"subscribe","params":{"channels":["trades"]}})");
  for (int i = 1; i <= 5; ++i) note("k", std::to_string(i));
  // Made after the loss: its snapshot covers what was lost.
  conn->cmd(R"({"id":3,"cmd":"subscribe","params":{"channels":["markets"]}})");
  // No command caused this error, so its id is 0 and the subscription is named inside msg. It has
  // no seq, so the notes that follow still start at 1. Trades is told too, although only notes
  // were lost.
  const std::string lost1 = R"({"id":0,"msg":{"code":17,"msg":"Events lost","sid":1},"type":"error"})";
  const std::string lost2 = R"({"id":0,"msg":{"code":17,"msg":"Events lost","sid":2},"type":"error"})";
  EXPECT_EQ(conn->poll(), (Texts{lost1, lost2, R"({"msg":{"key":"k","text":"3"},"seq":1,"sid":1,"type":"note"})",
                                 R"({"msg":{"key":"k","text":"4"},"seq":2,"sid":1,"type":"note"})",
                                 R"({"msg":{"key":"k","text":"5"},"seq":3,"sid":1,"type":"note"})"}));
  EXPECT_EQ(conn->poll(), Texts{});
  note("k", "6");
  EXPECT_EQ(conn->poll(), (Texts{R"({"msg":{"key":"k","text":"6"},"seq":4,"sid":1,"type":"note"})"}));
  // Across a reset too: the cleared log's events count against the
  // retention while they wait.
  for (int i = 7; i <= 8; ++i) note("k", std::to_string(i));
  // Notes 7 and 8 wait in the cleared log while 9 to 11 fill the new one. That makes five against
  // a retention of three, so 7 and 8 are lost.
  reset();
  for (int i = 9; i <= 11; ++i) note("k", std::to_string(i));
  // The markets subscription's snapshot no longer covers the loss.
  const std::string lost3 = R"({"id":0,"msg":{"code":17,"msg":"Events lost","sid":3},"type":"error"})";
  // The loss is reported ahead of the events that are left, and the snapshot owed for the reset
  // still comes last. It is seq 2 for markets: the error in between took no number.
  EXPECT_EQ(conn->poll(), (Texts{lost1, lost2, lost3, R"({"msg":{"key":"k","text":"9"},"seq":5,"sid":1,"type":"note"})",
                                 R"({"msg":{"key":"k","text":"10"},"seq":6,"sid":1,"type":"note"})",
                                 R"({"msg":{"key":"k","text":"11"},"seq":7,"sid":1,"type":"note"})",
                                 R"({"msg":{"markets":[]},"seq":2,"sid":3,"type":"markets_snapshot"})"}));
}

// The events of the log emptied by a reset are numbered from 1 again, below
// where the connection's cursor and its subscriptions' marks stood.
TEST_F(WsSubscriptionsTest, FirstEventsAfterAResetAreDelivered) {
  // Changed while it is still this test's own copy; connections receive it as const.
  auto withoutSnapshots = MarketConfig();
  withoutSnapshots->SnapshotFor = nullptr;
  // Run both ways, because delivery after a reset must not depend on a snapshot being taken.
  for (auto cfg : {std::shared_ptr<const WSGatewayConfig>(MarketConfig()),
                   std::shared_ptr<const WSGatewayConfig>(withoutSnapshots)}) {
    SCOPED_TRACE(cfg->SnapshotFor ? "with snapshots" : "without snapshots");
    server = testing::MakeServer(TwinSpec{});
    auto conn = open("member", cfg);
    // These put the subscription's starting mark at 3, and the fourth note below brings the
    // connection's cursor to 4. Both are then well above the numbers the new log starts with.
    for (int i = 0; i < 3; ++i) note("k0", "old");
    conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["k1"]}})");
    note("k0", "old");
    // Nothing matches k1, but the poll still has to move the cursor past all four notes.
    EXPECT_EQ(conn->poll(), Texts{});
    reset();
    // This is event 1 of the new log. Held against the old cursor or the old mark it would look
    // already read and be dropped.
    note("k1", "new");
    EXPECT_EQ(conn->poll(), (Texts{R"({"msg":{"key":"k1","text":"new"},"seq":1,"sid":1,"type":"note"})"}));
    // A second event shows that the position was carried over into the new log, so the first note
    // is not repeated.
    note("k1", "newer");
    EXPECT_EQ(conn->poll(), (Texts{R"({"msg":{"key":"k1","text":"newer"},"seq":2,"sid":1,"type":"note"})"}));
  }
}

// The order was logged after the reset but before the connection noticed it. It goes out under the
// next number, 4, and the snapshot follows as 5, so seq never steps back.
TEST_F(WsSubscriptionsTest, OrderRightAfterAResetComesBeforeTheFreshSnapshot) {
  openMarket("M1");
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"M1"}})");  // seq 1
  order("M1", 1);
  order("M1", 2);
  EXPECT_EQ(conn->poll().size(), 2u);  // seq 2, 3
  reset();
  order("M1", 3);
  EXPECT_EQ(conn->poll(),
            (Texts{R"({"msg":{"client_ref":"ref3","market_ticker":"M1","order_id":3,"qty":1},"seq":4,"sid":1,"type":"order_created"})",
                   R"({"msg":{"market_ticker":"M1"},"seq":5,"sid":1,"type":"orderbook_snapshot"})"}));
  // The snapshot leaves the stream where it was: the next order is simply seq 6.
  order("M1", 4);
  EXPECT_EQ(conn->poll(),
            (Texts{R"({"msg":{"client_ref":"ref4","market_ticker":"M1","order_id":4,"qty":1},"seq":6,"sid":1,"type":"order_created"})"}));
}

// A subscription made after the reset but before the connection's next poll
// already counts in the new log: what its snapshot covers is not sent again.
TEST_F(WsSubscriptionsTest, SubscriptionMadeBetweenAResetAndThePoll) {
  // The connection opens before the reset and does not poll until the end, so it still stands in
  // the old log when the subscription is made.
  auto conn = open();
  note("k1", "old");
  note("k1", "old");
  reset();
  // In the new log this note is event 1 and the live one event 2, while the old log had also
  // reached 2. A mark taken from the old numbering would hold the live note back.
  note("k1", "covered");
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["k1"]}})");
  note("k1", "live");
  EXPECT_EQ(conn->poll(), (Texts{R"({"msg":{"key":"k1","text":"live"},"seq":1,"sid":1,"type":"note"})"}));
}

// A seed that clears nothing moves the reseed generation alone: the
// subscriptions get fresh snapshots, and nothing already sent comes again.
TEST_F(WsSubscriptionsTest, ReseedAloneResnapshotsWithoutResending) {
  openMarket("M1");
  auto conn = open();
  conn->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"M1"}})");  // seq 1
  order("M1", 1);
  EXPECT_EQ(conn->poll().size(), 1u);  // seq 2
  order("M1", 2);  // logged before the reseed is noticed: goes out live, before the snapshot
  // Only the generation moves; the log keeps its events and its numbers, so the cursor must stay
  // where it is or order 1 would be sent again.
  ++quietSeeds;
  EXPECT_EQ(conn->poll(),
            (Texts{R"({"msg":{"client_ref":"ref2","market_ticker":"M1","order_id":2,"qty":1},"seq":3,"sid":1,"type":"order_created"})",
                   R"({"msg":{"market_ticker":"M1"},"seq":4,"sid":1,"type":"orderbook_snapshot"})"}));
  EXPECT_EQ(conn->poll(), Texts{});
  // Without snapshots a reseed changes nothing on the connection.
  auto cfg = MarketConfig();
  // Without the hook there is nothing to send afresh, so a changed generation should cost no world
  // step.
  cfg->SnapshotFor = nullptr;
  auto plain = open("member", cfg);
  plain->cmd(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"M1"}})");
  // A snapshot step would add an entry to the activity log, so an equal count after the poll shows
  // that none was run, which the empty poll alone could not prove.
  const size_t stepsBefore = server->activity().Events().size();
  ++quietSeeds;
  EXPECT_EQ(plain->poll(), Texts{});
  EXPECT_EQ(server->activity().Events().size(), stepsBefore);
}

}  // namespace
}  // namespace tamsel
