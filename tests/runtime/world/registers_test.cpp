// The world clock, sequences, random streams, and the step operations of the
// request context.
#include "runtime/world/registers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "runtime/base/random.hpp"
#include "runtime/request/ctx.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using std::chrono::milliseconds;

std::vector<uint64_t> Draws(Random& r, int n) {
  std::vector<uint64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(r.Uint64());
  return out;
}

TEST(Random, GoldenValues) {
  // The published SplitMix64 reference sequence for the seed 1234567.
  Random reference(1234567);
  EXPECT_EQ(Draws(reference, 5), (std::vector<uint64_t>{6457827717110365317ull, 3203168211198807973ull,
                                                         9817491932198370423ull, 4593380528125082431ull,
                                                         16408922859458223821ull}));
  // The streams the registers start with (seed 1, and 1 XOR "NETW"), and
  // seeds at the edges.
  const std::pair<int64_t, std::vector<uint64_t>> cases[] = {
      {1, {0x910a2dec89025cc1ull, 0xbeeb8da1658eec67ull, 0xf893a2eefb32555eull}},
      {1 ^ 0x4E455457, {0x6b8f4dee8becfc6aull, 0xc767b6887798c783ull, 0xd53e05b52d752882ull}},
      {0, {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full}},
      {-1, {0xe4d971771b652c20ull, 0xe99ff867dbf682c9ull, 0x382ff84cb27281e9ull}},
  };
  for (const auto& [seed, want] : cases) {
    Random r(seed);
    EXPECT_EQ(Draws(r, 3), want) << seed;
  }
  Random ints(1);
  EXPECT_EQ(ints.Int63(), 5225608189600411232);  // 0x910a2dec89025cc1 >> 1
  Random floats(1);
  EXPECT_DOUBLE_EQ(floats.Float64(), 0.56656157517228101);
  EXPECT_DOUBLE_EQ(floats.Float64(), 0.74578175726270124);
}

TEST(Registers, ClockStartsAtTheFixedEpochAndCountsSteps) {
  Registers r;
  EXPECT_EQ(FormatRFC3339Nano(r.Now()), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(r.SampleStep()), "2026-01-01T00:00:00.001Z");
  EXPECT_EQ(FormatRFC3339Nano(r.SampleStep()), "2026-01-01T00:00:00.002Z");
  EXPECT_EQ(FormatRFC3339Nano(r.Now()), "2026-01-01T00:00:00.002Z");

  auto feb = ParseRFC3339("2026-02-01T00:00:00Z");
  ASSERT_TRUE(feb.ok());
  ASSERT_TRUE(r.SetClock(*feb).ok());
  EXPECT_EQ(r.Steps(), 0);
  EXPECT_EQ(FormatRFC3339Nano(r.SampleStep()), "2026-02-01T00:00:00.001Z");

  // Advancing moves the base and keeps the steps counted since it was set.
  ASSERT_TRUE(r.AdvanceClock(std::chrono::hours(1)).ok());
  EXPECT_EQ(r.Steps(), 1);
  EXPECT_EQ(FormatRFC3339Nano(r.Now()), "2026-02-01T01:00:00.001Z");

  // Resets return to the initial clock, not to the last clock set.
  r.Reset();
  EXPECT_EQ(FormatRFC3339Nano(r.Now()), "2026-01-01T00:00:00Z");
  EXPECT_EQ(r.Steps(), 0);
}

TEST(Registers, AdvanceClockRefusesToGoBackOrOutOfRange) {
  Registers r;
  const Instant before = r.Now();
  auto back = r.AdvanceClock(milliseconds(-1));
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.message(), "world time does not run backwards");
  auto far = r.AdvanceClock(std::chrono::nanoseconds::max());
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(far.message(), "world time out of range");
  EXPECT_EQ(r.Now(), before);
  EXPECT_TRUE(r.AdvanceClock(std::chrono::nanoseconds(0)).ok());
  EXPECT_EQ(r.Now(), before);
}

