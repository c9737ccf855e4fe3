// Scenarios: the loaded scenario table, the application of a scenario to the
// world (reset, clock, random seed, records, network, tape), the baseline a
// reset returns to, and the tapes, which tasks of their own replay in real
// time until a later reset or scenario supersedes them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/base/result.hpp"
#include "runtime/scenarios/memory_release.hpp"
#include "runtime/scenarios/scenario_pack.hpp"
#include "runtime/world/world.hpp"

namespace tamsel {

// The scenario now applied, published whole: a reader outside the world lock
// sees either the old record or the new one.
struct ActiveScenarioState {
  std::string Name;
  uint64_t Gen = 0;  // the scenario generation at which it was applied
  std::optional<std::map<std::string, std::string>> Extra;
};

// Real time as tapes see it. Tests put in a clock they move by hand, so that
// no tape test sleeps or depends on the machine's speed.
class TapeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~TapeClock() = default;
  virtual TimePoint Now() = 0;
  // Waits until Now() has reached `deadline`, or until a stop is requested
  // on `stop`, whichever comes first; false when it was stopped. The stop
  // is requested when the tape is superseded, with the world lock held, so
  // waking on it must not take that lock. A wait that ends on it lets its
  // task end at once instead of at its next frame (the server's destructor
  // waits for every task).
  virtual bool SleepUntil(TimePoint deadline, std::stop_token stop) = 0;
};

// The steady clock, sleeping for real.
std::shared_ptr<TapeClock> RealTapeClock();

// One started tape task: its thread, and a flag it raises as the last thing
// it does, after which joining it cannot wait on anything.
struct TapeTask {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Decodes a scenario file from its bytes exactly as a pack's file is decoded
// (".gz" inflated, named by its "name" member or else by `fileName` less
// ".gz" and ".json"). `fileName` is the file's last path element.
Result<Scenario> parseScenarioBytes(std::string_view fileName, std::string_view bytes);

class ActivityLog;
class EgressLog;
class NetShaper;
class Seeder;

class Scenarios {
 public:
  Scenarios(World& world, Seeder& seeder, NetShaper& net, EgressLog& egress, ActivityLog& activity)
      : world_(world), seeder_(seeder), net_(net), egress_(egress), activity_(activity), release_(world.mu) {}
  Scenarios(const Scenarios&) = delete;
  Scenarios& operator=(const Scenarios&) = delete;
  // Stops every tape and waits for its task to end.
  ~Scenarios();

  // Set by assembly, before anything is served: the scenario table loaded
  // from the packs (a load error is kept, and reported when the world
  // boots), the world a reset returns to, and the model's reset hooks.
  void load(const std::vector<ScenarioPack>& packs);
  void setBaseline(std::string name) { baseline_ = std::move(name); }
  void setAfterReset(std::vector<std::function<void()>> hooks) { afterReset_ = std::move(hooks); }

  // The boot's choices, before serving: a scenario read from a file takes the
  // place of a loaded one of its name; the baseline becomes the named
  // scenario (`from` names the option or variable, for messages), and `seed`
  // the document applied after it at every reset.
  void addScenario(Scenario scenario);
  void chooseBaseline(std::string name, std::string from);
  void chooseBaselineSeed(std::string seed, std::string from);

  // The loaded scenarios, their sorted names and the load error; fixed
  // before serving, read without a lock.
  const Scenario* find(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }
  const Status& loadError() const { return loadErr_; }
  // The scenario the twin boots and a reset returns to, the option or
  // variable that named it (empty for the canonical world), and the boot's
  // seed document with its source.
  const std::string& baseline() const { return baseline_; }
  const std::string& baselineFrom() const { return baselineFrom_; }
  const std::string& baselineSeed() const { return baselineSeed_; }
  const std::string& baselineSeedFrom() const { return baselineSeedFrom_; }

