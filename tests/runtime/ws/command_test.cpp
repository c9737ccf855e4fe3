// The command decoder: what a frame's text decodes to, member by member,
// and which texts are refused as no command.
#include "runtime/ws/command.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

// Each row spells out the whole decoded command, so a row about one member also checks that the
// others keep their defaults: 0, empty text, empty list or no value.
TEST(WsCommandTest, Decodes) {
  struct Case {
    std::string name;
    std::string text;
    int64_t id;
    std::string cmd;
    std::vector<std::string> channels;
    std::optional<int64_t> sid;
    std::vector<int64_t> sids;
    std::string action;
    // No value means that the frame named no ticker at all, which the comparison keeps apart from
    // an empty set.
    std::optional<WsNameSet> tickers;
  };
  // A null member reads as absent, but a null inside a list keeps its position as an empty text or
  // 0: [1,null,3] gives {1, 0, 3}. In the joined row, B comes from both members and is expected
  // once.
  const std::vector<Case> cases = {
      {"empty object", "{}", 0, "", {}, std::nullopt, {}, "", std::nullopt},
      {"id and cmd", R"({"id":7,"cmd":"subscribe"})", 7, "subscribe", {}, std::nullopt, {}, "", std::nullopt},
      {"negative id", R"({"id":-3})", -3, "", {}, std::nullopt, {}, "", std::nullopt},
      {"null members are absent", R"({"id":null,"cmd":null,"params":null})", 0, "", {}, std::nullopt, {}, "",
       std::nullopt},
      {"channels, null entries empty", R"({"params":{"channels":["a",null,"b"]}})", 0, "", {"a", "", "b"},
       std::nullopt, {}, "", std::nullopt},
      {"sid and sids, null entries 0", R"({"params":{"sid":4,"sids":[1,null,3]}})", 0, "", {}, 4, {1, 0, 3}, "",
       std::nullopt},
      {"null sid is absent", R"({"params":{"sid":null}})", 0, "", {}, std::nullopt, {}, "", std::nullopt},
      {"action", R"({"params":{"action":"add_markets"}})", 0, "", {}, std::nullopt, {}, "add_markets", std::nullopt},
      {"tickers joined", R"({"params":{"market_ticker":"B","market_tickers":["A","B"]}})", 0, "", {}, std::nullopt,
       {}, "", WsNameSet{"A", "B"}},
      {"empty ticker left out", R"({"params":{"market_ticker":"","market_tickers":["A"]}})", 0, "", {},
       std::nullopt, {}, "", WsNameSet{"A"}},
      {"unknown members kept unchecked", R"({"extra":[1],"params":{"keys":5}})", 0, "", {}, std::nullopt, {}, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WsCommand> got = ParseWsCommand(c.text);
    // Stops the test at the first text that fails to decode, because the checks below read the
    // decoded value.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->cmd, c.cmd);
    EXPECT_EQ(got->channels, c.channels);
    EXPECT_EQ(got->sid, c.sid);
    EXPECT_EQ(got->sids, c.sids);
    EXPECT_EQ(got->action, c.action);
    EXPECT_EQ(got->tickers(), c.tickers);
  }
}

TEST(WsCommandTest, Refuses) {
  // The texts go from no JSON, through JSON that is no object, to members of the wrong type.
  // 18446744073709551615 is 2^64-1, a whole number but beyond int64_t. In a list, one wrong entry
  // such as the 1 in ["a",1] refuses the whole command, where a null would pass.
  const std::vector<std::string> texts = {
      "",
      "nope",
      "[1,2]",
      "7",
      R"({"id":"7"})",
      R"({"id":1.5})",
      R"({"id":18446744073709551615})",
      R"({"cmd":3})",
      R"({"params":[]})",
      R"({"params":{"channels":"a"}})",
      R"({"params":{"channels":["a",1]}})",
      R"({"params":{"market_tickers":{}}})",
      R"({"params":{"market_ticker":["a"]}})",
      R"({"params":{"action":true}})",
      R"({"params":{"sid":"1"}})",
      R"({"params":{"sids":1}})",
      R"({"params":{"sids":[1,"2"]}})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    Result<WsCommand> got = ParseWsCommand(t);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_FALSE(got.error().message().empty());
  }
}

// A keyed channel's keys come from its own params member, read leniently:
// anything but a list of texts names no keys.
TEST(WsCommandTest, KeysOfAParamsMember) {
  // Parsing succeeds although two of these members are no list of texts, since their shape matters
  // only once keysOf reads them.
  Result<WsCommand> c = ParseWsCommand(R"({"params":{"keys":["k1",null],"bad":["k",2],"one":"k"}})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->keysOf("keys"), (std::vector<std::string>{"k1", ""}));
  // One number spoils the whole list: the valid "k" before it is not returned either.
  EXPECT_TRUE(c->keysOf("bad").empty());
  EXPECT_TRUE(c->keysOf("one").empty());
  EXPECT_TRUE(c->keysOf("missing").empty());
}

}  // namespace
}  // namespace tamsel
