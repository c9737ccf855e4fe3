#include "runtime/ctx.hpp"

#include "runtime/registers.hpp"
#include "runtime/reply.hpp"

namespace tamsel {

Instant Ctx::Now() {
  if (step == nullptr) return Regs->SampleStep();
  if (!step->now) step->now = Regs->SampleStep();
  return *step->now;
}

int64_t Ctx::NextSeq(std::string_view name) { return Regs->NextSeq(name); }

void Ctx::EndStep() {
  if (step == nullptr) return;
  // Hooks may add hooks; run until none is left.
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

void Ctx::JSON(int status, const json::value& value) {
  if (w == nullptr) return;
  writeJSON(*w, status, value);
  written = true;
}

}  // namespace tamsel
