// Scenario application and tape replay: the record of the scenario now
// applied, the clock by which tapes wait for their frames, and the decoding
// of a scenario file that lives outside the program (the boot's --scenario).
// The operations themselves are members of Server (scenario_apply.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/result.hpp"
#include "runtime/scenario_pack.hpp"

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

}  // namespace tamsel