TEST(Registers, WorldTimeStopsAtTheLatestWorldTime) {
  const Instant last = LatestWorldTime();
  EXPECT_EQ(FormatRFC3339Nano(last), "2261-01-01T00:00:00Z");
  const std::chrono::nanoseconds ns(1);
  struct Case {
    std::string name;
    std::function<Status(Registers&)> change;
    bool refused;
  };
  const Case cases[] = {
      {"set to it", [&](Registers& r) { return r.SetClock(last); }, false},
      {"set past it", [&](Registers& r) { return r.SetClock(last + ns); }, true},
      {"set to the earliest", [&](Registers& r) { return r.SetClock(EarliestWorldTime()); }, false},
      {"set before the earliest", [&](Registers& r) { return r.SetClock(EarliestWorldTime() - ns); }, true},
      {"advance to it", [&](Registers& r) { return r.AdvanceClock(last - r.Now()); }, false},
      {"advance past it", [&](Registers& r) { return r.AdvanceClock(last - r.Now() + ns); }, true},
      // From an early clock, a sum too large for an Instant.
      {"advance far from early",
       [&](Registers& r) {
         EXPECT_TRUE(r.SetClock(Instant(std::chrono::hours(24 * 365 * 200))).ok());
         return r.AdvanceClock(std::chrono::nanoseconds::max());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registers r;
    r.SampleStep();
    r.SampleStep();
    const Instant clock = r.Clock();
    const Instant now = r.Now();
    Status err = c.change(r);
    if (!c.refused) {
      EXPECT_TRUE(err.ok());
      EXPECT_LE(r.Now(), last);
      EXPECT_GE(r.Now(), EarliestWorldTime());
      continue;
    }
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message(), "world time out of range");
    if (c.name != "advance far from early") {
      EXPECT_EQ(r.Clock(), clock);
      EXPECT_EQ(r.Now(), now);
      EXPECT_EQ(r.Steps(), 2);
    }
  }

  // Steps may carry world time past it; from there no advance is taken.
  Registers r;
  ASSERT_TRUE(r.SetClock(last).ok());
  EXPECT_EQ(FormatRFC3339Nano(r.SampleStep()), "2261-01-01T00:00:00.001Z");
  ASSERT_FALSE(r.AdvanceClock(ns).ok());
  ASSERT_FALSE(r.AdvanceClock(std::chrono::nanoseconds::max()).ok());
  EXPECT_TRUE(r.AdvanceClock(std::chrono::nanoseconds(0)).ok());
  EXPECT_EQ(FormatRFC3339Nano(r.Now()), "2261-01-01T00:00:00.001Z");
}

TEST(Registers, SequencesCountFromOneUntilReset) {
  Registers r;
  EXPECT_EQ(r.NextSeq("address:id"), 1);
  EXPECT_EQ(r.NextSeq("address:id"), 2);
  EXPECT_EQ(r.NextSeq("postcard:id"), 1);
  r.Reset();
  EXPECT_EQ(r.NextSeq("address:id"), 1);
}

TEST(Registers, SeedRestartsBothStreamsAndSurvivesReset) {
  Registers r;
  EXPECT_EQ(r.SeedValue(), 1);
  Random world(1), net(1 ^ kNetSeedMask);
  EXPECT_EQ(r.Rng().Uint64(), world.Uint64());
  EXPECT_EQ(r.NetRng().Uint64(), net.Uint64());

  r.Seed(42);
  const auto worldDraws = Draws(r.Rng(), 3);
  const auto netDraws = Draws(r.NetRng(), 3);
  EXPECT_NE(worldDraws, netDraws);
  r.Reset();
  EXPECT_EQ(r.SeedValue(), 42);
  EXPECT_EQ(Draws(r.Rng(), 3), worldDraws);
  EXPECT_EQ(Draws(r.NetRng(), 3), netDraws);
  // Drawing from one stream leaves the other where it was.
  r.Reset();
  Draws(r.Rng(), 10);
  EXPECT_EQ(Draws(r.NetRng(), 3), netDraws);
}

TEST(StepContext, TimeAdvancesOncePerStepThatReadsIt) {
  Registers regs;
  Ctx c;
  c.Regs = &regs;
  // Without step state, reading the time advances nothing.
  EXPECT_EQ(FormatRFC3339Nano(c.Now()), "2026-01-01T00:00:00Z");
  EXPECT_EQ(regs.Steps(), 0);

  StepState step;
  c.step = &step;
  const Instant first = c.Now();
  EXPECT_EQ(c.Now(), first);
  EXPECT_EQ(c.Now(), first);
  EXPECT_EQ(FormatRFC3339Nano(first), "2026-01-01T00:00:00.001Z");
  c.EndStep();

  StepState quiet;  // a step that never reads the time
  c.step = &quiet;
  c.EndStep();
  StepState next;
  c.step = &next;
  EXPECT_EQ(FormatRFC3339Nano(c.Now()), "2026-01-01T00:00:00.002Z");
}

TEST(StepContext, EndStepRunsHooksInOrderThenDropsThem) {
  Registers regs;
  StepState step;
  Ctx c;
  c.Regs = &regs;
  c.step = &step;
  step.scratch["k"] = 1;
  std::vector<std::string> ran;
  step.hooks.push_back([&](Ctx& ctx) {
    ran.push_back("first");
    // A hook added while hooks run is run too.
    ctx.step->hooks.push_back([&](Ctx&) { ran.push_back("added"); });
  });
  step.hooks.push_back([&](Ctx&) { ran.push_back("second"); });
  const Instant now = c.Now();
  c.EndStep();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "added"}));
  EXPECT_TRUE(step.hooks.empty());
  EXPECT_TRUE(step.scratch.empty());
  EXPECT_EQ(step.now, now);  // the step's time stays set
  c.EndStep();
  EXPECT_EQ(ran.size(), 3u);

  Ctx none;  // no step state: nothing to end
  none.EndStep();
}

