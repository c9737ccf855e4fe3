#include "runtime/registers.hpp"

#include <date/date.h>

namespace tamsel {

Instant FixedEpoch() {
  return Instant(date::sys_days(date::year{2026} / 1 / 1));
}

Registers::Registers() : clock_(FixedEpoch()), initialClock_(FixedEpoch()) {}

Instant Registers::Now() const { return clock_ + std::chrono::milliseconds(steps_); }

Instant Registers::SampleStep() {
  ++steps_;
  return Now();
}

void Registers::SetClock(Instant t) {
  clock_ = t;
  steps_ = 0;
}

int64_t Registers::NextSeq(std::string_view name) {
  auto it = seqs_.find(name);
  if (it == seqs_.end()) it = seqs_.emplace(std::string(name), 0).first;
  return ++it->second;
}

void Registers::Reset() {
  seqs_.clear();
  SetClock(initialClock_);
}

}  // namespace tamsel
