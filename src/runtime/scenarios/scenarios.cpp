// Scenario application, world reset and tape replay. A world is made by
// resetting the server and applying a scenario to it: clock, random seed and
// records, then network, then the scenario's tape, which a task of its own
// replays in real time until a later reset or scenario supersedes it.
#include "runtime/scenarios/scenarios.hpp"

#include <date/date.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "runtime/base/text.hpp"
#include "runtime/base/timefmt.hpp"
#include "runtime/network/netshape.hpp"
#include "runtime/scenarios/seeder.hpp"
#include "runtime/world/activity_log.hpp"
#include "runtime/world/egress_log.hpp"

namespace tamsel {

namespace {

// A looping tape whose frames are all due at once would otherwise start its
// passes back to back without pause, holding the world lock in a tight loop.
constexpr auto kMinLoopPass = std::chrono::milliseconds(10);

// The moment a frame is due: `atMs` after the start of its pass. A negative
// offset is due at once; a huge one is held to a century, which no tape
// outlives, so that the sum cannot overflow.
TapeClock::TimePoint DueAt(TapeClock::TimePoint start, int64_t atMs) {
  constexpr int64_t kCenturyMs = int64_t{100} * 365 * 24 * 3600 * 1000;
  if (atMs <= 0) return start;
  return start + std::chrono::milliseconds(std::min(atMs, kCenturyMs));
}

// The world clock a scenario names. The instant reader wraps around without
// a word outside the years a nanosecond instant can hold (about 1678 to
// 2262), so the year it gives back is checked against the year written; an
// instant it holds may still lie past the latest world time.
Result<Instant> ParseScenarioClock(std::string_view text) {
  Result<Instant> t = ParseRFC3339(text);
  if (!t.ok()) return t;
  int written = 0;
  for (size_t i = 0; i < 4 && i < text.size(); ++i) written = written * 10 + (text[i] - '0');
  const int read = static_cast<int>(date::year_month_day(date::floor<date::days>(*t)).year());
  // An offset may move the instant into the year before or after.
  if (read < written - 1 || read > written + 1) {
    return Error("parsing time " + std::string(text) + ": out of range");
  }
  if (auto err = CheckWorldTime(*t); !err.ok()) return err.error();
  return t;
}

Error BadClock(std::string_view label, const Error& err) {
  return err.Wrap("scenario " + std::string(label) + ": bad clock");
}

Error BadNetwork(std::string_view label, const Error& err) {
  return err.Wrap("scenario " + std::string(label) + ": network");
}

// What setNetworkJSON would refuse of a network body, given whether a
// profile is installed when it runs. Its messages are setNetworkJSON's and
// must stay in step with them.
Status CheckNetworkBody(std::string_view raw, bool profileInstalled, const std::vector<std::string>& routeKeys) {
  if (raw.empty()) return Status::Ok();
  Result<NetworkBody> decoded = DecodeNetworkBody(raw);
  if (!decoded.ok()) return Error("body must be {enabled?: bool, profile?: {...}} — " + decoded.error().message());
  if (!decoded->enabled && !decoded->profile) return Error("network body must set enabled and/or profile");
  if (decoded->profile) {
    if (auto err = decoded->profile->validateFor(routeKeys); !err.ok()) return err;
  } else if (*decoded->enabled && !profileInstalled) {
    return FailedPrecondition("cannot enable shaping: no network profile installed");
  }
  return Status::Ok();
}

class SteadyTapeClock final : public TapeClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    // Only a stop request notifies; otherwise the wait runs to its deadline.
    cv.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<TapeClock> RealTapeClock() {
  static const auto clock = std::make_shared<SteadyTapeClock>();
  return clock;
}

Result<Scenario> parseScenarioBytes(std::string_view fileName, std::string_view bytes) {
  // A tree of one file, so that the bytes take the same road as a pack's.
  const EmbeddedFile file{fileName, bytes};
  const EmbeddedFS fs(&file, 1);
  return parseScenarioFile(fs, ".", fileName);
}

Scenarios::~Scenarios() {
  std::vector<TapeTask> tasks;
  {
    MutexLock lock(tapeMu_);
    ++tapeGen_;
    tapeStop_.request_stop();
    tasks.swap(tapes_);
  }
  // Nothing holds the world lock now, so a task waiting for it gets it,
  // finds itself superseded and ends.
  for (auto& task : tasks) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void Scenarios::load(const std::vector<ScenarioPack>& packs) {
  ScenarioTable loaded = loadScenarioPacks(packs);
  table_ = std::move(loaded.scenarios);
  names_ = std::move(loaded.names);
  loadErr_ = std::move(loaded.err);
}

void Scenarios::addScenario(Scenario scenario) {
  std::string name = scenario.Name;
  if (table_.insert_or_assign(name, std::move(scenario)).second) {
    names_.insert(std::upper_bound(names_.begin(), names_.end(), name), name);
  }
}

void Scenarios::chooseBaseline(std::string name, std::string from) {
  baseline_ = std::move(name);
  baselineFrom_ = std::move(from);
}

void Scenarios::chooseBaselineSeed(std::string seed, std::string from) {
  baselineSeed_ = std::move(seed);
  baselineSeedFrom_ = std::move(from);
}

const Scenario* Scenarios::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

Status Scenarios::ApplyScenario(std::string_view name) {
  MutexLock lock(world_.mu);
  return applyLocked(world_, name);
}

void Scenarios::Reset() {
  MutexLock lock(world_.mu);
  resetLocked(world_);
}

void Scenarios::SetTapeClock(std::shared_ptr<TapeClock> clock) {
  MutexLock lock(tapeMu_);
  tapeClock_ = std::move(clock);
}

// A twin whose packs do not carry the canonical world cannot have booted
// (boot refuses it); one that runs without booting, as an embedded or test
// twin may, resets to the empty world.
Status Scenarios::resetBaselineLocked(World& w) { return baselineLocked(w, nullptr); }

Status Scenarios::baselineLocked(World& w, json::value resetDetail) {
  if (baseline_.empty() || (baselineFrom_.empty() && find(baseline_) == nullptr)) {
    resetLocked(w, std::move(resetDetail));
    return Status::Ok();
  }
  if (Status st = applyLocked(w, baseline_, std::move(resetDetail)); !st.ok()) return st;
  if (!baselineSeed_.empty()) return seeder_.seedRaw(w, "seed", baselineSeed_);
  return Status::Ok();
}

void Scenarios::rememberBoot(World& w) {
  // Once the baseline has changed the network, the reset that undoes its
  // change puts back what preceded it.
  boot_ = BootState{w.preScenarioNet ? *w.preScenarioNet : net_.save(), w.regs.SeedValue(), egress_.Retain()};
}

// The saved network goes where a scenario's saving would, so the reset
// installs it (restarting the shaper's correlation state) before the
// baseline scenario changes it again, as at boot; the seed is the current
// one when the reset restarts the random streams from it.
Status Scenarios::resetBootLocked(World& w) {
  w.preScenarioNet = boot_.net;
  w.regs.Seed(boot_.seed);
  egress_.SetRetain(boot_.retain);
  return baselineLocked(w, json::object{{"boot", true}});
}

Status Scenarios::applyLocked(World& w, std::string_view name, json::value resetDetail) {
  const Scenario* found = find(name);
  if (found == nullptr) {
    return NotFound("unknown scenario " + Quote(name) + " (have: " + Join(names_, ", ") + ")");
  }
  const Scenario& scenario = *found;
  const std::string label(name);

  // A scenario that would be refused is refused before the reset, so that
  // it leaves the world, its logs and any running tape as they were.
  if (auto err = check(w, label, scenario); !err.ok()) return err;
  stopTape();
  resetLocked(w, std::move(resetDetail));
  if (auto err = applyDoc(w, label, scenario.Seed, scenario.Clock, scenario.RngSeed); !err.ok()) return err;

  ++w.scenarioGen;
  active_.store(std::make_shared<const ActiveScenarioState>(ActiveScenarioState{label, w.scenarioGen, scenario.Extra}));

  if (auto err = applyNetwork(w, scenario.Network); !err.ok()) {
    return BadNetwork(label, err.error());
  }
  RecordControl(w, activity_, "scenario",
                json::object{{"name", label}, {"frames", static_cast<int64_t>(scenario.Tape.size())}});
  if (!scenario.Tape.empty()) startTape(w, scenario);
  return Status::Ok();
}

Status Scenarios::applyDoc(World& w, std::string_view label, std::string_view seed, std::string_view clock,
                           std::optional<int64_t> rngSeed) {
  // Clock, then random seed, then records: a seed hook that reads the clock
  // or draws sees the scenario's.
  if (!clock.empty()) {
    Result<Instant> t = ParseScenarioClock(clock);
    if (!t.ok()) return BadClock(label, t.error());
    if (auto err = w.regs.SetClock(*t); !err.ok()) return BadClock(label, err.error());
  }
  if (rngSeed) w.regs.Seed(*rngSeed);
  if (!seed.empty()) {
    if (auto err = seeder_.seedRaw(w, label, seed); !err.ok()) return err;
  }
  return Status::Ok();
}

Status Scenarios::check(World& w, std::string_view label, const Scenario& scenario) const {
  if (!scenario.Clock.empty()) {
    Result<Instant> t = ParseScenarioClock(scenario.Clock);
    if (!t.ok()) return BadClock(label, t.error());
  }
  if (!scenario.Seed.empty()) {
    if (auto err = seeder_.checkOnEmptyWorld(w, label, scenario.Seed); !err.ok()) return err;
  }
  // The reset puts back the network saved before the first scenario change,
  // when there is one; the body is judged against that.
  const bool profileAfterReset = w.preScenarioNet ? w.preScenarioNet->profile != nullptr : net_.profile() != nullptr;
  if (auto err = CheckNetworkBody(scenario.Network, profileAfterReset, net_.routeKeys()); !err.ok()) {
    return BadNetwork(label, err.error());
  }
  return Status::Ok();
}

Status Scenarios::applyNetwork(World& w, std::string_view raw) {
  if (raw.empty()) return Status::Ok();
  // Only the first scenario change since the last reset saves, so the reset
  // restores what preceded every scenario, not what the previous one set.
  if (!w.preScenarioNet) w.preScenarioNet = net_.save();
  return ApplyNetworkBody(net_, w.preScenarioNet, raw, "scenario");
}

void Scenarios::resetLocked(World& w, json::value resetDetail) {
  stopTape();
  // The store only lets go of its records here: they are freed, and the
  // memory given back, once the step is over.
  release_.Release(w.store.TakeAll(MemoryRelease::kLargeRelease));
  w.regs.Reset();
  egress_.Clear();
  activity_.Clear();
  if (w.preScenarioNet) {
    net_.install(w.preScenarioNet->profile, w.preScenarioNet->source);
    net_.setEnabled(w.preScenarioNet->enabled);
    w.preScenarioNet.reset();
  }
  w.warnedGaps.clear();
  active_.store(nullptr);
  seeder_.bumpReseedGen();
  // The first event of the emptied log is the reset itself.
  RecordControl(w, activity_, "reset", std::move(resetDetail));
  for (const auto& hook : afterReset_) hook();
}

void Scenarios::stopTape() {
  MutexLock lock(tapeMu_);
  ++tapeGen_;
  tapeStop_.request_stop();
}

void Scenarios::startTape(World& w, const Scenario& scenario) {
  MutexLock lock(tapeMu_);
  // Tasks that have raised their flag have nothing left to do, so joining
  // them here, with the world lock held, cannot wait on it.
  std::erase_if(tapes_, [](TapeTask& task) {
    if (!task.done->load()) return false;
    task.thread.join();
    return true;
  });
  tapeStop_.request_stop();
  tapeStop_ = std::stop_source();
  const uint64_t gen = ++tapeGen_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, scenario, gen, stop = tapeStop_.get_token(), clock = tapeClock_, done] {
      runTape(scenario, gen, stop, clock);
      done->store(true);
    });
    tapes_.push_back(TapeTask{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    RecordControl(w, activity_, "scenario_tape_error",
                  json::object{{"error", std::string("cannot start the tape: ") + e.what()}});
  }
}

void Scenarios::runTape(const Scenario& scenario, uint64_t gen, std::stop_token stop,
                        std::shared_ptr<TapeClock> clock) {
  for (;;) {
    const TapeClock::TimePoint start = clock->Now();
    for (const ScenarioFrame& frame : scenario.Tape) {
      // Due relative to the start of the pass, never to the frame before:
      // a frame whose moment has passed is applied at once, in list order.
      const TapeClock::TimePoint due = DueAt(start, frame.AtMs);
      if (clock->Now() < due && !clock->SleepUntil(due, stop)) return;  // superseded
      auto [live, err] = applyTapeFrame(gen, frame);
      if (!live) return;
      if (!err.ok()) {
        controlIfLive(gen, "scenario_tape_error", json::object{{"error", err.message()}});
        return;
      }
    }
    if (!scenario.Loop) {
      controlIfLive(gen, "scenario_tape_done", json::object{{"name", scenario.Name}});
      return;
    }
    const TapeClock::TimePoint next = start + kMinLoopPass;
    if (clock->Now() < next && !clock->SleepUntil(next, stop)) return;
  }
}

std::pair<bool, Status> Scenarios::applyTapeFrame(uint64_t gen, const ScenarioFrame& frame) {
  // The liveness check and the frame share one holding of the world lock;
  // since every stopTape runs under it too, no frame follows the reset or
  // scenario that superseded its tape.
  MutexLock world(world_.mu);
  {
    MutexLock lock(tapeMu_);
    if (tapeGen_ != gen) return {false, Status::Ok()};
  }
  if (auto err = applyNetwork(world_, frame.Network); !err.ok()) return {true, err};
  if (!frame.Seed.empty()) {
    if (auto err = seeder_.seedRaw(world_, "scenario tape frame", frame.Seed); !err.ok()) return {true, err};
    RecordControl(world_, activity_, "scenario_frame", nullptr);
  }
  return {true, Status::Ok()};
}

void Scenarios::controlIfLive(uint64_t gen, std::string_view op, json::value detail) {
  MutexLock world(world_.mu);
  {
    MutexLock lock(tapeMu_);
    if (tapeGen_ != gen) return;
  }
  RecordControl(world_, activity_, op, std::move(detail));
}

}  // namespace tamsel
