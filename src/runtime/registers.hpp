// The parts of the world that are not records: the world clock and the named
// sequences. World time is the clock plus one millisecond for each step that
// has read it since the clock was set.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "runtime/timefmt.hpp"

namespace tamsel {

// 2026-01-01T00:00:00Z, the fixed start of world time.
Instant FixedEpoch();

// REQUIRES: world lock held, for every operation.
class Registers {
 public:
  Registers();

  // clock + steps ms, advancing nothing.
  Instant Now() const;
  // Counts one more step and returns the world time after it.
  Instant SampleStep();
  void SetClock(Instant t);
  int64_t NextSeq(std::string_view name);

  Instant Clock() const { return clock_; }
  Instant InitialClock() const { return initialClock_; }
  void SetInitialClock(Instant t) { initialClock_ = t; }
  int64_t Steps() const { return steps_; }
  int64_t SeedValue() const { return seed_; }

  // Empties the sequences and sets the clock back to the initial clock.
  void Reset();

 private:
  std::map<std::string, int64_t, std::less<>> seqs_;
  Instant clock_;
  Instant initialClock_;
  int64_t steps_ = 0;
  int64_t seed_ = 1;
};

}  // namespace tamsel
