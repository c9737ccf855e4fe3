#include "runtime/world/registers.hpp"

#include <date/date.h>

namespace tamsel {

namespace {

Status RunsBackwards() { return Error("world time does not run backwards"); }
Error OutOfRange() { return Error("world time out of range"); }

}  // namespace

Instant FixedEpoch() {
  return Instant(date::sys_days(date::year{2026} / 1 / 1));
}

Instant LatestWorldTime() {
  return Instant(date::sys_days(date::year{2261} / 1 / 1));
}

Instant EarliestWorldTime() {
  return Instant(date::sys_days(date::year{1678} / 1 / 1));
}

Status CheckWorldTime(Instant t) {
  if (t < EarliestWorldTime() || t > LatestWorldTime()) return OutOfRange();
  return Status::Ok();
}

Result<Instant> WorldTimeOf(const RFC3339Stamp& stamp) {
  // Compared in whole seconds, which hold every four-digit year; the bounds
  // are whole seconds too.
  using std::chrono::seconds;
  const int64_t earliest = std::chrono::floor<seconds>(EarliestWorldTime()).time_since_epoch().count();
  const int64_t latest = std::chrono::floor<seconds>(LatestWorldTime()).time_since_epoch().count();
  if (stamp.unixSeconds < earliest || stamp.unixSeconds > latest || (stamp.unixSeconds == latest && stamp.nanos > 0)) {
    return OutOfRange();
  }
  return Instant(seconds(stamp.unixSeconds)) + std::chrono::nanoseconds(stamp.nanos);
}

Registers::Registers() : clock_(FixedEpoch()), initialClock_(FixedEpoch()) { Reset(); }

Instant Registers::Now() const { return clock_ + std::chrono::milliseconds(steps_); }

Instant Registers::SampleStep() {
  ++steps_;
  return Now();
}

Status Registers::SetClock(Instant t) {
  if (auto err = CheckWorldTime(t); !err.ok()) return err;
  clock_ = t;
  steps_ = 0;
  return Status::Ok();
}

Status Registers::AdvanceClock(std::chrono::nanoseconds d) {
  if (d.count() < 0) return RunsBackwards();
  if (d.count() == 0) return Status::Ok();
  // World time is read as clock + steps ms. A sum too large for an Instant is
  // past the latest world time too.
  int64_t after = 0;
  if (__builtin_add_overflow(Now().time_since_epoch().count(), d.count(), &after) ||
      after > LatestWorldTime().time_since_epoch().count()) {
    return OutOfRange();
  }
  clock_ += d;
  return Status::Ok();
}

Status Registers::AdvanceClockMs(int64_t ms) {
  if (ms < 0) return RunsBackwards();
  if (ms == 0) return Status::Ok();
  // Worked in 128 bits: from a clock early in the range an advance may be
  // more nanoseconds than 64 bits count and still end inside it. A clock
  // that ends there fits an Instant.
  const __int128 d = static_cast<__int128>(ms) * 1'000'000;
  if (Now().time_since_epoch().count() + d > LatestWorldTime().time_since_epoch().count()) return OutOfRange();
  clock_ = Instant(std::chrono::nanoseconds(static_cast<int64_t>(clock_.time_since_epoch().count() + d)));
  return Status::Ok();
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
  // Not SetClock: the initial clock is the fixed epoch or the wall clock at
  // assembly, never refused.
  clock_ = initialClock_;
  steps_ = 0;
  restartStreams();
}

void Registers::restartStreams() {
  rng_ = Random(seed_);
  netRng_ = Random(seed_ ^ kNetSeedMask);
}

}  // namespace tamsel
