// The demo twin's stream end to end over real sockets: commands and their
// errors, snapshots followed by live events with one numbering, what another
// actor sees of an order, unnumbered trades, tickers taken away, keys, and
// what a world reset does to open subscriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "models/wsdemo/ws_demo_fixture.hpp"

namespace wsdemo::testing {
namespace {

using WsStream = WsDemoTwin;
using Texts = std::vector<std::string>;

std::string Err(int64_t id, int64_t code, const std::string& msg) {
  return R"({"id":)" + std::to_string(id) + R"(,"msg":{"code":)" + std::to_string(code) + R"(,"msg":")" + msg +
         R"("},"type":"error"})";
}

// A few command errors as the client sees them; none closes the connection.
TEST_F(WsStream, CommandErrors) {
  OpenMarket("AAA");
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  struct Case {
    std::string command;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"not json", Err(0, 1, "Unable to process message")},
      {R"({"id":7,"cmd":"subscribe","params":{}})", Err(7, 3, "Channels required")},
      {R"({"id":8,"cmd":"ping"})", Err(8, 5, "Unknown command")},
      {R"({"id":9,"cmd":"subscribe","params":{"channels":["fills"]}})", Err(9, 8, "Unknown channel name")},
      {R"({"id":10,"cmd":"subscribe","params":{"channels":["orders"]}})", Err(10, 14, "Market Ticker required")},
      {R"({"id":11,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"ZZZ"}})",
       R"({"id":11,"msg":{"code":16,"market_ticker":"ZZZ","msg":"Market not found"},"type":"error"})"},
      {R"({"id":12,"cmd":"unsubscribe","params":{"sids":[4]}})", Err(12, 7, "Unknown subscription ID")},
  };
  for (const Case& k : cases) EXPECT_EQ(c.Command(k.command), k.reply) << k.command;

  ASSERT_EQ(c.Command(R"({"id":13,"cmd":"subscribe","params":{"channels":["notes"]}})"),
            R"({"id":13,"msg":{"channel":"notes","sid":1},"type":"subscribed"})");
  EXPECT_EQ(c.Command(R"({"id":14,"cmd":"update_subscription","params":{"sid":1,"action":"add_keys"}})"),
            Err(14, 15, "Keys required"));
  EXPECT_EQ(c.Command(R"({"id":15,"cmd":"subscribe","params":{"channels":["notes"]}})"),
            Err(15, 6, "Already subscribed"));
  EXPECT_EQ(c.Command(R"({"id":16,"cmd":"list_subscriptions"})"),
            R"({"id":16,"msg":[{"channel":"notes","sid":1}],"type":"ok"})");
}

// A subscription starts from a snapshot numbered from 1, and the live
// events after it carry on from there.
TEST_F(WsStream, SnapshotThenLiveNumbering) {
  OpenMarket("AAA");
  OpenMarket("BBB");
  ASSERT_EQ(Post("/orders", R"({"ticker":"AAA","qty":1})").status, 201);
  WsClient c(port_);
  EXPECT_EQ(c.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_tickers":["BBB","AAA"]}})"),
            R"({"id":1,"msg":{"channel":"orders","sid":1},"type":"subscribed"})");
  EXPECT_EQ(c.Read(2), (Texts{R"({"msg":{"market_ticker":"AAA","orders":1},"seq":1,"sid":1,"type":"orderbook_snapshot"})",
                              R"({"msg":{"market_ticker":"BBB","orders":0},"seq":2,"sid":1,"type":"orderbook_snapshot"})"}));
  EXPECT_EQ(c.Command(R"({"id":2,"cmd":"subscribe","params":{"channels":["markets"]}})"),
            R"({"id":2,"msg":{"channel":"markets","sid":2},"type":"subscribed"})");
  EXPECT_EQ(c.Read(), R"({"msg":{"markets":["AAA","BBB"]},"seq":1,"sid":2,"type":"markets_snapshot"})");

  ASSERT_EQ(Post("/orders", R"({"ticker":"BBB","qty":4,"client_ref":"mine"})").status, 201);
  OpenMarket("CCC");
  EXPECT_EQ(c.Read(2),
            (Texts{R"({"msg":{"client_ref":"mine","market_ticker":"BBB","order_id":2,"qty":4},"seq":3,"sid":1,"type":"order_created"})",
                   R"({"msg":{"market_ticker":"CCC"},"seq":2,"sid":2,"type":"market_opened"})"}));
}

