// The world: every piece of state the world lock guards, and the world step,
// which holds that lock for one handler, control operation or tape frame.
// Operations that work on a held world take it as a parameter and say so
// (REQUIRES(w.mu)), so the compiler checks every caller holds the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/base/mutex.hpp"
#include "runtime/json/json.hpp"
#include "runtime/network/netshape.hpp"
#include "runtime/request/ctx.hpp"
#include "runtime/world/registers.hpp"
#include "runtime/world/store.hpp"

namespace tamsel {

class ActivityLog;
class EgressLog;
struct TwinSettings;

struct World {
  // Held for one world step (a request's handler, a control operation, a
  // tape frame), never while waiting on the network. Taken before any log's
  // lock and before the tape lock is given up.
  Mutex mu;
  Store store GUARDED_BY(mu);
  Registers regs GUARDED_BY(mu);
  // While set, seeds do not reach the model's hook and bump the reseed
  // generation instead (the boot world).
  bool quietSeed GUARDED_BY(mu) = false;
  // Seed gaps already warned about since the last reset, by identity.
  std::set<std::string, std::less<>> warnedGaps GUARDED_BY(mu);
  // Counts scenario applications; never reset.
  uint64_t scenarioGen GUARDED_BY(mu) = 0;
  // The network as it was before the first scenario change since the last
  // reset, which the next reset puts back.
  std::optional<SavedNet> preScenarioNet GUARDED_BY(mu);
};

// The world lock and the store's actor held for one step; both are given
// back on every way out. To the thread-safety analysis it is the world lock
// itself, held for the step's scope.
class SCOPED_CAPABILITY WorldStep {
 public:
  // The store is reached by its address, which is not a use of it; it is
  // touched only once the lock is held.
  WorldStep(World& w, std::string actor) ACQUIRE(w.mu) : lock_(w.mu), store_(&w.store) {
    store_->SetActor(std::move(actor));
  }
  ~WorldStep() RELEASE() { store_->SetActor(kDefaultActor); }
  WorldStep(const WorldStep&) = delete;
  WorldStep& operator=(const WorldStep&) = delete;

 private:
  MutexLock lock_;
  Store* store_;
};

// The context of a step outside any request: the world and the twin's
// settings, no request parts, no reply writer.
Ctx StepContext(World& w, const TwinSettings& settings, EgressLog& egress, StepState& state) REQUIRES(w.mu);

// Records a control operation in the activity log, stamped with world time;
// `aside`: under the log's bound for floods (ActivityLog::AppendAside).
void RecordControl(World& w, ActivityLog& activity, std::string_view op, json::value detail, bool aside = false)
    REQUIRES(w.mu);

}  // namespace tamsel
