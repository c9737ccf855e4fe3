// The activity log: the ring of the latest events, numbering across clears,
// and subscribers with their bounded, non-waiting queues.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/json/json_writer.hpp"
#include "runtime/server.hpp"
#include "runtime/world/activity_log.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

std::vector<int64_t> Seqs(const std::vector<Event>& events) {
  std::vector<int64_t> out;
  for (const auto& ev : events) out.push_back(ev.Seq);
  return out;
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

void AppendN(ActivityLog& log, int n) {
  for (int i = 0; i < n; ++i) log.Append("control", "2026-01-01T00:00:00Z", json::object{{"op", "x"}});
}

// Everything left in a closed queue.
std::vector<int64_t> Drain(SubscriberQueue& q) {
  std::vector<int64_t> out;
  while (auto ev = q.Pop()) out.push_back(ev->Seq);
  return out;
}

TEST(ActivityLog, KeepsTheLatestThousandOldestFirst) {
  ActivityLog log(1000);
  AppendN(log, 1000);
  EXPECT_EQ(Seqs(log.Events()), Range(1, 1000));
  AppendN(log, 1);  // the 1001st pushes out the 1st
  EXPECT_EQ(Seqs(log.Events()), Range(2, 1001));
  AppendN(log, 1536);  // round the ring more than once
  EXPECT_EQ(Seqs(log.Events()), Range(1538, 2537));
}

TEST(ActivityLog, AppendReturnsTheNumberedEvent) {
  ActivityLog log(10);
  Event ev = log.Append("request", "2026-02-01T00:00:00.001Z", json::object{{"status", 200}});
  EXPECT_EQ(ev.Seq, 1);
  EXPECT_EQ(ev.Kind, "request");
  EXPECT_EQ(ev.At, "2026-02-01T00:00:00.001Z");
  EXPECT_EQ(ev.Data.at("status"), 200);
  EXPECT_EQ(json::value(EventJSON(ev)), (json::value(json::object{{"seq", 1},
                                                                  {"kind", "request"},
                                                                  {"at", "2026-02-01T00:00:00.001Z"},
                                                                  {"data", json::object{{"status", 200}}}})));
  EXPECT_FALSE(EventJSON(Event{2, "control", "t", {}}).contains("data"));
}

TEST(ActivityLog, ClearKeepsCounting) {
  ActivityLog log(3);
  AppendN(log, 5);  // the ring has wrapped
  log.Clear();
  EXPECT_TRUE(log.Events().empty());
  AppendN(log, 2);
  EXPECT_EQ(Seqs(log.Events()), (std::vector<int64_t>{6, 7}));
}

TEST(ActivityLog, ResetLeavesOnlyItsOwnEvent) {
  auto server = testing::MakeServer(TwinSpec{});
  testing::Serve(*server, "GET", "/nothing");
  testing::Serve(*server, "GET", "/nothing");
  ASSERT_EQ(testing::Serve(*server, "POST", "/_tamsel/reset").status, 204);
  // The reset's own event comes first after the clear and keeps counting.
  auto events = server->activity().Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Seq, 3);
  EXPECT_EQ(events[0].Kind, "control");
  EXPECT_EQ(events[0].Data.at("op"), "reset");
}

// Texts of up to 8 KiB are kept whole; a longer one keeps what fits before
// a closing ellipsis, never half a character.
TEST(ActivityLog, CutsLongTextsTo8KiB) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"at the bound", std::string(8192, 'a'), std::string(8192, 'a')},
      {"one byte over", std::string(8193, 'a'), std::string(8189, 'a') + ellipsis},
      {"far over", "/" + std::string(100 << 10, 'p'), "/" + std::string(8188, 'p') + ellipsis},
      {"a character across the cut", std::string(8188, 'a') + euro + "bbbb", std::string(8188, 'a') + ellipsis},
      {"a character just before it", std::string(8186, 'a') + euro + "bbbb", std::string(8186, 'a') + euro + ellipsis},
      {"bytes that are not UTF-8", std::string(8188, 'a') + "\xFF\xFF\xE2\x82zz", std::string(8188, 'a') + "\xFF" + ellipsis},
  };
  for (const auto& c : cases) {
    ActivityLog log(10);
    Subscription sub = log.Subscribe();
    const Event ev = log.Append("request", "t", json::object{{"method", "GET"}, {"path", c.text}});
    EXPECT_EQ(ev.Data.at("path").as_string(), c.want) << c.name;
    EXPECT_EQ(log.Events().at(0).Data.at("path").as_string(), c.want) << c.name;
    EXPECT_EQ(sub.events->TryPop()->Data.at("path").as_string(), c.want) << c.name;
    EXPECT_EQ(ev.Data.at("method"), "GET");
    sub.cancel();
  }
}