  // Resets the world and applies the named scenario: clock, random seed and
  // records, then network, then its tape. Takes the world lock.
  Status ApplyScenario(std::string_view name) EXCLUDES(world_.mu);
  // Resets the world to empty, with no scenario. Takes the world lock.
  void Reset() EXCLUDES(world_.mu);
  // `resetDetail` is the detail of the reset's control event.
  Status applyLocked(World& w, std::string_view name, json::value resetDetail = nullptr) REQUIRES(w.mu)
      EXCLUDES(tapeMu_);
  void resetLocked(World& w, json::value resetDetail = nullptr) REQUIRES(w.mu) EXCLUDES(tapeMu_);
  // Returns the world to its baseline: the scenario the twin booted,
  // followed by the boot's seed document when there is one.
  Status resetBaselineLocked(World& w) REQUIRES(w.mu) EXCLUDES(tapeMu_);

  // What the boot set up besides the world: the network as it stood before
  // the baseline scenario changed it, the random seed and the egress
  // retention. Assembly records it, and the boot records it again once the
  // baseline has been applied; both come before anything is served.
  struct BootState {
    SavedNet net;
    int64_t seed = 1;
    int64_t retain = 0;
  };
  void rememberBoot(World& w) REQUIRES(w.mu);
  // The baseline as resetBaselineLocked gives it, with the network, the random
  // seed and the egress retention put back as the twin booted them; the reset
  // event's detail is {"boot": true}.
  Status resetBootLocked(World& w) REQUIRES(w.mu) EXCLUDES(tapeMu_);

  // The scenario now applied, or null after a reset. Read without the lock.
  std::shared_ptr<const ActiveScenarioState> active() const { return active_.load(); }
  // The clock tapes wait by; the real one unless a test puts in its own.
  // Tapes started earlier keep the clock they started with.
  void SetTapeClock(std::shared_ptr<TapeClock> clock) EXCLUDES(tapeMu_);

 private:
  // The refusal the scenario's clock, seed or network would meet once the
  // world is reset, or none; changes nothing.
  Status check(World& w, std::string_view label, const Scenario& scenario) const REQUIRES(w.mu);
  Status baselineLocked(World& w, json::value resetDetail) REQUIRES(w.mu) EXCLUDES(tapeMu_);
  Status applyDoc(World& w, std::string_view label, std::string_view seed, std::string_view clock,
                  std::optional<int64_t> rngSeed) REQUIRES(w.mu);
  Status applyNetwork(World& w, std::string_view raw) REQUIRES(w.mu);
  void startTape(World& w, const Scenario& scenario) REQUIRES(w.mu) EXCLUDES(tapeMu_);
  void stopTape() EXCLUDES(tapeMu_);
  // Applies one frame when the tape's generation is still live; returns
  // whether it was, and the frame's error.
  std::pair<bool, Status> applyTapeFrame(uint64_t gen, const ScenarioFrame& frame) EXCLUDES(world_.mu, tapeMu_);
  void controlIfLive(uint64_t gen, std::string_view op, json::value detail) EXCLUDES(world_.mu, tapeMu_);
  void runTape(const Scenario& scenario, uint64_t gen, std::stop_token stop, std::shared_ptr<TapeClock> clock)
      EXCLUDES(world_.mu, tapeMu_);

  World& world_;
  Seeder& seeder_;
  NetShaper& net_;
  EgressLog& egress_;
  ActivityLog& activity_;

  // Fixed before serving.
  std::map<std::string, Scenario, std::less<>> table_;
  std::vector<std::string> names_;
  Status loadErr_;
  std::vector<std::function<void()>> afterReset_;
  std::string baseline_;
  std::string baselineFrom_;
  std::string baselineSeed_;
  std::string baselineSeedFrom_;
  BootState boot_;

  std::atomic<std::shared_ptr<const ActiveScenarioState>> active_;
  // Taken after the world lock, never while taking it.
  Mutex tapeMu_;
  uint64_t tapeGen_ GUARDED_BY(tapeMu_) = 0;  // a tape task is live while its generation equals this
  std::stop_source tapeStop_ GUARDED_BY(tapeMu_);  // wakes the live tape's wait when it is superseded
  std::vector<TapeTask> tapes_ GUARDED_BY(tapeMu_);  // started and not yet joined
  std::shared_ptr<TapeClock> tapeClock_ GUARDED_BY(tapeMu_) = RealTapeClock();

  // Frees the records a reset drops, off the world lock.
  MemoryRelease release_;
};

}  // namespace tamsel