TEST(StepContext, RequestsSeeSequencesPathAndUnchangedClockWithoutReads) {
  auto server = testing::MakeServer(TwinSpec{});
  server->Handle("POST", "/things/{id}", [](Ctx& c) {
    c.JSON(200, json::object{{"seq", c.NextSeq("thing:id")}, {"id", c.Path("id")}, {"none", c.Path("nope")}});
  });
  server->Handle("GET", "/now", [](Ctx& c) { c.JSON(200, json::object{{"at", FormatRFC3339Nano(c.Now())}}); });
  auto first = testing::Serve(*server, "POST", "/things/7").JSON();
  EXPECT_EQ(first, (json::value(json::object{{"seq", 1}, {"id", "7"}, {"none", ""}})));
  EXPECT_EQ(testing::Serve(*server, "POST", "/things/8").JSON().at("seq"), 2);
  // Neither request read the time.
  EXPECT_EQ(testing::Serve(*server, "GET", "/now").JSON().at("at"), "2026-01-01T00:00:00.001Z");
  EXPECT_EQ(testing::Serve(*server, "POST", "/_tamsel/reset").status, 204);
  EXPECT_EQ(testing::Serve(*server, "POST", "/things/9").JSON().at("seq"), 1);
}

}  // namespace
}  // namespace tamsel

namespace tamsel {
namespace {

// Instants outside what a nanosecond clock holds are refused, never wrapped.
TEST(RFC3339, YearsOutsideTheClockRangeAreRefused) {
  for (const char* text : {"3000-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "99-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRFC3339(text).ok()) << text;
  }
  auto ok = ParseRFC3339("2261-12-31T23:59:59.5Z");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(FormatRFC3339Nano(*ok), "2261-12-31T23:59:59.5Z");
}

}  // namespace
}  // namespace tamsel

namespace tamsel {
namespace {

// Any four-digit year reads, so a stamp outside the clock's range can be
// told from a malformed one; the seconds are those of the proleptic
// Gregorian calendar.
TEST(RFC3339, ReadsEveryFourDigitYear) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
    int64_t nanos;
  };
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
      {"1600-03-01T00:00:00.25+01:00", -11670915600, 250'000'000},
      {"1677-12-31T23:30:00-01:00", -9214558200, 0},
      {"2262-04-12T00:00:00Z", 9223372800, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
  };
  for (const auto& c : cases) {
    auto stamp = ReadRFC3339(c.text);
    ASSERT_TRUE(stamp.ok()) << c.text;
    EXPECT_EQ(stamp->unixSeconds, c.unixSeconds) << c.text;
    EXPECT_EQ(stamp->nanos, c.nanos) << c.text;
  }
  for (const char* text : {"1600-02-30T00:00:00Z", "99-01-01T00:00:00Z", "3000-01-01", "3000-01-01T00:00:00"}) {
    auto stamp = ReadRFC3339(text);
    ASSERT_FALSE(stamp.ok()) << text;
    EXPECT_EQ(stamp.error().message(), std::string("parsing time ") + text + ": not RFC 3339");
  }
}

// A time of day whose hours, minutes or seconds are missing, seconds too
// many to count in nanoseconds, or an offset with a sign and no hours is
// refused without being read: the reader would use a value it never set or
// overflow converting one.
TEST(RFC3339, ATimeOfDayOrOffsetWithAPartMissingIsMalformed) {
  for (const char* text : {"2261-01-01T00::00Z", "2026-01-01T:00:00Z", "2026-01-01T00:00:Z", "2026-01-01T00:00Z",
                           "2026-01-01T00:", "2026-01-01T", "2026-1-1T1:2:Z", "1600-01-01T00::00Z",
                           "2261-01-01T00:00:001-Z", "2026-01-01T00:00:00-", "2026-01-01T00:00:00.5--01:00",
                           "2026-01-01T00:00:00.123456789-x", "0001-01-01T00:00:922337203600Z",
                           "2026-01-01T00:00:999999999999Z", "2026-01-01T00:00:1000000000Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.ok()) << text;
    auto stamp = ReadRFC3339(text);
    ASSERT_FALSE(stamp.ok()) << text;
    EXPECT_EQ(stamp.error().message(), std::string("parsing time ") + text + ": not RFC 3339");
  }
}

}  // namespace
}  // namespace tamsel