TEST(ActivityLog, CutsTextsAndNamesInsideDetails) {
  const std::string big(20000, 'x');
  const std::string cut = std::string(8189, 'x') + "\xE2\x80\xA6";
  ActivityLog log(10);
  const Event ev = log.Append(
      "control", "t",
      json::object{{"op", "seed_rng"},
                   {"detail", json::object{{"seed", 1},
                                           {"note", big},
                                           {"list", json::array{"short", big, json::object{{"deep", big}}}},
                                           {big + "a", 1},
                                           {big + "b", 2}}}});
  const json::object& detail = ev.Data.at("detail").as_object();
  EXPECT_EQ(detail.at("seed"), 1);
  EXPECT_EQ(detail.at("note").as_string(), cut);
  EXPECT_EQ(detail.at("list"), (json::array{"short", json::string(cut), json::object{{"deep", json::string(cut)}}}));
  // Two names that differ only beyond the cut: the first member stays.
  EXPECT_EQ(detail.size(), 4u);
  EXPECT_EQ(detail.at(cut), 1);
}

// A body of many small members stays small in the log: once an event's
// data has used its budget, the rest of each object and array gives way to
// one closing "…".
TEST(ActivityLog, BoundsTheDataOfOneEvent) {
  json::array pad;
  for (int i = 0; i < 100000; ++i) pad.emplace_back(0);
  json::object many;
  for (int i = 0; i < 10000; ++i) many[std::to_string(i)] = "v";
  ActivityLog log(10);
  const Event ev = log.Append("control", "t",
                              json::object{{"op", "seed_rng"},
                                           {"detail", json::object{{"seed", 1}, {"pad", pad}, {"many", many}}}});
  const json::object& detail = ev.Data.at("detail").as_object();
  EXPECT_EQ(detail.at("seed"), 1);
  const json::array& kept = detail.at("pad").as_array();
  ASSERT_LT(kept.size(), pad.size());
  EXPECT_EQ(kept.back(), "\xE2\x80\xA6");
  // Nothing after the budget ran out: "many" gave way to the closing mark.
  EXPECT_FALSE(detail.contains("many"));
  EXPECT_EQ(detail.at("\xE2\x80\xA6"), "\xE2\x80\xA6");
  std::string written;
  ASSERT_TRUE(AppendJSON(written, EventJSON(ev)).ok());
  EXPECT_LT(written.size(), ActivityLog::kMaxData + (8 << 10));

  // Ordinary events are kept whole.
  const Event small = log.Append("control", "t", json::object{{"op", "clock"}, {"detail", json::object{{"set", "x"}}}});
  EXPECT_EQ(small.Data, (json::object{{"op", "clock"}, {"detail", json::object{{"set", "x"}}}}));
}

// What a subscriber catching up reads: the oldest retained event after a
// number, by the log's numbering, whatever the ring has dropped or cleared.
TEST(ActivityLog, EventAfterFindsTheNextRetainedEvent) {
  ActivityLog log(5);
  Subscription sub = log.Subscribe();
  EXPECT_FALSE(log.EventAfter(0).has_value());
  AppendN(log, 8);  // holds 4 to 8
  const std::vector<std::pair<int64_t, std::optional<int64_t>>> cases = {
      {INT64_MIN, 4}, {-1, 4}, {0, 4}, {3, 4}, {4, 5}, {6, 7}, {7, 8}, {8, std::nullopt}, {INT64_MAX, std::nullopt},
  };
  for (const auto& [after, want] : cases) {
    const auto ev = log.EventAfter(after);
    EXPECT_EQ(ev ? std::optional<int64_t>(ev->Seq) : std::nullopt, want) << after;
    const auto viaSub = sub.after(after);
    EXPECT_EQ(viaSub ? std::optional<int64_t>(viaSub->Seq) : std::nullopt, want) << after;
  }
  log.Clear();
  EXPECT_FALSE(log.EventAfter(0).has_value());
  AppendN(log, 1);
  EXPECT_EQ(log.EventAfter(2)->Seq, 9);
  sub.cancel();
}

