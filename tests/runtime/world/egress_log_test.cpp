// The egress log: positions and cursors, retention, clearing, and the
// mirroring of every egress event into the activity log.
#include <gtest/gtest.h>

#include "runtime/server.hpp"
#include "runtime/world/egress_log.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

EgressEvent Effect(std::string type, std::string owner = "", std::optional<json::object> payload = std::nullopt) {
  EgressEvent ev;
  ev.Effect = "effect." + type;
  ev.Type = std::move(type);
  ev.Owner = std::move(owner);
  ev.Payload = std::move(payload);
  return ev;
}

std::vector<int64_t> Seqs(const std::vector<EgressEvent>& events) {
  std::vector<int64_t> out;
  for (const auto& ev : events) out.push_back(ev.Seq);
  return out;
}

// Ten events recorded with room for six: positions 4 to 9 are retained.
void FillTenKeepSix(EgressLog& log) {
  log.SetRetain(6);
  for (int i = 0; i < 10; ++i) log.Emit(Effect("t"));
}

TEST(EgressLog, NumbersEventsAndTrimsToRetention) {
  EgressLog log;
  FillTenKeepSix(log);
  EXPECT_EQ(log.Len(), 10);
  EXPECT_EQ(log.Dropped(), 4);
  // Seq is the position + 1: the event at position 4 is number 5.
  EXPECT_EQ(Seqs(log.Events()), (std::vector<int64_t>{5, 6, 7, 8, 9, 10}));
}

TEST(EgressLog, EventsSinceCursor) {
  EgressLog log;
  FillTenKeepSix(log);
  struct Case {
    int64_t cursor;
    std::vector<int64_t> seqs;
  };
  const std::vector<Case> cases = {
      {7, {8, 9, 10}},                   // positions 7, 8, 9
      {2, {5, 6, 7, 8, 9, 10}},          // older than the oldest retained: all of them
      {-3, {5, 6, 7, 8, 9, 10}},
      {4, {5, 6, 7, 8, 9, 10}},
      {9, {10}},
      {10, {}},                          // "now"
      {int64_t{1} << 62, {}},            // how a new reader learns where now is
      {INT64_MAX, {}},
  };
  for (const auto& c : cases) {
    EgressBatch batch = log.EventsSince(c.cursor);
    EXPECT_EQ(Seqs(batch.events), c.seqs) << "cursor " << c.cursor;
    EXPECT_EQ(batch.cursor, 10) << "cursor " << c.cursor;
  }
}

TEST(EgressLog, ReaderPassingItsCursorSeesEachEventOnce) {
  EgressLog log;
  log.SetRetain(100);
  int64_t cursor = log.EventsSince(int64_t{1} << 62).cursor;
  std::vector<int64_t> seen;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i <= round; ++i) log.Emit(Effect("t"));
    EgressBatch batch = log.EventsSince(cursor);
    for (const auto& ev : batch.events) seen.push_back(ev.Seq);
    cursor = batch.cursor;
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(EgressLog, RetentionZeroKeepsNothingButCounts) {
  EgressLog log;
  log.SetRetain(-5);
  EXPECT_EQ(log.Retain(), 0);
  EgressEvent first = log.Emit(Effect("a"));
  log.Emit(Effect("b"));
  EXPECT_EQ(first.Seq, 1);
  EXPECT_TRUE(log.Events().empty());
  EXPECT_EQ(log.Len(), 2);
  EXPECT_EQ(log.Dropped(), 2);
  EgressBatch batch = log.EventsSince(0);
  EXPECT_TRUE(batch.events.empty());
  EXPECT_EQ(batch.cursor, 2);
}

