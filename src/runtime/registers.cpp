/*
 * Keeps the world's clock, named counters and two random streams, so that a run can be started
 * over. Reset empties the counters, returns to the initial clock and restarts both streams from
 * the current seed, which it keeps.
 */
#include "runtime/registers.hpp"

#include <date/date.h>

namespace tamsel {

Instant FixedEpoch() {
  return Instant(date::sys_days(date::year{2026} / 1 / 1));
}

Registers::Registers() : clock_(FixedEpoch()), initialClock_(FixedEpoch()) { Reset(); }

Instant Registers::Now() const { return clock_ + std::chrono::milliseconds(steps_); }

Instant Registers::SampleStep() {
  ++steps_;
  return Now();
}

void Registers::SetClock(Instant t) {
  clock_ = t;
  steps_ = 0;
}

Status Registers::AdvanceClock(std::chrono::nanoseconds d) {
  if (d.count() < 0) return Error("world time does not run backwards");
  // World time is read as clock + steps ms, so both must stay in range.
  constexpr int64_t kMax = Instant::duration::max().count();
  // Subtracting from the maximum avoids overflow in the test itself: with a maximum of 100 and a
  // time of 95, an advance of 5 passes and 6 is refused.
  if (Now().time_since_epoch().count() > kMax - d.count()) return Error("world time out of range");
  clock_ += d;
  return std::nullopt;
}

int64_t Registers::NextSeq(std::string_view name) {
  auto it = seqs_.find(name);
  if (it == seqs_.end()) it = seqs_.emplace(std::string(name), 0).first;
  return ++it->second;
}

void Registers::Seed(int64_t seed) {
  seed_ = seed;
  restartStreams();
}

void Registers::Reset() {
  seqs_.clear();
  SetClock(initialClock_);
  restartStreams();
}

void Registers::restartStreams() {
  rng_ = Random(seed_);
  netRng_ = Random(seed_ ^ kNetSeedMask);
}

}  // namespace tamsel