// An order's client reference reaches only the actor who placed it; the
// actor comes from the upgrade request and from the order's request.
TEST_F(WsStream, CallerFieldsAreStrippedForAnotherActor) {
  OpenMarket("AAA");
  WsClient alice(port_, "alice");
  WsClient bob(port_, "bob");
  const std::string subscribe = R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"AAA"}})";
  for (WsClient* c : {&alice, &bob}) {
    EXPECT_EQ(c->Command(subscribe), R"({"id":1,"msg":{"channel":"orders","sid":1},"type":"subscribed"})");
    EXPECT_EQ(c->Read(), R"({"msg":{"market_ticker":"AAA","orders":0},"seq":1,"sid":1,"type":"orderbook_snapshot"})");
  }
  ASSERT_EQ(Post("/orders", R"({"ticker":"AAA","qty":2,"client_ref":"a-1"})", "alice").status, 201);
  ASSERT_EQ(Post("/orders", R"({"ticker":"AAA","qty":3,"client_ref":"b-1"})", "bob").status, 201);
  EXPECT_EQ(alice.Read(2),
            (Texts{R"({"msg":{"client_ref":"a-1","market_ticker":"AAA","order_id":1,"qty":2},"seq":2,"sid":1,"type":"order_created"})",
                   R"({"msg":{"market_ticker":"AAA","order_id":2,"qty":3},"seq":3,"sid":1,"type":"order_created"})"}));
  EXPECT_EQ(bob.Read(2),
            (Texts{R"({"msg":{"market_ticker":"AAA","order_id":1,"qty":2},"seq":2,"sid":1,"type":"order_created"})",
                   R"({"msg":{"client_ref":"b-1","market_ticker":"AAA","order_id":2,"qty":3},"seq":3,"sid":1,"type":"order_created"})"}));
}

// Trades carry no "seq"; the replies on the subscription still do.
TEST_F(WsStream, TradesAreUnnumbered) {
  OpenMarket("AAA");
  WsClient c(port_);
  EXPECT_EQ(c.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["trades"]}})"),
            R"({"id":1,"msg":{"channel":"trades","sid":1},"type":"subscribed"})");
  ASSERT_EQ(Post("/trades", R"({"ticker":"AAA","price":7,"qty":2})").status, 201);
  EXPECT_EQ(c.Read(), R"({"msg":{"market_ticker":"AAA","price":7,"qty":2},"sid":1,"type":"trade"})");
  EXPECT_EQ(c.Command(R"({"id":2,"cmd":"unsubscribe","params":{"sids":[1]}})"),
            R"({"id":2,"seq":2,"sid":1,"type":"unsubscribed"})");
}

// Once its last ticker is deleted, a trades subscription passes no trade of
// that market: the markets subscription's next envelope, logged after the
// trade, is the next message.
TEST_F(WsStream, DeletingTheLastTicker) {
  OpenMarket("AAA");
  WsClient c(port_);
  EXPECT_EQ(c.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["trades"],"market_ticker":"AAA"}})"),
            R"({"id":1,"msg":{"channel":"trades","sid":1},"type":"subscribed"})");
  EXPECT_EQ(c.Command(R"({"id":2,"cmd":"subscribe","params":{"channels":["markets"]}})"),
            R"({"id":2,"msg":{"channel":"markets","sid":2},"type":"subscribed"})");
  EXPECT_EQ(c.Read(), R"({"msg":{"markets":["AAA"]},"seq":1,"sid":2,"type":"markets_snapshot"})");
  ASSERT_EQ(Post("/trades", R"({"ticker":"AAA","price":1,"qty":1})").status, 201);
  EXPECT_EQ(c.Read(), R"({"msg":{"market_ticker":"AAA","price":1,"qty":1},"sid":1,"type":"trade"})");

  EXPECT_EQ(c.Command(
                R"({"id":3,"cmd":"update_subscription","params":{"sids":[1],"action":"delete_markets","market_ticker":"AAA"}})"),
            R"({"id":3,"msg":{"market_tickers":[]},"seq":2,"sid":1,"type":"ok"})");
  ASSERT_EQ(Post("/trades", R"({"ticker":"AAA","price":2,"qty":1})").status, 201);
  OpenMarket("BBB");
  EXPECT_EQ(c.Read(), R"({"msg":{"market_ticker":"BBB"},"seq":2,"sid":2,"type":"market_opened"})");
}