TEST(EgressLog, LoweringRetentionTrimsOnTheNextEvent) {
  EgressLog log;
  log.SetRetain(5);
  for (int i = 0; i < 5; ++i) log.Emit(Effect("t"));
  log.SetRetain(2);
  EXPECT_EQ(log.Events().size(), 5u);
  log.Emit(Effect("t"));
  EXPECT_EQ(Seqs(log.Events()), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(log.Dropped(), 4);
}

TEST(EgressLog, ClearRestartsPositionsAndKeepsRetentionAndHook) {
  EgressLog log;
  int emitted = 0;
  log.SetOnEmit([&](const EgressEvent&) { ++emitted; });
  FillTenKeepSix(log);
  log.Clear();
  EXPECT_EQ(log.Len(), 0);
  EXPECT_EQ(log.Dropped(), 0);
  EXPECT_TRUE(log.Events().empty());
  EXPECT_EQ(log.EventsSince(int64_t{1} << 62).cursor, 0);
  EXPECT_EQ(log.Retain(), 6);
  EXPECT_EQ(log.Emit(Effect("t")).Seq, 1);
  EXPECT_EQ(emitted, 11);
}

// A reader whose cursor lies beyond the head of a log cleared since its last
// look cannot tell from positions alone that events were missed; the clear
// count tells it.
TEST(EgressLog, EveryBatchCarriesTheClearCount) {
  EgressLog log;
  log.SetRetain(100);
  for (int i = 0; i < 5; ++i) log.Emit(Effect("t"));
  EgressBatch before = log.EventsSince(int64_t{1} << 62);
  EXPECT_EQ(before.cursor, 5);
  EXPECT_EQ(before.clears, 0u);
  log.Clear();
  log.Emit(Effect("t"));
  log.Emit(Effect("t"));
  EgressBatch stale = log.EventsSince(before.cursor);
  EXPECT_TRUE(stale.events.empty());  // the two new events sit below the old cursor
  EXPECT_EQ(stale.cursor, 2);
  EXPECT_EQ(stale.clears, 1u);
  EXPECT_EQ(Seqs(log.EventsSince(0).events), (std::vector<int64_t>{1, 2}));
  log.Clear();
  log.Clear();
  EXPECT_EQ(log.EventsSince(0).clears, 3u);
}

std::vector<int64_t> Places(const EgressStretch& got) {
  std::vector<int64_t> out;
  for (const auto& e : got.entries) out.push_back(e.place);
  return out;
}

// A follower reads by places that a clear does not restart: what a clear
// empties out of sight stays held until every follower has read it, and
// goes at once when there are none.
TEST(EgressLog, FollowersReadAcrossClears) {
  EgressLog log;
  log.SetRetain(100);
  log.Emit(Effect("before"));  // place 1, before any follower
  auto [slow, head] = log.AddFollower();
  EXPECT_EQ(head, 1);
  auto [quick, head2] = log.AddFollower();
  EXPECT_EQ(head2, 1);
  for (int i = 0; i < 3; ++i) log.Emit(Effect("old"));  // places 2, 3, 4
  log.Clear();
  log.Emit(Effect("new"));  // place 5, Seq 1 of the new log
  EXPECT_EQ(Seqs(log.Events()), (std::vector<int64_t>{1}));
  EXPECT_EQ(Seqs(log.EventsSince(0).events), (std::vector<int64_t>{1}));

  EgressStretch got = log.Follow(quick, 1, 2);
  EXPECT_EQ(Places(got), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(got.lostTo, 1);
  EXPECT_EQ(got.head, 5);
  EXPECT_EQ(got.clearedAt, 4);
  EXPECT_EQ(got.clears, 1u);
  EXPECT_EQ(got.entries[0].ev.Type, "old");
  got = log.Follow(quick, 3, 100);
  EXPECT_EQ(Places(got), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(got.entries[1].ev.Seq, 1);
  log.Follow(quick, 5, 100);
  // The slow follower has read nothing yet: the cleared log stays for it.
  EXPECT_EQ(Places(log.Follow(slow, 1, 100)), (std::vector<int64_t>{2, 3, 4, 5}));
  log.Follow(slow, 3, 0);
  log.RemoveFollower(quick);
  log.Clear();  // with no one behind place 3 the events up to it go
  EXPECT_EQ(Places(log.Follow(slow, 3, 100)), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(log.Len(), 0);
  EXPECT_EQ(log.Dropped(), 0);
  EXPECT_EQ(log.Head(), 5);

  // Without followers a clear lets go of everything at once.
  log.RemoveFollower(slow);
  log.Emit(Effect("t"));
  log.Clear();
  auto [late, at] = log.AddFollower();
  EXPECT_EQ(at, 6);
  EXPECT_TRUE(log.Follow(late, 0, 100).entries.empty());
  EXPECT_EQ(log.Follow(late, 0, 100).lostTo, 6);
}

// Events that retention dropped before a follower read them are reported
// as lost, held ones of a cleared log included.
TEST(EgressLog, FollowerLearnsWhatRetentionDropped) {
  EgressLog log;
  log.SetRetain(3);
  auto [f, head] = log.AddFollower();
  for (int i = 0; i < 2; ++i) log.Emit(Effect("old"));  // places 1, 2
  log.Clear();
  for (int i = 0; i < 3; ++i) log.Emit(Effect("new"));  // places 3, 4, 5
  EgressStretch got = log.Follow(f, head, 100);
  EXPECT_EQ(got.lostTo, 2);
  EXPECT_EQ(Places(got), (std::vector<int64_t>{3, 4, 5}));
  EXPECT_EQ(log.Dropped(), 0);  // nothing of the current log was dropped
  got = log.Follow(f, 5, 100);
  EXPECT_EQ(got.lostTo, 5);
  EXPECT_TRUE(got.entries.empty());
}

TEST(EgressLog, EventJSONLeavesOutEmptyOwnerAndPayload) {
  EgressEvent bare = Effect("letter");
  bare.Seq = 3;
  EXPECT_EQ(json::value(EgressEventJSON(bare)),
            (json::value(json::object{{"seq", 3}, {"effect", "effect.letter"}, {"type", "letter"}})));
  EgressEvent full = Effect("letter", "alice", json::object{{"id", 7}});
  EXPECT_EQ(EgressEventJSON(full).at("owner"), "alice");
  EXPECT_EQ(EgressEventJSON(full).at("payload"), (json::object{{"id", 7}}));
  EgressEvent empty = Effect("letter", "", json::object{});
  EXPECT_FALSE(EgressEventJSON(empty).contains("payload"));
}

// Assembly installs the hook that mirrors each egress event as an "effect"
// activity event stamped with the world time.
TEST(EgressMirror, EachEventBecomesAnEffectActivityEvent) {
  auto server = testing::MakeServer(TwinSpec{});
  {
    auto locked = server->LockWorld();
    locked.regs().SampleStep();  // world time 00:00:00.001
    server->egress().Emit(Effect("letter", "alice", json::object{{"id", 7}}));
    server->egress().Emit(Effect("", ""));
  }
  auto events = server->activity().Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Kind, "effect");
  EXPECT_EQ(events[0].At, "2026-01-01T00:00:00.001Z");
  EXPECT_EQ(json::value(events[0].Data), (json::value(json::object{{"effect", "effect.letter"},
                                                                    {"type", "letter"},
                                                                    {"payload", json::object{{"id", 7}}},
                                                                    {"owner", "alice"}})));
  // No owner: no "owner" member; no payload: null.
  EXPECT_EQ(json::value(events[1].Data),
            (json::value(json::object{{"effect", "effect."}, {"type", ""}, {"payload", nullptr}})));
}

TEST(EgressMirror, ResetEmptiesTheLogAndKeepsRetention) {
  auto server = testing::MakeServer(TwinSpec{}, {{"TAMSEL_EGRESS_RETAIN", "3"}});
  {
    auto locked = server->LockWorld();
    for (int i = 0; i < 5; ++i) server->egress().Emit(Effect("t"));
  }
  ASSERT_EQ(testing::Serve(*server, "POST", "/_tamsel/reset").status, 204);
  EXPECT_EQ(server->egress().Len(), 0);
  EXPECT_TRUE(server->egress().Events().empty());
  EXPECT_EQ(server->egress().Retain(), 3);
}

}  // namespace
}  // namespace tamsel
