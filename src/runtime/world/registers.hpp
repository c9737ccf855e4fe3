// The parts of the world that are not records: the world clock, the named
// sequences from which identifiers are made, and two seeded random streams.
// World time is the clock plus one millisecond for each step that has read
// it since the clock was set, so a given boot and sequence of requests gives
// the same times, identifiers and draws on every run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "runtime/base/random.hpp"
#include "runtime/base/result.hpp"
#include "runtime/base/timefmt.hpp"

namespace tamsel {

// 2026-01-01T00:00:00Z, the fixed start of world time.
Instant FixedEpoch();

// 2261-01-01T00:00:00Z, the latest world time a clock set or advance may
// reach. An Instant ends in April 2262; the year and more left over keeps
// the steps counted after it, and the dates the model writes up to 180 days
// ahead of world time, inside what an Instant can hold.
Instant LatestWorldTime();

// 1678-01-01T00:00:00Z, the earliest world time a clock set may name: the
// first whole year an Instant holds.
Instant EarliestWorldTime();

// "world time out of range" when `t` is earlier than EarliestWorldTime() or
// later than LatestWorldTime().
Status CheckWorldTime(Instant t);

// The instant of a time stamp read at any year, or "world time out of range"
// as CheckWorldTime says it.
Result<Instant> WorldTimeOf(const RFC3339Stamp& stamp);

// The network stream is seeded from the world seed XOR this value (the bytes
// of the ASCII text "NETW"), so it never runs in step with the world stream.
inline constexpr int64_t kNetSeedMask = 0x4E455457;

// REQUIRES: world lock held, for every operation.
class Registers {
 public:
  // Seed 1, initial clock at the fixed epoch, then reset.
  Registers();

  // clock + steps ms, advancing nothing.
  Instant Now() const;
  // Counts one more step and returns the world time after it.
  Instant SampleStep();
  // Sets the clock and starts counting steps afresh; the initial clock that
  // resets return to is not changed. An instant outside EarliestWorldTime()
  // to LatestWorldTime() is refused and changes nothing.
  Status SetClock(Instant t);
  // Moves the clock forward by d and leaves the step count alone. A negative
  // duration, or one that would carry world time past LatestWorldTime(), is
  // refused and changes nothing.
  Status AdvanceClock(std::chrono::nanoseconds d);
  // The same for a count of milliseconds a client gave, whatever its size:
  // any negative count is refused as running backwards, and a count that
  // would carry world time past LatestWorldTime() as out of range.
  Status AdvanceClockMs(int64_t ms);
  // Adds one to the named sequence and returns the new value (1 for a name
  // never drawn).
  int64_t NextSeq(std::string_view name);

  // The world stream (nothing of the twin draws from it yet) and the
  // network-shaping stream.
  Random& Rng() { return rng_; }
  Random& NetRng() { return netRng_; }

  // Sets the seed and restarts both streams from it.
  void Seed(int64_t seed);
  // Empties the sequences, sets the clock back to the initial clock with no
  // steps, and restarts both streams from the current seed, which survives.
  void Reset();

  Instant Clock() const { return clock_; }
  Instant InitialClock() const { return initialClock_; }
  void SetInitialClock(Instant t) { initialClock_ = t; }
  int64_t Steps() const { return steps_; }
  int64_t SeedValue() const { return seed_; }
  const std::map<std::string, int64_t, std::less<>>& Seqs() const { return seqs_; }

 private:
  void restartStreams();

  std::map<std::string, int64_t, std::less<>> seqs_;
  Instant clock_;
  Instant initialClock_;
  int64_t steps_ = 0;
  Random rng_{1};
  Random netRng_{1 ^ kNetSeedMask};
  int64_t seed_ = 1;
};

}  // namespace tamsel