// A notes subscription holding "*" gets every note; one holding k1 only k1's.
TEST_F(WsStream, KeysAndTheAllKey) {
  WsClient all(port_);
  WsClient one(port_);
  EXPECT_EQ(all.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})"),
            R"({"id":1,"msg":{"channel":"notes","sid":1},"type":"subscribed"})");
  EXPECT_EQ(one.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["k1"]}})"),
            R"({"id":1,"msg":{"channel":"notes","sid":1},"type":"subscribed"})");
  Note("k2", "two");
  Note("k1", "one");
  EXPECT_EQ(all.Read(2), (Texts{R"({"msg":{"key":"k2","text":"two"},"seq":1,"sid":1,"type":"note"})",
                                R"({"msg":{"key":"k1","text":"one"},"seq":2,"sid":1,"type":"note"})"}));
  EXPECT_EQ(one.Read(), R"({"msg":{"key":"k1","text":"one"},"seq":1,"sid":1,"type":"note"})");
  EXPECT_EQ(one.Command(R"({"id":2,"cmd":"update_subscription","params":{"sid":1,"action":"list_keys"}})"),
            R"({"id":2,"msg":{"keys":["k1","k2"]},"seq":2,"sid":1,"type":"keys"})");
}

// After a reset every open subscription is sent a fresh snapshot of the
// emptied world.
TEST_F(WsStream, ResetSendsAFreshSnapshot) {
  OpenMarket("AAA");
  WsClient c(port_);
  EXPECT_EQ(c.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["markets"]}})"),
            R"({"id":1,"msg":{"channel":"markets","sid":1},"type":"subscribed"})");
  EXPECT_EQ(c.Read(), R"({"msg":{"markets":["AAA"]},"seq":1,"sid":1,"type":"markets_snapshot"})");
  ASSERT_EQ(Control("POST", "/_tamsel/reset").status, 204);
  EXPECT_EQ(c.Read(), R"({"msg":{"markets":[]},"seq":2,"sid":1,"type":"markets_snapshot"})");
  OpenMarket("BBB");
  EXPECT_EQ(c.Read(), R"({"msg":{"market_ticker":"BBB"},"seq":3,"sid":1,"type":"market_opened"})");
}

// The egress log numbers its events from 1 again after a reset; a note
// posted right after it, while the connection's cursor still counts the
// events of before, reaches the subscriber all the same.
TEST_F(WsStream, NoteRightAfterAResetIsDelivered) {
  WsClient c(port_);
  EXPECT_EQ(c.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})"),
            R"({"id":1,"msg":{"channel":"notes","sid":1},"type":"subscribed"})");
  Note("k", "a");
  Note("k", "b");
  Note("k", "c");
  EXPECT_EQ(c.Read(3), (Texts{R"({"msg":{"key":"k","text":"a"},"seq":1,"sid":1,"type":"note"})",
                              R"({"msg":{"key":"k","text":"b"},"seq":2,"sid":1,"type":"note"})",
                              R"({"msg":{"key":"k","text":"c"},"seq":3,"sid":1,"type":"note"})"}));
  ASSERT_EQ(Control("POST", "/_tamsel/reset").status, 204);
  Note("k", "after");
  EXPECT_EQ(c.Read(), R"({"msg":{"key":"k","text":"after"},"seq":4,"sid":1,"type":"note"})");
}

