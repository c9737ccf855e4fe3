// The activity log: the ring of the latest events, numbering across clears,
// and subscribers with their bounded, non-waiting queues.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/activity_log.hpp"
#include "runtime/server.hpp"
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
