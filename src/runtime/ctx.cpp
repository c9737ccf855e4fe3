#include "runtime/ctx.hpp"

#include "runtime/registers.hpp"
#include "runtime/reply.hpp"

namespace tamsel {

Instant Ctx::Now() {
  // Outside a step, reading the time is no step: nothing advances.
  if (step == nullptr) return Regs->Now();
  if (!step->now) step->now = Regs->SampleStep();
  return *step->now;
}

int64_t Ctx::NextSeq(std::string_view name) { return Regs->NextSeq(name); }

void Ctx::EndStep() {
  if (step == nullptr) return;
  // Hooks may add hooks, which run too: the length is read on every turn,
  // and each hook runs from a copy since adding one may move the list.
  for (size_t i = 0; i < step->hooks.size(); ++i) {
    auto hook = step->hooks[i];
    hook(*this);
  }
  step->hooks.clear();
  step->scratch.clear();
}

std::string Ctx::Path(std::string_view name) const {
  auto it = PathParams.find(name);
  return it == PathParams.end() ? std::string() : it->second;
}

}  // namespace tamsel