// A note posted, then a reset at once, twenty times: every note reaches the
// subscriber, in order, and each orders subscriber's fresh snapshot comes
// after the order logged before its reset.
TEST_F(WsStream, EventsJustBeforeAResetAreDelivered) {
  OpenMarket("AAA");
  WsClient c(port_);
  EXPECT_EQ(c.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})"),
            R"({"id":1,"msg":{"channel":"notes","sid":1},"type":"subscribed"})");
  for (int i = 1; i <= 20; ++i) {
    Note("k", std::to_string(i));
    ASSERT_EQ(Control("POST", "/_tamsel/reset").status, 204);
  }
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(c.Read(), R"({"msg":{"key":"k","text":")" + std::to_string(i) + R"("},"seq":)" + std::to_string(i) +
                            R"(,"sid":1,"type":"note"})");
  }

  OpenMarket("AAA");
  WsClient o(port_);
  EXPECT_EQ(o.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_ticker":"AAA"}})"),
            R"({"id":1,"msg":{"channel":"orders","sid":1},"type":"subscribed"})");
  EXPECT_EQ(o.Read(), R"({"msg":{"market_ticker":"AAA","orders":0},"seq":1,"sid":1,"type":"orderbook_snapshot"})");
  ASSERT_EQ(Post("/orders", R"({"ticker":"AAA","qty":1})").status, 201);
  ASSERT_EQ(Control("POST", "/_tamsel/reset").status, 204);
  EXPECT_EQ(o.Read(2), (Texts{R"({"msg":{"market_ticker":"AAA","order_id":1,"qty":1},"seq":2,"sid":1,"type":"order_created"})",
                              R"({"msg":{"market_ticker":"AAA","orders":0},"seq":3,"sid":1,"type":"orderbook_snapshot"})"}));
}

// The orderbook snapshots count each market's orders, however many tickers
// one subscription names; a command naming more than 1000 is refused.
TEST_F(WsStream, OrderbookSnapshotsForManyTickers) {
  for (const char* t : {"AAA", "BBB", "CCC"}) OpenMarket(t);
  for (const char* t : {"AAA", "CCC", "AAA"}) ASSERT_EQ(Post("/orders", std::string(R"({"ticker":")") + t + R"(","qty":1})").status, 201);
  WsClient c(port_);
  EXPECT_EQ(c.Command(R"({"id":1,"cmd":"subscribe","params":{"channels":["orders"],"market_tickers":["CCC","BBB","AAA"]}})"),
            R"({"id":1,"msg":{"channel":"orders","sid":1},"type":"subscribed"})");
  EXPECT_EQ(c.Read(3), (Texts{R"({"msg":{"market_ticker":"AAA","orders":2},"seq":1,"sid":1,"type":"orderbook_snapshot"})",
                              R"({"msg":{"market_ticker":"BBB","orders":0},"seq":2,"sid":1,"type":"orderbook_snapshot"})",
                              R"({"msg":{"market_ticker":"CCC","orders":1},"seq":3,"sid":1,"type":"orderbook_snapshot"})"}));
  // One frame (Beast would fragment a command this long).
  std::string tickers = R"("AAA")";
  for (int i = 0; i < 1000; ++i) tickers += ",\"T" + std::to_string(i) + "\"";
  RawWs raw(port_);
  ASSERT_NE(raw.Upgrade(), "");
  EXPECT_EQ(raw.Command(R"({"id":2,"cmd":"subscribe","params":{"channels":["orders"],"market_tickers":[)" + tickers +
                        "]}}"),
            Err(2, 18, "Too many keys"));
}

// Snapshot steps are recorded, but a flood of them never pushes requests and
// resets out of the activity log.
TEST_F(WsStream, SnapshotStepsDoNotCrowdOutTheActivityLog) {
  ASSERT_EQ(Control("POST", "/_tamsel/reset").status, 204);
  OpenMarket("AAA");
  WsClient c(port_);
  for (int i = 0; i < 1100; ++i) {
    const std::string id = std::to_string(i);
    c.Send(R"({"id":)" + id + R"(,"cmd":"subscribe","params":{"channels":["markets"]}})");
    c.Read(2);  // subscribed, snapshot
    c.Send(R"({"id":)" + id + R"(,"cmd":"unsubscribe","params":{"sids":[)" + std::to_string(i + 1) + "]}}");
    c.Read();
  }
  size_t snapshots = 0;
  std::vector<std::string> others;
  for (const auto& ev : twin_->activity().Events()) {
    const json::value* op = ev.Data.if_contains("op");
    if (op != nullptr && *op == "ws-snapshot") {
      ++snapshots;
    } else {
      others.push_back(ev.Kind + " " + (op != nullptr ? std::string(op->as_string()) : ""));
    }
  }
  EXPECT_EQ(snapshots, 100u);
  // The reset, and the request after it, are still there.
  EXPECT_EQ(others.front(), "control reset");
  EXPECT_NE(std::find(others.begin(), others.end(), "request "), others.end());
}

}  // namespace
}  // namespace wsdemo::testing
