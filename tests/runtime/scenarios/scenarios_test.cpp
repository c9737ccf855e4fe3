// Scenario application, world reset and tape replay, on a small twin whose
// scenarios are carried in a file table. Tapes run on a clock the tests move
// by hand, so no test sleeps or depends on the machine's speed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/base/text.hpp"
#include "runtime/json/json_writer.hpp"
#include "runtime/process/run.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using namespace std::chrono_literals;
using testing::MakeServer;
using testing::Serve;

const EmbeddedFile kFiles[] = {
    {"worlds/plain.json",
     R"({"name": "plain", "summary": "one thing", "clock": "2026-03-01T10:00:00.5+02:00", "rng_seed": 7,
         "seed": {"things": {"t1": {"n": 1}}}, "flavour": {"salty": true}})"},
    {"worlds/clock_only.json", R"({"clock": "2026-06-01T00:00:00Z"})"},
    {"worlds/bad_clock.json", R"({"clock": "yesterday", "rng_seed": 3, "seed": {"things": {"t9": {}}}})"},
    {"worlds/far_clock.json", R"({"clock": "3000-01-01T00:00:00Z", "rng_seed": 3})"},
    {"worlds/late_clock.json", R"({"clock": "2261-01-01T00:00:00.000000001Z", "rng_seed": 3})"},
    {"worlds/last_clock.json", R"({"clock": "2261-01-01T02:00:00+02:00"})"},
    {"worlds/enable_only.json", R"({"clock": "2026-07-01T00:00:00Z", "network": {"enabled": true}})"},
    {"worlds/bad_seed.json", R"({"clock": "2026-04-01T00:00:00Z", "rng_seed": 9, "seed": {"nowhere": {"x": {}}}})"},
    {"worlds/bad_net.json",
     R"({"clock": "2026-05-01T00:00:00Z", "seed": {"things": {"t2": {}}}, "network": {"enabled": "yes"},
         "tape": [{"at_ms": 0, "seed": {"things": {"t3": {}}}}]})"},
    {"worlds/null_net.json", R"({"network": null})"},
    {"worlds/net_a.json", R"({"network": {"enabled": true, "profile": {"id": "a", "endpoints": {"GET /x": {}}}}})"},
    {"worlds/net_b.json", R"({"network": {"profile": {"id": "b"}}})"},
    {"worlds/ordered.json",
     R"({"tape": [{"at_ms": 0, "seed": {"things": {"f0": {}}}}, {"at_ms": 500, "seed": {"things": {"f1": {}}}},
                  {"at_ms": 200, "seed": null}, {"at_ms": -5, "network": {"enabled": false}}]})"},
    {"worlds/looping.json", R"({"loop": true, "tape": [{"at_ms": 1000, "seed": {"things": {"tick": {}}}}]})"},
    {"worlds/two_step.json",
     R"({"tape": [{"at_ms": 0, "seed": {"things": {"f0": {}}}}, {"at_ms": 1000, "seed": {"things": {"f1": {}}}}]})"},
    {"worlds/faulty_tape.json",
     R"({"tape": [{"at_ms": 0, "network": {"enabled": false}},
                  {"at_ms": 100, "network": {"profile": {"id": "t"}}, "seed": {"nowhere": {}}},
                  {"at_ms": 200, "seed": {"things": {"late": {}}}}]})"},
};

TwinSpec TestSpec() {
  static const EmbeddedFS fs(kFiles, std::size(kFiles));
  auto manifest = std::make_shared<SeedManifest>();
  manifest->Registers.push_back(RegisterSpec{"things", "", {}, {}});
  TwinSpec spec;
  spec.SeedManifest = manifest;
  spec.AddScenarioPack(&fs, "worlds");
  return spec;
}

// A tape clock moved by hand. Records the deadline of every wait; a wait
// ends when the clock reaches its deadline or, unless told otherwise, when
// its tape is superseded.
class ManualClock final : public TapeClock {
 public:
  explicit ManualClock(bool wakeOnStop = true) : wakeOnStop_(wakeOnStop) {}

  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TimePoint()));
    ++sleeping_;
    cv_.notify_all();
    bool reached = true;
    if (wakeOnStop_) {
      reached = cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    } else {
      cv_.wait(lock, [&] { return now_ >= deadline; });
    }
    --sleeping_;
    cv_.notify_all();
    return reached;
  }

  void Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Blocks until `n` waits have begun and one of them is in progress: the
  // tape has done everything due before its next frame. False if that never
  // happens (bounded so that a broken tape fails the test, not hangs it).
  bool AwaitWaiting(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waits_.size() >= n && sleeping_ > 0; });
  }
  bool AwaitAwake() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleeping_ == 0; });
  }

  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  const bool wakeOnStop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_{};
  std::vector<std::chrono::milliseconds> waits_;
  int sleeping_ = 0;
};