// Events appended aside keep to a bound of their own: however many come,
// they push out only their own kind; both kinds are read in one order.
TEST(ActivityLog, EventsAppendedAsideNeverPushOthersOut) {
  ActivityLog log(200);
  Subscription sub = log.Subscribe();
  AppendN(log, 3);  // 1 2 3
  for (int i = 0; i < 250; ++i) log.AppendAside("control", "t", json::object{{"op", "ws-snapshot"}});  // 4..253
  AppendN(log, 1);  // 254
  std::vector<int64_t> want{1, 2, 3};
  for (int64_t seq : Range(154, 253)) want.push_back(seq);
  want.push_back(254);
  EXPECT_EQ(Seqs(log.Events()), want);
  ASSERT_EQ(ActivityLog::kAsideMax, 100u);
  const std::vector<std::pair<int64_t, std::optional<int64_t>>> cases = {
      {0, 1}, {2, 3}, {3, 154}, {100, 154}, {154, 155}, {252, 253}, {253, 254}, {254, std::nullopt},
  };
  for (const auto& [after, want] : cases) {
    const auto ev = log.EventAfter(after);
    EXPECT_EQ(ev ? std::optional<int64_t>(ev->Seq) : std::nullopt, want) << after;
  }
  // Subscribers hear of every one of them, in order.
  sub.cancel();
  EXPECT_EQ(Drain(*sub.events), Range(1, 254));
  // The log's own bound still holds the others to 200, and a clear empties
  // both.
  AppendN(log, 300);
  EXPECT_EQ(log.Events().size(), 200u + ActivityLog::kAsideMax);
  log.Clear();
  EXPECT_TRUE(log.Events().empty());
  EXPECT_FALSE(log.EventAfter(0).has_value());
  // A log smaller than the aside bound keeps no more aside than its own.
  ActivityLog small(2);
  for (int i = 0; i < 5; ++i) small.AppendAside("control", "t", {});
  EXPECT_EQ(Seqs(small.Events()), (std::vector<int64_t>{4, 5}));
}

TEST(ActivityLog, SubscriptionReadsNothingOnceTheLogIsGone) {
  Subscription sub;
  {
    ActivityLog log(10);
    sub = log.Subscribe();
    AppendN(log, 1);
    EXPECT_EQ(sub.after(0)->Seq, 1);
  }
  EXPECT_FALSE(sub.after(0).has_value());
}

TEST(ActivitySubscribers, FullQueueLosesNewEventsForItselfOnly) {
  ActivityLog log(1000);
  Subscription idle = log.Subscribe();
  Subscription busy = log.Subscribe();
  AppendN(log, 200);
  auto busySeen = [&] {
    std::vector<int64_t> out;
    for (int i = 0; i < 200; ++i) out.push_back(busy.events->Pop()->Seq);
    return out;
  }();
  AppendN(log, 200);
  idle.cancel();
  busy.cancel();
  // The idle subscriber got the first 256; the busy one, which kept taking,
  // lost nothing; the log itself holds all 400.
  EXPECT_EQ(Drain(*idle.events), Range(1, 256));
  for (auto seq : Drain(*busy.events)) busySeen.push_back(seq);
  EXPECT_EQ(busySeen, Range(1, 400));
  EXPECT_EQ(log.Events().size(), 400u);
}

TEST(ActivitySubscribers, ReceiveOnlyLaterEventsUntilCancelled) {
  ActivityLog log(1000);
  AppendN(log, 3);
  Subscription sub = log.Subscribe();
  AppendN(log, 2);
  sub.cancel();
  sub.cancel();  // harmless
  AppendN(log, 1);
  // What was queued before the cancel, then the end of the stream.
  EXPECT_EQ(Drain(*sub.events), (std::vector<int64_t>{4, 5}));
  EXPECT_FALSE(sub.events->Pop().has_value());
}

TEST(ActivitySubscribers, CancelAfterTheLogIsGoneIsSafe) {
  Subscription sub;
  {
    ActivityLog log(10);
    sub = log.Subscribe();
    AppendN(log, 1);
  }
  sub.cancel();
  EXPECT_EQ(Drain(*sub.events), (std::vector<int64_t>{1}));
}

TEST(ActivitySubscribers, WaitingReceiverIsWokenByAppend) {
  ActivityLog log(10);
  Subscription sub = log.Subscribe();
  std::optional<Event> got;
  std::thread receiver([&] { got = sub.events->Pop(); });
  AppendN(log, 1);
  receiver.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Seq, 1);
  sub.cancel();
}

}  // namespace
}  // namespace tamsel