// The name of the scenario applied now, or "<none>".
std::string ActiveName(Server& server) {
  auto active = server.ActiveScenario();
  return active ? active->Name : "<none>";
}

// "kind" for other events, the op for control events.
std::vector<std::string> Ops(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) {
    out.push_back(ev.Kind == "control" ? std::string(ev.Data.at("op").as_string()) : ev.Kind);
  }
  return out;
}

// Every event the server will ever log once it is gone (which waits for its
// tapes), as a subscriber saw them.
std::vector<Event> EventsUntilGone(std::shared_ptr<Server>& server, Subscription& sub) {
  server.reset();
  sub.cancel();
  std::vector<Event> out;
  while (auto ev = sub.events->Pop()) out.push_back(std::move(*ev));
  return out;
}

// Waits (bounded) until the log holds an event with that op.
bool AwaitOp(Server& server, std::string_view op) {
  for (int i = 0; i < 10000; ++i) {
    for (const auto& name : Ops(server.activity().Events())) {
      if (name == op) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::vector<std::string> Things(Server& server) {
  auto locked = server.LockWorld();
  return locked.store().Keys("things");
}

std::string ErrText(const Status& s) { return s.ok() ? "<none>" : s.message(); }

TEST(ScenarioApply, AppliesClockThenRandomSeedThenRecords) {
  TwinSpec spec = TestSpec();
  // The hook runs once the records are in; it must already see the
  // scenario's clock and random seed.
  std::vector<std::pair<Instant, int64_t>> seen;
  spec.SeedApplied = [&](Ctx& c, const std::vector<SeedChange>&) {
    seen.emplace_back(c.Regs->Clock(), c.Regs->SeedValue());
  };
  auto server = MakeServer(spec);
  ASSERT_EQ(ErrText(server->ApplyScenario("plain")), "<none>");

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(FormatRFC3339Nano(seen[0].first), "2026-03-01T08:00:00.5Z");
  EXPECT_EQ(seen[0].second, 7);
  EXPECT_EQ(Things(*server), std::vector<std::string>{"t1"});

  auto active = server->ActiveScenario();
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->Name, "plain");
  EXPECT_EQ(active->Gen, 1u);
  EXPECT_EQ(active->Extra, (std::map<std::string, std::string>{{"flavour", R"({"salty": true})"}}));

  const auto events = server->activity().Events();
  ASSERT_EQ(Ops(events), (std::vector<std::string>{"reset", "scenario"}));
  EXPECT_EQ(json::value(events[1].Data.at("detail")), (json::value(json::object{{"name", "plain"}, {"frames", 0}})));
  // The scenario event is stamped with the scenario's clock.
  EXPECT_EQ(events[1].At, "2026-03-01T08:00:00.5Z");
}

TEST(ScenarioApply, UnknownNameChangesNothing) {
  auto server = MakeServer(TestSpec());
  auto clock = std::make_shared<ManualClock>();
  server->SetTapeClock(clock);
  ASSERT_EQ(ErrText(server->ApplyScenario("two_step")), "<none>");
  ASSERT_TRUE(clock->AwaitWaiting(1));
  const auto before = server->activity().Events();

  const Status unknown = server->ApplyScenario("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.kind(), ErrorKind::NotFound);
  EXPECT_EQ(
      ErrText(unknown),
      "unknown scenario \"nope\" (have: bad_clock, bad_net, bad_seed, clock_only, enable_only, far_clock, faulty_tape, "
      "last_clock, late_clock, looping, net_a, net_b, null_net, ordered, plain, two_step)");
  EXPECT_EQ(Ops(server->activity().Events()), Ops(before));
  EXPECT_EQ(Things(*server), std::vector<std::string>{"f0"});
  EXPECT_EQ(server->ActiveScenario()->Name, "two_step");

  // The running tape goes on.
  clock->Advance(1000ms);
  ASSERT_TRUE(AwaitOp(*server, "scenario_tape_done"));
  EXPECT_EQ(Things(*server), (std::vector<std::string>{"f0", "f1"}));
}

std::string Text(const json::value& v) {
  auto text = EncodeJSONLine(v);
  return text.ok() ? *text : "<unwritable>";
}

// Everything a refused scenario must leave as it was, as the control plane
// and the logs show it.
std::vector<std::string> WorldView(Server& server) {
  std::vector<std::string> view;
  for (const char* path : {"/_tamsel/inspect", "/_tamsel/registers", "/_tamsel/scenarios", "/_tamsel/network"}) {
    view.push_back(Serve(server, "GET", path).body);
  }
  for (const auto& ev : server.activity().Events()) {
    view.push_back(std::to_string(ev.Seq) + " " + ev.Kind + " " + ev.At + " " + Text(ev.Data));
  }
  for (const auto& ev : server.egress().EventsSince(0).events) view.push_back(Text(EgressEventJSON(ev)));
  view.push_back("reseed " + std::to_string(server.reseedGen()));
  return view;
}

TEST(ScenarioApply, RefusedScenarioChangesNothing) {
  // The seed's message is whatever seeding says of this document.
  auto probe = MakeServer(TestSpec());
  std::string seedError;
  {
    auto locked = probe->LockWorld();
    seedError = ErrText(locked.seedRaw("bad_seed", R"({"nowhere": {"x": {}}})"));
  }
  ASSERT_NE(seedError, "<none>");

  constexpr ErrorKind kBad = ErrorKind::InvalidArgument;
  const struct Case {
    std::string name;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {"bad_clock", "scenario bad_clock: bad clock: parsing time yesterday: not RFC 3339", kBad},
      // Beyond what the world clock can hold, and past the latest world time.
      {"far_clock", "scenario far_clock: bad clock: parsing time 3000-01-01T00:00:00Z: out of range", kBad},
      {"late_clock", "scenario late_clock: bad clock: world time out of range", kBad},
      {"bad_seed", seedError, kBad},
      {"bad_net",
       "scenario bad_net: network: body must be {enabled?: bool, profile?: {...}} — enabled must be a boolean, not a "
       "string",
       kBad},
      {"null_net", "scenario null_net: network: network body must set enabled and/or profile", kBad},
      // The body is fine; the world it meets has no profile to enable.
      {"enable_only", "scenario enable_only: network: cannot enable shaping: no network profile installed",
       ErrorKind::FailedPrecondition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeServer(TestSpec());
    server->Handle("POST", "/things", [](Ctx& ctx) {
      ctx.NextSeq("thing:id");
      ctx.Egress->Emit(EgressEvent{0, "made", "", "", std::nullopt});
      ctx.JSON(200, json::object{{"at", FormatRFC3339Nano(ctx.Now())}});
    });
    auto clock = std::make_shared<ManualClock>();
    server->SetTapeClock(clock);
    // A lived-in world: records, a running tape, steps, a sequence, an
    // egress event, a moved clock and another random seed.
    ASSERT_EQ(ErrText(server->ApplyScenario("two_step")), "<none>");
    ASSERT_TRUE(clock->AwaitWaiting(1));
    ASSERT_EQ(Serve(*server, "POST", "/things").status, 200);
    ASSERT_EQ(Serve(*server, "POST", "/_tamsel/clock", R"({"advance_ms": 5000})").status, 200);
    ASSERT_EQ(Serve(*server, "POST", "/_tamsel/seed-rng", R"({"seed": 42})").status, 200);
    const auto before = WorldView(*server);

    const Status refused = server->ApplyScenario(c.name);
    EXPECT_EQ(ErrText(refused), c.error);
    if (!refused.ok()) {
      EXPECT_EQ(refused.kind(), c.kind);
    }
    auto reply = Serve(*server, "POST", "/_tamsel/scenario", Text(json::object{{"name", c.name}}));
    EXPECT_EQ(reply.status, 422);
    EXPECT_EQ(reply.JSON(), (json::value(json::object{{"message", c.error}})));
    EXPECT_EQ(WorldView(*server), before);

    // The tape was left running.
    clock->Advance(1000ms);
    ASSERT_TRUE(AwaitOp(*server, "scenario_tape_done"));
    EXPECT_EQ(Things(*server), (std::vector<std::string>{"f0", "f1"}));
  }
}

TEST(ScenarioApply, ClockMayReachTheLatestWorldTimeButNotPassIt) {
  auto server = MakeServer(TestSpec());
  server->Handle("POST", "/stamp", [](Ctx& c) { c.JSON(200, json::object{{"at", FormatRFC3339Nano(c.Now())}}); });
  ASSERT_EQ(ErrText(server->ApplyScenario("last_clock")), "<none>");
  for (const char* want : {"2261-01-01T00:00:00.001Z", "2261-01-01T00:00:00.002Z", "2261-01-01T00:00:00.003Z"}) {
    EXPECT_EQ(Serve(*server, "POST", "/stamp").JSON().at("at"), want);
  }
  EXPECT_EQ(ErrText(server->ApplyScenario("late_clock")), "scenario late_clock: bad clock: world time out of range");
  EXPECT_EQ(ActiveName(*server), "last_clock");
}

TEST(ScenarioApply, AProfileNamingAnEndpointTheTwinLacksIsRefusedBeforeTheReset) {
  auto server = MakeServer(TestSpec());
  ASSERT_EQ(ErrText(server->ApplyScenario("plain")), "<none>");
  // net_a shapes GET /x, which this twin does not serve.
  EXPECT_EQ(ErrText(server->ApplyScenario("net_a")),
            "scenario net_a: network: endpoints: unknown endpoint key \"GET /x\" (routes: none)");
  EXPECT_EQ(ActiveName(*server), "plain");
  EXPECT_EQ(Things(*server), (std::vector<std::string>{"t1"}));
  EXPECT_FALSE(server->shaper().enabled());
  EXPECT_EQ(server->shaper().profile(), nullptr);

  server->Handle("GET", "/x", [](Ctx&) {});
  EXPECT_EQ(ErrText(server->ApplyScenario("net_a")), "<none>");
  EXPECT_TRUE(server->shaper().enabled());
}

TEST(ScenarioApply, NetworkIsJudgedAsTheResetLeavesIt) {
  auto server = MakeServer(TestSpec());
  server->Handle("GET", "/x", [](Ctx&) {});  // the endpoint net_a shapes
  // The profile a scenario installed goes with the reset, so a bare switch
  // finds none.
  ASSERT_EQ(ErrText(server->ApplyScenario("net_a")), "<none>");
  EXPECT_EQ(ErrText(server->ApplyScenario("enable_only")),
            "scenario enable_only: network: cannot enable shaping: no network profile installed");
  EXPECT_EQ(ActiveName(*server), "net_a");
  EXPECT_TRUE(server->shaper().enabled());

  // One installed from outside the scenarios stays, and the switch finds it.
  {
    auto locked = server->LockWorld();
    ASSERT_EQ(ErrText(locked.setNetworkJSON(R"({"enabled": false, "profile": {"id": "own"}})", "control")),
              "<none>");
  }
  ASSERT_EQ(ErrText(server->ApplyScenario("enable_only")), "<none>");
  EXPECT_TRUE(server->shaper().enabled());
  EXPECT_EQ(server->shaper().profile()->ID, "own");
}

TEST(ScenarioApply, SeedGapsAreJudgedAsForAnEmptiedWorld) {
  static const EmbeddedFile files[] = {
      {"w/sparse.json", R"({"seed": {"things": {"t1": {"m": 1}}}})"},
      {"w/sparse_bad_net.json", R"({"seed": {"things": {"t1": {"m": 1}}}, "network": {}})"},
  };
  static const EmbeddedFS fs(files, std::size(files));
  auto manifest = std::make_shared<SeedManifest>();
  manifest->Registers.push_back(RegisterSpec{"things", "", {}, {FieldSpec{"n", "", "", true}, FieldSpec{"m", "", "", false}}});
  TwinSpec spec;
  spec.SeedManifest = manifest;
  spec.AddScenarioPack(&fs, "w");
  const std::string gapError =
      "sparse rejected: 1 incomplete record(s) (first: things/t1: record \"t1\" is missing 1 required field(s): n)";

  // The world's own t1 has the field, but the reset takes it away first.
  auto strict = MakeServer(spec, {{"TAMSEL_SEED_GATE", "reject"}});
  {
    auto locked = strict->LockWorld();
    ASSERT_EQ(ErrText(locked.seedRaw("test", R"({"things": {"t1": {"n": 1}}})")), "<none>");
  }
  const auto before = WorldView(*strict);
  EXPECT_EQ(ErrText(strict->ApplyScenario("sparse")), gapError);
  EXPECT_EQ(WorldView(*strict), before);

  // Under the warn gate the check prints nothing for a scenario it refuses;
  // the application warns as ever.
  auto lenient = MakeServer(spec);
  ::testing::internal::CaptureStderr();
  const Status refused = lenient->ApplyScenario("sparse_bad_net");
  const std::string refusedLog = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ErrText(refused), "scenario sparse_bad_net: network: network body must set enabled and/or profile");
  EXPECT_EQ(refusedLog, "");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(ErrText(lenient->ApplyScenario("sparse")), "<none>");
  const std::string appliedLog = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(appliedLog.find("tamsel: WARNING — incomplete seed: things record \"t1\" is missing 1 required field(s): n"),
            std::string::npos)
      << appliedLog;
}

TEST(ScenarioReset, EmptiesTheWorldAndKeepsTheSeed) {
  auto server = MakeServer(TestSpec());
  server->Handle("POST", "/things", [](Ctx& c) {
    c.NextSeq("thing:id");
    c.Egress->Emit(EgressEvent{0, "made", "", "", std::nullopt});
    c.JSON(200, json::object{{"at", FormatRFC3339Nano(c.Now())}});
  });
  ASSERT_EQ(ErrText(server->ApplyScenario("plain")), "<none>");
  Serve(*server, "POST", "/things");
  const int64_t lastSeq = server->activity().Events().back().Seq;
  const uint64_t gen = server->reseedGen();

  server->Reset();

  const auto events = server->activity().Events();
  ASSERT_EQ(Ops(events), std::vector<std::string>{"reset"});
  EXPECT_EQ(events[0].Seq, lastSeq + 1);
  EXPECT_EQ(events[0].At, "2026-01-01T00:00:00Z");
  EXPECT_EQ(server->reseedGen(), gen + 1);
  EXPECT_EQ(server->ActiveScenario(), nullptr);
  EXPECT_EQ(server->egress().Len(), 0);
  EXPECT_TRUE(Things(*server).empty());
  {
    auto locked = server->LockWorld();
    EXPECT_TRUE(locked.regs().Seqs().empty());
    EXPECT_EQ(locked.regs().SeedValue(), 7);
  }

  // A scenario without a random seed keeps the one that survived.
  ASSERT_EQ(ErrText(server->ApplyScenario("clock_only")), "<none>");
  auto locked = server->LockWorld();
  EXPECT_EQ(locked.regs().SeedValue(), 7);
  EXPECT_EQ(server->ActiveScenario()->Gen, 2u);
}

TEST(ScenarioReset, RunsTheModelsHooksOnTheEmptiedWorld) {
  TwinSpec spec = TestSpec();
  std::vector<std::string> calls;
  Server* server = nullptr;
  // Hooks run inside the reset's world step, which the analysis cannot see.
  spec.AfterReset.push_back([&]() NO_THREAD_SAFETY_ANALYSIS {
    // Under the world lock, before the scenario's records arrive.
    calls.push_back("first: " + std::to_string(server->HeldWorld().store().Keys("things").size()) + " things");
  });
  spec.AfterReset.push_back([&] { calls.push_back("second"); });
  auto owned = MakeServer(std::move(spec));
  server = owned.get();
  EXPECT_TRUE(calls.empty());  // assembly is no reset
  ASSERT_EQ(ErrText(server->ApplyScenario("plain")), "<none>");
  EXPECT_EQ(calls, (std::vector<std::string>{"first: 0 things", "second"}));
  ASSERT_EQ(Things(*server).size(), 1u);
  server->Reset();
  EXPECT_EQ(calls, (std::vector<std::string>{"first: 0 things", "second", "first: 0 things", "second"}));
}

TEST(ScenarioReset, RestoresTheNetworkFromBeforeTheFirstScenario) {
  auto server = MakeServer(TestSpec());
  server->Handle("GET", "/x", [](Ctx&) {});  // the endpoint net_a shapes
  auto state = [&] {
    auto locked = server->LockWorld();
    auto profile = server->shaper().profile();
    return std::make_tuple(profile ? profile->ID : "<none>", server->shaper().enabled(), server->shaper().source());
  };
  ASSERT_EQ(ErrText(server->ApplyScenario("net_a")), "<none>");
  EXPECT_EQ(state(), std::make_tuple(std::string("a"), true, std::string("scenario")));
  ASSERT_EQ(ErrText(server->ApplyScenario("net_b")), "<none>");
  EXPECT_EQ(state(), std::make_tuple(std::string("b"), false, std::string("scenario")));
  server->Reset();
  EXPECT_EQ(state(), std::make_tuple(std::string("<none>"), false, std::string("none")));

  // A change of anyone else's survives the next reset.
  ASSERT_EQ(ErrText(server->ApplyScenario("net_a")), "<none>");
  {
    auto locked = server->LockWorld();
    ASSERT_EQ(ErrText(locked.setNetworkJSON(R"({"enabled": false})", "control")), "<none>");
  }
  server->Reset();
  EXPECT_EQ(state(), std::make_tuple(std::string("a"), false, std::string("scenario")));

  // The version report shows the shaper.
  ASSERT_EQ(ErrText(server->ApplyScenario("net_a")), "<none>");
  EXPECT_EQ(Serve(*server, "GET", "/_tamsel/version").JSON().at("network"),
            (json::value(json::object{
                {"enabled", true},
                // The SHA-256 of {"id":"a","endpoints":{"GET /x":{}}}.
                {"profile_digest", "sha256:1bf3b885c996d2f9e0635d1b44ec085b023d1dc176883e75b8b8b12deef7cadb"},
                {"endpoints", 1}})));
}

TEST(ScenarioTape, PlaysFramesInListOrderDueFromThePassStart) {
  auto server = MakeServer(TestSpec());
  auto clock = std::make_shared<ManualClock>();
  server->SetTapeClock(clock);
  auto sub = server->activity().Subscribe();
  ASSERT_EQ(ErrText(server->ApplyScenario("ordered")), "<none>");

  // The frame at 0 is applied at once; the tape then waits for 500.
  ASSERT_TRUE(clock->AwaitWaiting(1));
  EXPECT_EQ(Things(*server), std::vector<std::string>{"f0"});
  clock->Advance(500ms);
  // 200 and -5 are past by then: applied at once, after 500, in list order.
  ASSERT_TRUE(AwaitOp(*server, "scenario_tape_done"));
  EXPECT_EQ(Things(*server), (std::vector<std::string>{"f0", "f1"}));
  EXPECT_EQ(clock->Waits(), std::vector<std::chrono::milliseconds>{500ms});
  EXPECT_FALSE(server->shaper().enabled());

  const auto events = EventsUntilGone(server, sub);
  // A null seed is an empty document; a frame of network alone logs nothing.
  EXPECT_EQ(Ops(events), (std::vector<std::string>{"reset", "scenario", "scenario_frame", "scenario_frame",
                                                   "scenario_frame", "scenario_tape_done"}));
  EXPECT_EQ(json::value(events[1].Data.at("detail")), (json::value(json::object{{"name", "ordered"}, {"frames", 4}})));
  EXPECT_EQ(json::value(events.back().Data.at("detail")), (json::value(json::object{{"name", "ordered"}})));
}

TEST(ScenarioTape, LoopsUntilAReset) {
  auto server = MakeServer(TestSpec());
  auto clock = std::make_shared<ManualClock>();
  server->SetTapeClock(clock);
  auto sub = server->activity().Subscribe();
  ASSERT_EQ(ErrText(server->ApplyScenario("looping")), "<none>");
  for (size_t pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(clock->AwaitWaiting(pass));
    clock->Advance(1000ms);
  }
  ASSERT_TRUE(clock->AwaitWaiting(4));
  // Each pass starts when the one before ends.
  EXPECT_EQ(clock->Waits(), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms, 3000ms, 4000ms}));

  server->Reset();
  clock->Advance(5000ms);
  EXPECT_EQ(Ops(EventsUntilGone(server, sub)), (std::vector<std::string>{"reset", "scenario", "scenario_frame",
                                                                         "scenario_frame", "scenario_frame", "reset"}));
}

TEST(ScenarioTape, SupersededTapeNeverAppliesItsNextFrame) {
  // The tape's wait is not cut short here: it wakes when its frame is due,
  // after the reset, and must find itself superseded.
  for (bool wakeOnStop : {true, false}) {
    SCOPED_TRACE(wakeOnStop ? "woken by the reset" : "woken when due");
    auto server = MakeServer(TestSpec());
    auto clock = std::make_shared<ManualClock>(wakeOnStop);
    server->SetTapeClock(clock);
    auto sub = server->activity().Subscribe();
    ASSERT_EQ(ErrText(server->ApplyScenario("two_step")), "<none>");
    ASSERT_TRUE(clock->AwaitWaiting(1));

    EXPECT_EQ(Serve(*server, "POST", "/_tamsel/reset").status, 204);
    clock->Advance(1000ms);
    ASSERT_TRUE(clock->AwaitAwake());
    EXPECT_TRUE(Things(*server).empty());
    EXPECT_EQ(Ops(EventsUntilGone(server, sub)),
              (std::vector<std::string>{"reset", "scenario", "scenario_frame", "reset"}));
  }
}

TEST(ScenarioTape, BadFrameStopsOnlyItsTape) {
  auto server = MakeServer(TestSpec());
  auto clock = std::make_shared<ManualClock>();
  server->SetTapeClock(clock);
  server->Handle("GET", "/ping", [](Ctx& c) { c.JSON(200, json::object{{"ok", true}}); });
  auto sub = server->activity().Subscribe();
  ASSERT_EQ(ErrText(server->ApplyScenario("faulty_tape")), "<none>");
  ASSERT_TRUE(clock->AwaitWaiting(1));
  clock->Advance(1000ms);
  ASSERT_TRUE(AwaitOp(*server, "scenario_tape_error"));

  // The failed frame's network change stays; the frame after it never comes.
  EXPECT_EQ(server->shaper().profile()->ID, "t");
  EXPECT_TRUE(Things(*server).empty());
  EXPECT_EQ(Serve(*server, "GET", "/ping").status, 200);
  std::string seedError;
  {
    auto locked = server->LockWorld();
    seedError = ErrText(locked.seedRaw("scenario tape frame", R"({"nowhere": {}})"));
  }
  const auto events = EventsUntilGone(server, sub);
  ASSERT_EQ(Ops(events), (std::vector<std::string>{"reset", "scenario", "scenario_tape_error", "request"}));
  EXPECT_EQ(json::value(events[2].Data.at("detail")), (json::value(json::object{{"error", seedError}})));
}

TEST(ScenarioReset, ControlPlaneResetReappliesTheCanonicalWorld) {
  // A twin that carries the canonical world returns to it; the reset's own
  // event opens the emptied log.
  static const EmbeddedFile world[] = {
      {"w/home.json", R"({"clock": "2026-02-01T00:00:00Z", "seed": {"things": {"w": {}}}})"}};
  static const EmbeddedFS fs(world, 1);
  TwinSpec spec = TestSpec();
  spec.CanonicalWorld = "home";
  spec.ScenarioPacks.clear();
  spec.AddScenarioPack(&fs, "w");
  auto server = MakeServer(spec);
  ASSERT_EQ(ErrText(server->ApplyScenario("home")), "<none>");
  {
    auto locked = server->LockWorld();
    locked.store().Put("things", "extra", MakeRecord({}));
  }
  const int64_t lastSeq = server->activity().Events().back().Seq;
  auto reply = Serve(*server, "POST", "/_tamsel/reset");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(Things(*server), std::vector<std::string>{"w"});
  const auto events = server->activity().Events();
  EXPECT_EQ(Ops(events), (std::vector<std::string>{"reset", "scenario"}));
  EXPECT_EQ(events[0].Seq, lastSeq + 1);
  EXPECT_EQ(events[1].Seq, lastSeq + 2);
}

TEST(ScenarioReset, ControlPlaneResetReportsAFailure) {
  static const EmbeddedFile world[] = {{"w/home.json", R"({"clock": "soon"})"}};
  static const EmbeddedFS fs(world, 1);
  TwinSpec spec;
  spec.CanonicalWorld = "home";
  spec.AddScenarioPack(&fs, "w");
  auto server = MakeServer(spec);
  auto reply = Serve(*server, "POST", "/_tamsel/reset");
  EXPECT_EQ(reply.status, 500);
  const std::string message = "reset: scenario home: bad clock: parsing time soon: not RFC 3339";
  EXPECT_EQ(reply.JSON(), (json::value(json::object{{"message", message}})));
}

// What a boot reset puts back besides the world, as the test reads it.
struct BootView {
  std::string profile;  // its id, or "<none>"
  bool enabled = false;
  std::string source;
  int64_t seed = 0;
  uint64_t worldDraw = 0, netDraw = 0;  // the next draw of each random stream
  int64_t retain = 0;

  bool operator==(const BootView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const BootView& v) {
  return os << v.profile << (v.enabled ? " on " : " off ") << v.source << " seed " << v.seed << " draws "
            << v.worldDraw << "," << v.netDraw << " retain " << v.retain;
}

BootView ViewOf(Server& server) {
  auto locked = server.LockWorld();
  auto profile = server.shaper().profile();
  Random world = locked.regs().Rng();
  Random net = locked.regs().NetRng();
  return {profile ? profile->ID : "<none>", server.shaper().enabled(), server.shaper().source(),
          locked.regs().SeedValue(), world.Uint64(), net.Uint64(), server.egress().Retain()};
}

TEST(ScenarioReset, BootResetPutsBackTheNetworkSeedAndRetentionTheTwinBooted) {
  static const EmbeddedFile world[] = {
      {"w/shaped.json", R"({"rng_seed": 5, "seed": {"things": {"w": {}}},
                            "network": {"enabled": true, "profile": {"id": "scenario"}}})"},
      {"w/plain.json", R"({"seed": {"things": {"w": {}}}})"},
  };
  static const EmbeddedFS fs(world, std::size(world));
  const std::map<std::string, std::string> withEnv = {
      {"TAMSEL_NETWORK", R"({"enabled": true, "profile": {"id": "env"}})"}, {"TAMSEL_EGRESS_RETAIN", "7"}};
  struct Case {
    std::string baseline;
    std::map<std::string, std::string> env;
    BootView booted;  // its draws are read from the booted twin
    std::string beneath;  // the profile a reset to no scenario puts back
  };
  const Case cases[] = {
      {"shaped", withEnv, {"scenario", true, "scenario", 5, 0, 0, 7}, "env"},
      {"plain", withEnv, {"env", true, "env", 1, 0, 0, 7}, "env"},
      {"plain", {}, {"<none>", false, "none", 1, 0, 0, 100000}, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baseline + (c.env.empty() ? "" : " + environment"));
    TwinSpec spec = TestSpec();
    spec.CanonicalWorld = c.baseline;
    spec.ScenarioPacks.clear();
    spec.AddScenarioPack(&fs, "w");
    auto server = MakeServer(spec, c.env);
    ASSERT_EQ(ErrText(tamsel::Boot(*server, {})), "<none>");
    BootView booted = ViewOf(*server);
    BootView expected = c.booted;
    expected.worldDraw = booted.worldDraw;
    expected.netDraw = booted.netDraw;
    ASSERT_EQ(booted, expected);

    // A test changes all three and draws from both streams.
    for (auto [path, body] : {std::pair{"/_tamsel/network", R"({"enabled": false, "profile": {"id": "mine"}})"},
                              std::pair{"/_tamsel/seed-rng", R"({"seed": 99})"},
                              std::pair{"/_tamsel/egress-retain", R"({"retain": 3})"}}) {
      ASSERT_EQ(Serve(*server, "POST", path, body).status, 200) << path;
    }
    {
      auto locked = server->LockWorld();
      locked.regs().Rng().Uint64();
      locked.regs().NetRng().Uint64();
    }
    // A reset without a body keeps them, as before (the baseline's own
    // network and seed apply again).
    ASSERT_EQ(Serve(*server, "POST", "/_tamsel/reset").status, 204);
    EXPECT_NE(ViewOf(*server), booted);
    EXPECT_EQ(ViewOf(*server).retain, 3);
    EXPECT_EQ(server->activity().Events().front().Data.at("detail"), nullptr);

    const int64_t lastSeq = server->activity().Events().back().Seq;
    auto reply = Serve(*server, "POST", "/_tamsel/reset", R"({"boot": true})");
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(ViewOf(*server), booted);
    EXPECT_EQ(Things(*server), std::vector<std::string>{"w"});
    const auto events = server->activity().Events();
    EXPECT_EQ(Ops(events), (std::vector<std::string>{"reset", "scenario"}));
    EXPECT_EQ(events[0].Seq, lastSeq + 1);
    EXPECT_EQ(events[0].Data.at("detail"), (json::value(json::object{{"boot", true}})));
    // Beneath the baseline's network lies the boot's again, which a reset
    // to no scenario puts back.
    server->Reset();
    EXPECT_EQ(ViewOf(*server).profile, c.beneath);
  }
}

TEST(ScenarioReset, ResetBodiesOtherThanABootFlagAreRefused) {
  auto server = MakeServer(TestSpec(), {{"TAMSEL_EGRESS_RETAIN", "7"}});
  ASSERT_EQ(Serve(*server, "POST", "/_tamsel/egress-retain", R"({"retain": 3})").status, 200);
  // {"boot": false} is the plain reset; so is a body of spaces.
  for (std::string body : {R"({"boot": false})", " \n"}) {
    EXPECT_EQ(Serve(*server, "POST", "/_tamsel/reset", body).status, 204) << body;
    EXPECT_EQ(server->activity().Events().front().Data.at("detail"), nullptr) << body;
  }
  EXPECT_EQ(server->egress().Retain(), 3);
  const auto before = server->activity().Events();
  for (std::string body : {"{}", R"({"boot": 1})", R"({"boot": "true"})", R"({"Boot": true})",
                           R"({"boot": true, "world": "x"})", "[true]", "null", "true", "{"}) {
    auto reply = Serve(*server, "POST", "/_tamsel/reset", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"message":"reset: expected no body or {\"boot\": boolean}"})"
                          "\n")
        << body;
  }
  // A refused reset changes nothing and logs nothing.
  EXPECT_EQ(server->activity().Events().size(), before.size());
  EXPECT_EQ(server->activity().Events().back().Seq, before.back().Seq);
  EXPECT_EQ(server->egress().Retain(), 3);
  // A twin that never booted puts back what assembly set up.
  EXPECT_EQ(Serve(*server, "POST", "/_tamsel/reset", R"({"boot": true})").status, 204);
  EXPECT_EQ(server->egress().Retain(), 7);
}

TEST(ScenarioFile, DecodesBytesLikeAPacksFile) {
  auto named = parseScenarioBytes("x.json", R"({"name": "mine", "summary": "s"})");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->Name, "mine");
  auto unnamed = parseScenarioBytes("mine.json.gz", R"({"summary": "s"})");
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().message(), "mine.json.gz: not gzip: invalid header");
  auto plain = parseScenarioBytes("other.json", R"({"summary": "s"})");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Name, "other");
}

}  // namespace
}  // namespace tamsel
